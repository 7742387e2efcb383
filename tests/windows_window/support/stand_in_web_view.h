#pragma once
// The tests' side of the stand-in web view (stand-in/web_view_stand_in.cpp): putting a signed
// copy where a program loads its web view from, and, once a window kit has loaded it into this
// process, its functions that play the page and read back what the host asked of it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vexil::testing {

// The publisher of the tests' authority that signs the stand-in.
inline constexpr const char* kStandInPublisher = "Tarvo Test Org";

// Writes the stand-in, signed by the tests' authority, as WebView2Loader.dll into `folder`.
void PlaceSignedStandIn(const std::filesystem::path& folder);

// Waits (bounded) until `done` holds; the limit only ends a hung run.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds limit = std::chrono::minutes(2));

class StandInWebView {
public:
  // The stand-in loaded into this process; fails the calling test when none is.
  static StandInWebView Loaded();

  // Returns -1 when the stand-in's browser no longer takes work; see the stand-in for the rest.
  int PageMessage(const std::string& text, const std::string& frame = {}) const;
  int Navigate(const std::string& uri) const;
  int NewWindow(const std::string& uri) const;
  int Request(const std::string& uri, int context, std::string* content = nullptr) const;
  int ProcessFailed(int kind) const;
  int Setting(const std::string& name) const;
  [[nodiscard]] std::vector<std::string> Records(const std::string& kind) const;

private:
  using PageFn = int (*)(const char*, const char*);
  using UriFn = int (*)(const char*);
  using RequestFn = int (*)(const char*, int, char*, int);
  using KindFn = int (*)(int);
  using RecordFn = int (*)(const char*, int, char*, int);
  PageFn page_ = nullptr;
  UriFn navigate_ = nullptr, newWindow_ = nullptr, setting_ = nullptr;
  RequestFn request_ = nullptr;
  KindFn processFailed_ = nullptr;
  RecordFn record_ = nullptr;
};

}  // namespace vexil::testing
