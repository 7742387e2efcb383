#pragma once
// The NVIDIA display driver: which NVIDIA adapter the machine has and its driver version,
// the newest Game Ready or Studio driver NVIDIA offers for it, and the clean install of a
// driver package (downloaded or chosen by the user) without the components the user does
// not keep.
//
// Files live in the "nvidia-driver" folder of the protected data folder: the product list
// cache "gpu-lookup.xml", downloaded packages, the extractor "7zr.exe" and the work folder
// "package". Two machine-wide values live under HKLM "Software\Tarvo\Vexil\NvDriver".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "util/error.h"

namespace vexil::features {

// A lookup that ended with a message for the user (no GPU, no match, no driver, a reply
// that cannot be read).
VEXIL_DECLARE_ERROR(DriverLookupError, Error);
// An install step that failed with a message for the user (extractor, package content).
VEXIL_DECLARE_ERROR(DriverInstallError, Error);

struct DetectedGpu {
  std::string Name;
  std::optional<std::string> Version;  // NVIDIA's form ("560.94"); none on Windows' basic driver

  bool operator==(const DetectedGpu&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct DriverCheck {
  std::string GpuName;
  std::optional<std::string> InstalledVersion;
  std::string LatestVersion;
  std::string DownloadUrl;
  std::optional<std::string> DownloadSize;
  bool IsNotebook = false;
  bool Studio = false;

  bool operator==(const DriverCheck&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct DriverInstallResult {
  std::string Message;
  bool Success = false;
  bool RebootRequired = false;

  bool operator==(const DriverInstallResult&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Called with a phase ("downloading", "extracting", "installing") and a whole percent
// (-1: no measurable progress).
using DriverProgress = std::function<void(const std::string& phase, int percent)>;

// Case-insensitive set of top-level names of the work folder.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};
using NameSet = std::set<std::string, NoCaseLess>;

class NvidiaDriverService {
public:
  static constexpr std::string_view kNvDriverKey = "Software\\Tarvo\\Vexil\\NvDriver";
  static constexpr std::string_view kCacheFileName = "gpu-lookup.xml";
  static constexpr std::string_view kProductListPath = "/Download/API/lookupValueSearch.aspx?TypeID=3";
  static constexpr std::string_view kDriverLookupPath =
      "/services_toolkit/services/com/nvidia/services/AjaxDriverService.php";
  static constexpr double kCacheMaxAgeDays = 30;

  // The "nvidia-driver" folder of the protected data folder, created when missing.
  [[nodiscard]] static std::filesystem::path Root();

  // ---- Lookup

  // The newest driver of the branch for the named GPU, or for the detected NVIDIA adapter
  // when no name is given. Throws DriverLookupError with the user's message: "No NVIDIA GPU
  // was detected on this system.", "Couldn't identify \"<name>\" in NVIDIA's product
  // list.", the branch's no-driver texts, the missing version or address texts, and a
  // reply that cannot be read; transport failures come through with their own errors. The
  // result becomes the last check unless a check started later has already become it.
  [[nodiscard]] static DriverCheck Check(const std::optional<std::string>& gpuName, bool studio);
  // The product names of NVIDIA's list, each once (letter case ignored) and sorted.
  [[nodiscard]] static std::vector<std::string> GetGpuList();
  // The product family id of a name from the list (cached for 30 days, fetched again when
  // stale or when the name is not in it); none when the fresh list does not hold the name.
  [[nodiscard]] static std::optional<std::int32_t> ResolvePfId(const std::string& gpuName);
  // Whether the latest version is newer than the installed one; true when either is
  // missing or not a dotted version of two to four numbers.
  [[nodiscard]] static bool IsUpdateAvailable(const DriverCheck& check) noexcept;
  // The machine's first NVIDIA adapter (PCI vendor 10DE) with a name, from WMI.
  [[nodiscard]] static std::optional<DetectedGpu> FindNvidiaGpu();
  // A "Laptop" or "Max-Q" name, or a machine with a battery.
  [[nodiscard]] static bool IsNotebook(const std::string& gpuName);
  // The last five digits of a Windows driver version with a point after the third
  // ("32.0.15.6094" gives "560.94"); none with fewer than five digits.
  [[nodiscard]] static std::optional<std::string> ToNvidiaVersion(std::string_view windowsVersion);
  // Trimmed, without a leading "NVIDIA ", single spaces, upper case.
  [[nodiscard]] static std::string NormalizeGpuName(std::string_view name);
  // The id of the name in a cache file no older than the age; none on any failure.
  [[nodiscard]] static std::optional<std::int32_t> ResolvePfIdFromCache(const std::filesystem::path& cache,
                                                                        const std::string& gpuName,
                                                                        double maxAgeDays) noexcept;
  [[nodiscard]] static std::optional<std::int32_t> ReadLastPfId() noexcept;
  static void SaveLastPfId(std::int32_t id) noexcept;
  [[nodiscard]] static bool PreferStudio() noexcept;
  static void SetPreferStudio(bool studio) noexcept;
  // A JSON text holding a decimal integer, or a JSON number that is a 32-bit integer; none
  // for other kinds. Throws DriverLookupError for a number that is not a 32-bit integer.
  [[nodiscard]] static std::optional<std::int32_t> ReadFlexibleInt(const json::JsonValue& value);
  // The product entries of a product list text as (name, value text) in document order.
  // Throws XmlError for a text that is not XML.
  [[nodiscard]] static std::vector<std::pair<std::string, std::string>> ReadProductList(std::string_view xml);
  // The check a driver lookup reply describes. Throws DriverLookupError for a reply that is
  // not JSON, reports no driver, or lacks what the check needs.
  [[nodiscard]] static DriverCheck ReadDriverReply(std::string_view reply, bool studio);

  // ---- Install

  static constexpr std::string_view kExpectedSigner = "NVIDIA Corporation";
  static constexpr std::string_view kAlreadyRunning = "A driver installation is already in progress.";

  // One clean install at a time: obtains the package (the last check's driver, downloaded
  // or reused, or a copy of the chosen file), tests that NVIDIA signed it, unpacks it with
  // the verified extractor, removes the components not kept, patches the installer's
  // configuration and runs NVIDIA's setup without a restart. Results carry the user's
  // message; OperationCanceledError when cancelled before setup starts; other failures
  // (lookup, network, time-outs, files, extractor) are errors with their own messages.
  [[nodiscard]] static DriverInstallResult DownloadAndInstall(bool keepHdAudio, bool keepPhysX, bool keepNvApp,
                                                              const std::optional<std::string>& packageFile,
                                                              const DriverProgress& progress);
  // Asks the running install, if any, to stop. Never throws.
  static void CancelInstall() noexcept;
  // The extractor "7zr.exe" of the root, downloaded from the maker's download host when
  // missing or changed; throws DriverInstallError "The extraction tool failed integrity
  // verification." when the download does not match the built-in digest.
  [[nodiscard]] static std::filesystem::path EnsureSevenZip(std::stop_token stop);
  // Whether the file's SHA-256 is the extractor's built-in digest (letter case ignored).
  [[nodiscard]] static bool HashMatches(const std::filesystem::path& file) noexcept;
  // Unpacks the package into the folder with the extractor; exit codes 0 and 1 pass, any
  // other throws DriverInstallError "Driver extraction failed (7zr exit code N)."; a stop
  // ends the extractor with its children and throws OperationCanceledError.
  static void Extract(const std::filesystem::path& extractor, const std::filesystem::path& package,
                      const std::filesystem::path& folder, std::stop_token stop);
  // The first "ddd.dd" of the file name without its extension, or none.
  [[nodiscard]] static std::optional<std::string> TryReadVersionFromFileName(const std::filesystem::path& file);
  static void TryDeleteFile(const std::filesystem::path& file) noexcept;
  static void TryDeleteDirectory(const std::filesystem::path& folder) noexcept;

  // ---- Package debloat (work folder of an unpacked package)

  // Deletes every top-level entry of the folder that is not kept: the core set, HD audio,
  // PhysX, the NVIDIA App with what its descriptors require, the notebook set. A failed
  // deletion throws (std::filesystem::filesystem_error).
  static void Debloat(const std::filesystem::path& folder, bool keepHdAudio, bool keepPhysX, bool keepNvApp,
                      bool notebook);
  // The seeds that exist as folders, the folders they require directly or indirectly, and
  // the extras; only the extras on any failure. Never throws.
  [[nodiscard]] static NameSet ResolveKeepClosure(const std::filesystem::path& folder, const std::vector<std::string>& seeds,
                                                  const std::vector<std::string>& extras) noexcept;
  using RequiresGraph = std::map<std::string, std::vector<std::string>, NoCaseLess>;
  [[nodiscard]] static RequiresGraph BuildRequiresGraph(const std::filesystem::path& folder);
  // The folder names a component descriptor requires, in order; a descriptor that is not
  // XML gives none (it has no readable requirements).
  [[nodiscard]] static std::vector<std::string> ReadRequirements(std::string_view descriptorXml);
  [[nodiscard]] static std::optional<std::filesystem::path> FindNviFile(const std::filesystem::path& componentFolder);
  [[nodiscard]] static std::string MapDependencyToFolder(std::string_view dependency);
  // Drops the licence, consent and privacy pages from "setup.cfg"; throws XmlError when it
  // is missing or not XML.
  static void PatchSetupConfig(const std::filesystem::path& folder);
  // Empties the online progress presentation addresses of "NVI2\presentations.cfg", when
  // there is one; throws XmlError when it is not XML.
  static void PatchPresentations(const std::filesystem::path& folder);

  // Tests: how long setup may run (default two hours, longer than the page waits).
  static void SetSetupTimeoutForTests(std::optional<std::chrono::milliseconds> timeout);

  // The check of the most recent successful lookup, if any.
  [[nodiscard]] static std::optional<DriverCheck> LastCheck();

  // Forgets the last check and the install state (tests).
  static void ResetForTests();
  // Tests: called by every check just before it asks for the driver, with its branch.
  static void SetBeforeDriverLookupForTests(std::function<void(bool studio)> hook);

private:
  static void ResetInstallForTests();
};

}  // namespace vexil::features
