/*
 * Writes the machine and the server answers that a driver lookup sees as plain files and one
 * registry value, then reads the server's request log back. The constructor clears what an earlier
 * test left and writes a complete default state; the other methods each replace one piece of it.
 * Device data goes to WMI override files, replies go to the server's file folder, and hosts and
 * digests go to settings.json. The server is shared between worlds, so two worlds must not be in
 * use at once.
 */
#include "nvidia_world.h"

#include <fstream>

#include "common/signing.h"
#include "core/system_directories.h"
#include "features/nvidia/nvidia_driver_service.h"
#include "features/machine/wmi_helper.h"
#include "platform/crypto.h"
#include "platform/registry.h"
#include "platform/trust.h"
#include "platform/wmi.h"

namespace vexil::testing {

namespace fs = std::filesystem;
namespace reg = platform::registry;

NvidiaWorld::NvidiaWorld() {
  shell::SystemDirectories::ResetForTests();
  features::WmiHelper::ResetForTests();
  features::NvidiaDriverService::ResetForTests();
  Server().Reset();
  std::error_code ec;
  // The error code overload keeps a folder that doesn't exist from throwing. The folder is then
  // created empty, so no reply of an earlier test can be served.
  fs::remove_all(fs::path(Server().FilesDir()) / "nvidia", ec);
  fs::create_directories(fs::path(Server().FilesDir()) / "nvidia");
  fs::remove(fs::path(Server().FilesDir()) / "7zr.exe", ec);
  // Two PEM files joined into one bundle, the test signing root and the server's CA, so that both
  // count as code-signing roots.
  WriteFileText(platform::trust::CodeSigningRootsFile(),
                ReadFileText(SigningKit::Get().RootPem) + ReadFileText(Server().CaCertPath()));
  const nlohmann::json settings = {{"nvidiaProductLookupHost", Server().DownloadHost()},
                                   {"nvidiaDriverLookupHost", Server().DownloadHost()},
                                   {"downloadHost", Server().DownloadHost()}};
  WriteFileText(Root() / "settings.json", settings.dump());
  // Empty overrides are the default: no display controller and no battery until a test writes
  // them.
  Adapters({});
  Battery(false);
}

// This body runs before standIns_ is destroyed, so the services are reset while the test's root
// still exists.
NvidiaWorld::~NvidiaWorld() {
  features::NvidiaDriverService::ResetForTests();
  features::WmiHelper::ResetForTests();
  shell::SystemDirectories::ResetForTests();
}

fs::path NvidiaWorld::DriverRoot() const { return shell::SystemDirectories::ProtectedData() / "nvidia-driver"; }

// Writes one block of Key=Value lines per adapter. Name and device id are required, and at()
// throws if either is absent; a row of two fields simply gets no DriverVersion line.
void NvidiaWorld::Adapters(const std::vector<std::vector<std::string>>& adapters) const {
  std::string text;
  for (const auto& a : adapters) {
    // The text already ends in a newline, so one more makes the blank line that separates two
    // adapters.
    if (!text.empty()) text += "\n";
    text += "Name=" + a.at(0) + "\nPNPDeviceID=" + a.at(1) + "\n";
    if (a.size() > 2) text += "DriverVersion=" + a[2] + "\n";
  }
  fs::create_directories(platform::wmi::OverrideFile("Win32_VideoController").parent_path());
  WriteFileText(platform::wmi::OverrideFile("Win32_VideoController"), text);
}

void NvidiaWorld::ServeExtractor(const std::string& script, bool trust) const {
  WriteFileText(fs::path(Server().FilesDir()) / "7zr.exe", script);
  if (!trust) return;
  // Reads the settings back and adds to them, so the host entries from the constructor survive.
  // The digest is taken from the same string that was written as the extractor.
  auto settings = nlohmann::json::parse(ReadFileText(Root() / "settings.json"));
  settings["extractorSha256"] = platform::crypto::ToHex(platform::crypto::Sha256(script));
  WriteFileText(Root() / "settings.json", settings.dump());
}

void NvidiaWorld::Battery(bool present) const {
  WriteFileText(platform::wmi::OverrideFile("Win32_Battery"), present ? "Name=Battery\nBatteryStatus=2\n" : "");
}

void NvidiaWorld::WindowsBuild(const std::string& build) const {
  auto key = reg::CreateKey(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            reg::KeyAccess::ReadWrite);
  if (key.ok()) (void)key.value().SetValue("CurrentBuildNumber", reg::RegistryValue::String(build));
}

void NvidiaWorld::ProductList(const std::string& xml) const {
  WriteFileText(fs::path(Server().FilesDir()) / "nvidia" / "product-list.xml", xml);
}

void NvidiaWorld::DriverReply(const std::string& json, const std::string& pfid, int osId, bool studio) const {
  // Family 1015, OS id 57 and Studio give "driver-1015-57-1.json". With an empty pfid, osId and
  // studio have no effect.
  const std::string name =
      pfid.empty() ? "driver.json" : "driver-" + pfid + "-" + std::to_string(osId) + "-" + (studio ? "1" : "0") + ".json";
  WriteFileText(fs::path(Server().FilesDir()) / "nvidia" / name, json);
}

// Names and ids go in without XML escaping, so callers must pass text that is valid inside an
// element. No entries gives a well-formed list without products.
std::string NvidiaWorld::ProductListXml(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<LookupValueSearch><LookupValues>\n";
  for (const auto& [name, id] : entries) {
    xml += "<LookupValue ParentID=\"1\" RequiresProduct=\"True\"><Name>" + name + "</Name><Value>" + id +
           "</Value></LookupValue>\n";
  }
  return xml + "</LookupValues></LookupValueSearch>\n";
}

std::string NvidiaWorld::DriverReplyJson(const std::string& version, const std::string& url, const std::string& size) {
  nlohmann::json info = {{"Success", "1"},   {"ID", "236000"},       {"Version", version},
                         {"Name", "GeForce%20Game%20Ready%20Driver"}, {"IsWHQL", "1"},
                         {"DownloadURL", url}, {"DownloadURLFileSize", size}};
  return nlohmann::json({{"Success", "1"}, {"IDS", nlohmann::json::array({{{"downloadInfo", info}}})}}).dump();
}

// Keeps the server's order and leaves out requests to other paths, so tests can count lookups
// exactly. The logged query already includes its "?", which is why the two parts are simply
// joined.
std::vector<std::string> NvidiaWorld::LookupRequests() const {
  std::vector<std::string> out;
  for (const auto& entry : Server().Requests()) {
    const auto endpoint = entry.value("endpoint", "");
    if (endpoint.starts_with("/Download/") || endpoint.starts_with("/services_toolkit/"))
      out.push_back(endpoint + entry.value("query", ""));
  }
  return out;
}

}  // namespace vexil::testing
