#pragma once
// The program's settings: where the server API lives, the keys it is reached with, and the
// maker's web addresses.
//
// Each setting has a built-in default. For tests and local runs any of them can be
// overridden in one place, in this order (first wins):
//   1. the environment variable VEXIL_<NAME>, e.g. VEXIL_API_BASE_URL, only in a build made
//      with the test option (VEXIL_TEST_HOOKS): an elevated release inherits its variables
//      from an ordinary user and so never takes settings from them;
//   2. the member "<name>" of the JSON object in "settings.json" in the machine root,
//      e.g. {"apiBaseUrl": "https://127.0.0.1:8443/client"}.
// An empty environment variable counts as unset. A settings file that is not a JSON object,
// or a member that is not a string, is reported once on standard error and ignored.
//
// The maker's API base URL, client key and server public key are not known to this build:
// their defaults are empty, so server calls fail with the transport's own texts until a
// setting supplies them. The web addresses default to placeholders under the reserved
// ".invalid" domain, which never resolves.
//
// Settings are read afresh on every call, so a test that changes the machine root or the
// environment sees its own values at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::shell {

enum class Setting {
  ApiBaseUrl,       // https URL whose path ends in "/client"
  ApiClientKey,     // 64 lower-case hexadecimal characters, sent after "CLI-"
  ServerPublicKey,  // PEM text of the server's RSA public key
  WebOrigin,        // the maker's web origin ("https://host"), for the browser login and links
  GuidePage,        // the origin of the maker's guide site; pages append "/guide#bios" etc.
  DownloadHost,     // the origin of the maker's download host (program icons, companion files)
  UpdateFeed,       // the web folder of releases, ending in "/vexil/"
  TrustedCaFile,    // an extra certificate authority (PEM file) trusted besides the system's
  SetupToolPublisher,  // the organisation or common name that signs the board's setup-variable tool
                       // (compared whole, ignoring case); empty: no tool is trusted
  UpdatePublisher,  // the organisation or common name that signs the program's update packages
                    // (compared whole, ignoring case); empty: no update is applied
  NvidiaProductLookupHost,  // the https origin of NVIDIA's public product list
  NvidiaDriverLookupHost,   // the https origin of NVIDIA's driver lookup service
  ExtractorSha256,          // SHA-256 (hex) of the extractor "/7zr.exe" the download host serves
  ArchiveUnpackLimit,       // the most bytes one archive may unpack to (a decimal number)
  DownloadLimitBytes,       // the most bytes a download to a file takes when nothing declares its size
  DriverDownloadLimitBytes,  // the same for a GPU driver package
};

struct SettingInfo {
  Setting Id;
  std::string_view FileName;  // member in settings.json
  std::string_view EnvName;   // environment variable
  std::string_view Default;
};

class Settings {
public:
  // The value of a setting after the overrides.
  [[nodiscard]] static std::string Get(Setting setting);

  [[nodiscard]] static std::string ApiBaseUrl() { return Get(Setting::ApiBaseUrl); }
  [[nodiscard]] static std::string ApiClientKey() { return Get(Setting::ApiClientKey); }
  [[nodiscard]] static std::string ServerPublicKey() { return Get(Setting::ServerPublicKey); }
  [[nodiscard]] static std::string WebOrigin() { return Get(Setting::WebOrigin); }
  [[nodiscard]] static std::string GuidePage() { return Get(Setting::GuidePage); }
  [[nodiscard]] static std::string DownloadHost() { return Get(Setting::DownloadHost); }
  [[nodiscard]] static std::string UpdateFeed() { return Get(Setting::UpdateFeed); }
  [[nodiscard]] static std::string TrustedCaFile() { return Get(Setting::TrustedCaFile); }
  [[nodiscard]] static std::string SetupToolPublisher() { return Get(Setting::SetupToolPublisher); }
  [[nodiscard]] static std::string UpdatePublisher() { return Get(Setting::UpdatePublisher); }
  [[nodiscard]] static std::string NvidiaProductLookupHost() { return Get(Setting::NvidiaProductLookupHost); }
  [[nodiscard]] static std::string NvidiaDriverLookupHost() { return Get(Setting::NvidiaDriverLookupHost); }
  [[nodiscard]] static std::string ExtractorSha256() { return Get(Setting::ExtractorSha256); }
  // A byte count of the limits; a value that is not a whole positive number of bytes leaves
  // the default.
  [[nodiscard]] static std::uint64_t ArchiveUnpackLimit() { return Bytes(Setting::ArchiveUnpackLimit); }
  [[nodiscard]] static std::uint64_t DownloadLimitBytes() { return Bytes(Setting::DownloadLimitBytes); }
  [[nodiscard]] static std::uint64_t DriverDownloadLimitBytes() { return Bytes(Setting::DriverDownloadLimitBytes); }

  // A setting read as a positive byte count, or its default.
  [[nodiscard]] static std::uint64_t Bytes(Setting setting);

  // Whether this build takes settings from the environment (the test option).
  [[nodiscard]] static bool HonoursEnvironment() noexcept;

  // Every setting with its names and default, in declaration order.
  [[nodiscard]] static const std::vector<SettingInfo>& All();
};

}  // namespace vexil::shell
