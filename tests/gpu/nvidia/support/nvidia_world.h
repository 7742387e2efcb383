#pragma once
// One NVIDIA driver test's world: a machine root of its own whose lookup hosts and download
// host are the reference server, whose code-signing roots trust the test root, with the
// machine's display controllers and batteries as the test writes them (WMI overrides) and
// the server's NVIDIA answers taken from the test's own files.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/reference_server.h"
#include "common/stand_in_world.h"

namespace vexil::testing {

class NvidiaWorld {
public:
  NvidiaWorld();
  ~NvidiaWorld();

  [[nodiscard]] const std::filesystem::path& Root() const { return standIns_.root(); }
  [[nodiscard]] ReferenceServer& Server() const { return ReferenceServer::Shared(); }
  [[nodiscard]] std::filesystem::path DriverRoot() const;

  // The display controllers WMI reports: one per (name, PNP device id, driver version).
  void Adapters(const std::vector<std::vector<std::string>>& adapters) const;
  void Battery(bool present) const;
  // Windows' build number, as the registry holds it.
  void WindowsBuild(const std::string& build) const;

  // What the server answers for the product list, and for a driver lookup of a family,
  // OS id and branch ("driver.json" when pfid is empty: every other lookup).
  void ProductList(const std::string& xml) const;
  void DriverReply(const std::string& json, const std::string& pfid = {}, int osId = 135, bool studio = false) const;
  // A product list holding these (name, id) entries.
  [[nodiscard]] static std::string ProductListXml(const std::vector<std::pair<std::string, std::string>>& entries);
  // A driver reply in the lookup service's shape.
  [[nodiscard]] static std::string DriverReplyJson(const std::string& version, const std::string& url,
                                                   const std::string& size = "687.43 MB");

  // The extractor the download host serves as "/7zr.exe"; with `trust` its digest becomes
  // the one the program expects.
  void ServeExtractor(const std::string& script, bool trust = true) const;

  // The NVIDIA lookup requests the server received since the reset ("/path?query").
  [[nodiscard]] std::vector<std::string> LookupRequests() const;

private:
  StandInWorld standIns_;
};

}  // namespace vexil::testing
