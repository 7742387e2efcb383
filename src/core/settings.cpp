/*
 * Resolves a setting through a fixed table: Get finds its row, tries the environment if the build
 * allows it, then settings.json, and falls back to the row's default. Bytes sits on top of Get and
 * turns the text into a number. The file's contents are not kept between calls, so a lookup that
 * gets that far opens and parses it again; what persists is the table and the set of problems
 * already reported.
 */
#include "core/settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/machine_root.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vexil::shell {
namespace {

const SettingInfo& Info(Setting setting) {
  for (const auto& info : Settings::All()) {
    if (info.Id == setting) return info;
  }
  return Settings::All().front();  // unreachable: every enumerator is in the table
}

// Reports a broken settings file once per distinct problem, not on every read.
void ReportOnce(const std::string& text) {
  // The key is the whole message, path included, so the same problem under another machine root is
  // reported again. The set lasts as long as the process, and the lock covers both the set and the
  // write.
  static std::mutex m;
  static std::set<std::string> seen;
  std::lock_guard lock(m);
  if (seen.insert(text).second) std::cerr << "tarvo-vexil: " << text << '\n';
}

// Gives nothing for a missing or broken file, an absent member or a null, so Get moves on to the
// default. An empty string counts as a value here: {"updatePublisher": ""} replaces the default,
// unlike an empty environment variable.
std::optional<std::string> FromFile(const SettingInfo& info) {
  const auto path = platform::MachineRoot() / "settings.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // The false argument makes bad JSON come back as a discarded value instead of an exception, so
  // it is reported below rather than swallowed by the catch in Get.
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    ReportOnce(platform::paths::PathText(path) + " is not a JSON object; its settings are ignored.");
    return std::nullopt;
  }
  auto it = doc.find(std::string(info.FileName));
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ReportOnce(platform::paths::PathText(path) + ": \"" + std::string(info.FileName) + "\" is not a string; it is ignored.");
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

const std::vector<SettingInfo>& Settings::All() {
  static const std::vector<SettingInfo> all = {
      {Setting::ApiBaseUrl, "apiBaseUrl", "VEXIL_API_BASE_URL", ""},
      {Setting::ApiClientKey, "apiClientKey", "VEXIL_API_CLIENT_KEY", ""},
      {Setting::ServerPublicKey, "serverPublicKey", "VEXIL_SERVER_PUBLIC_KEY", ""},
      {Setting::WebOrigin, "webOrigin", "VEXIL_WEB_ORIGIN", "https://tarvovexil.invalid"},
      {Setting::GuidePage, "guidePage", "VEXIL_GUIDE_PAGE", "https://tarvovexil.invalid"},
      {Setting::DownloadHost, "downloadHost", "VEXIL_DOWNLOAD_HOST", "https://downloads.tarvovexil.invalid"},
      {Setting::UpdateFeed, "updateFeed", "VEXIL_UPDATE_FEED", "https://updates.tarvovexil.invalid/vexil/"},
      {Setting::TrustedCaFile, "trustedCaFile", "VEXIL_TRUSTED_CA_FILE", ""},
      {Setting::SetupToolPublisher, "setupToolPublisher", "VEXIL_SETUP_TOOL_PUBLISHER",
       "American Megatrends International, LLC"},
      {Setting::UpdatePublisher, "updatePublisher", "VEXIL_UPDATE_PUBLISHER", "Tarvo"},
      {Setting::NvidiaProductLookupHost, "nvidiaProductLookupHost", "VEXIL_NVIDIA_PRODUCT_LOOKUP_HOST",
       "https://products.nvidia.invalid"},
      {Setting::NvidiaDriverLookupHost, "nvidiaDriverLookupHost", "VEXIL_NVIDIA_DRIVER_LOOKUP_HOST",
       "https://drivers.nvidia.invalid"},
      // The extractor this project deploys on its download host (tools/reference-server/
      // fixtures/7zr.exe, which hands over to this machine's 7-Zip).
      {Setting::ExtractorSha256, "extractorSha256", "VEXIL_EXTRACTOR_SHA256",
       "2c5d97c6ea1c02ba7747bccec0d10e3021992707858080ad4fa9dcb02fcced59"},
      {Setting::ArchiveUnpackLimit, "archiveUnpackLimit", "VEXIL_ARCHIVE_UNPACK_LIMIT", "4294967296"},
      {Setting::DownloadLimitBytes, "downloadLimitBytes", "VEXIL_DOWNLOAD_LIMIT_BYTES", "536870912"},  // 512 MiB
      {Setting::DriverDownloadLimitBytes, "driverDownloadLimitBytes", "VEXIL_DRIVER_DOWNLOAD_LIMIT_BYTES",
       "4294967296"},  // 4 GiB
  };
  return all;
}

bool Settings::HonoursEnvironment() noexcept {
#ifdef VEXIL_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::string Settings::Get(Setting setting) {
  const auto& info = Info(setting);
  if (HonoursEnvironment()) {
    // The variables leave the environment at start; the process layer keeps what they held.
    if (auto env = platform::process::ProgramVariable(info.EnvName); env && !env->empty()) return *env;
  }
  try {
    if (auto value = FromFile(info)) return *value;
  } catch (...) {
    // An unreadable file leaves the default.
  }
  return std::string(info.Default);
}

std::uint64_t Settings::Bytes(Setting setting) {
  auto parse = [](std::string_view text) -> std::uint64_t {
    std::uint64_t v = 0;
    // from_chars accepts no sign, leading space or overflow, and the end check refuses trailing
    // text: "4096" gives 4096, while "4096 KB" stops at the space and gives 0, as does "-1".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
  };
  // Zero means both unparsable text and a real 0, so an override of "0" also yields the default
  // limit.
  if (const std::uint64_t v = parse(Get(setting)); v > 0) return v;
  return parse(Info(setting).Default);
}

}  // namespace vexil::shell
