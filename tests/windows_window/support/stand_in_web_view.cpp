/*
 * Writes a signed web view loader to disk and drives the one loaded in this process through its
 * exported functions. PlaceSignedStandIn has to run before the loader is loaded; Loaded then looks
 * the exports up, and the other methods call through the pointers it stored. A pointer that was
 * not found stays null, and its method answers -1 or, for Records, an empty list.
 */
#include "stand_in_web_view.h"

#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

#include "common/signing.h"

namespace vexil::testing {

namespace fs = std::filesystem;

void PlaceSignedStandIn(const fs::path& folder) {
  const auto& kit = SigningKit::Get();
  WriteFileText(folder / "WebView2Loader.dll", kit.Sign(ReadFileText(VEXIL_STAND_IN_WEB_VIEW), "Split"));
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds passes even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

StandInWebView StandInWebView::Loaded() {
  StandInWebView s;
  // This call adds no reference to the module, so the pointers found below hold only while
  // something else keeps the loader loaded.
  HMODULE module = ::GetModuleHandleW(L"WebView2Loader.dll");
  EXPECT_NE(module, nullptr) << "no web view loader is loaded";
  if (!module) return s;
  auto find = [&](const char* name) {
    auto* f = reinterpret_cast<void*>(::GetProcAddress(module, name));
    EXPECT_NE(f, nullptr) << "the loaded web view loader is not the stand-in: it has no " << name;
    return f;
  };
  s.page_ = reinterpret_cast<PageFn>(find("VexilStandInPageMessage"));
  s.navigate_ = reinterpret_cast<UriFn>(find("VexilStandInNavigate"));
  s.newWindow_ = reinterpret_cast<UriFn>(find("VexilStandInNewWindow"));
  s.request_ = reinterpret_cast<RequestFn>(find("VexilStandInRequest"));
  s.processFailed_ = reinterpret_cast<KindFn>(find("VexilStandInProcessFailed"));
  s.record_ = reinterpret_cast<RecordFn>(find("VexilStandInRecord"));
  s.setting_ = reinterpret_cast<UriFn>(find("VexilStandInSetting"));
  return s;
}

int StandInWebView::PageMessage(const std::string& text, const std::string& frame) const {
  // An empty frame goes over as null, which is how a main frame message differs from one of
  // "about:srcdoc".
  return page_ ? page_(text.c_str(), frame.empty() ? nullptr : frame.c_str()) : -1;
}

int StandInWebView::Navigate(const std::string& uri) const { return navigate_ ? navigate_(uri.c_str()) : -1; }

int StandInWebView::NewWindow(const std::string& uri) const { return newWindow_ ? newWindow_(uri.c_str()) : -1; }

int StandInWebView::Request(const std::string& uri, int context, std::string* content) const {
  if (!request_) return -1;
  std::string buffer(1 << 20, '\0');
  const int status = request_(uri.c_str(), context, buffer.data(), static_cast<int>(buffer.size()));
  if (content) *content = buffer.c_str();
  return status;
}

int StandInWebView::ProcessFailed(int kind) const { return processFailed_ ? processFailed_(kind) : -1; }

int StandInWebView::Setting(const std::string& name) const { return setting_ ? setting_(name.c_str()) : -1; }

std::vector<std::string> StandInWebView::Records(const std::string& kind) const {
  std::vector<std::string> out;
  if (!record_) return out;
  // The first call, without a buffer, asks for the record's size, and a negative size ends the
  // list. Sizes 5, 0, -1 give two strings, the second empty: an empty record is kept, without a
  // second call.
  for (int i = 0;; ++i) {
    const int size = record_(kind.c_str(), i, nullptr, 0);
    if (size < 0) break;
    std::string item(static_cast<std::size_t>(size), '\0');
    if (size > 0) record_(kind.c_str(), i, item.data(), size);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vexil::testing
