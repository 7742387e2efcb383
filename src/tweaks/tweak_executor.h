#pragma once
// The engine: evaluates a tweak's state checks and runs its action lists.
//
// State evaluation only reads: the registry directly, and three system tools (the boot
// configuration, the memory-agent settings, the network-adapter bindings) through probes
// that a per-request cache runs at most once each. Action execution runs a list in order
// and stops at the first action that fails; nothing already done is undone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "tweaks/state_checks.h"
#include "tweaks/tweak_actions.h"
#include "tweaks/windows_service_helper.h"

namespace vexil::tweaks {

// Orders texts ignoring ASCII letter case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
  using is_transparent = void;
};

// The directions a tweak is switched in.
enum class TweakDirection { Enable, Disable };
// "enable" or "disable" (exact; callers lower-case first). Throws ArgumentError
// "Unknown direction: " followed by the text for anything else, so that a mistyped direction
// never runs the apply list.
[[nodiscard]] TweakDirection ParseTweakDirection(std::string_view direction);

class TweakExecutor {
public:
  enum class TweakState { Off = 0, Partial = 1, On = 2 };

  // How long one probe may run before it is ended and counts as having found nothing.
  inline static constexpr std::chrono::milliseconds kDefaultProbeTimeout{20000};

  // The probe results of one request, each loaded on first use and at most once. Used by one
  // request on one thread.
  class StateProbeCache {
  public:
    using BcdEntries = std::map<std::string, std::string, CaseInsensitiveLess>;
    using MMAgentFeatures = std::map<std::string, bool, CaseInsensitiveLess>;
    using Bindings = std::vector<std::pair<std::string, bool>>;

    explicit StateProbeCache(std::chrono::milliseconds probeTimeout = kDefaultProbeTimeout) noexcept
        : timeout_(probeTimeout) {}

    [[nodiscard]] const BcdEntries& GetBcd();
    [[nodiscard]] const MMAgentFeatures& GetMMAgent();
    [[nodiscard]] const Bindings& GetBindings();

    // The parsers of the probes' output (every line it can read; others are passed over).
    [[nodiscard]] static BcdEntries ParseBcd(std::string_view output);
    [[nodiscard]] static MMAgentFeatures ParseMMAgent(std::string_view output);
    [[nodiscard]] static Bindings ParseBindings(std::string_view output);

    // Runs the system's PowerShell with the script, captured, hidden, within the time-out.
    [[nodiscard]] static std::string RunPowerShellCaptured(std::string_view script, std::chrono::milliseconds timeout);

    inline static constexpr std::string_view kMMAgentScript =
        "$m=Get-MMAgent; 'MemoryCompression='+$m.MemoryCompression; 'PageCombining='+$m.PageCombining";
    inline static constexpr std::string_view kBindingsScript =
        "Get-NetAdapterBinding | ForEach-Object { $_.ComponentID + '=' + $_.Enabled }";

  private:
    std::chrono::milliseconds timeout_;
    std::optional<BcdEntries> bcd_;
    std::optional<MMAgentFeatures> mmAgent_;
    std::optional<Bindings> bindings_;
  };

  // ---- State evaluation

  // The combined state of a list of checks; no state when none applies (an empty list
  // included). Throws ArgumentError only for a boot-configuration or memory-agent check
  // without its name member.
  [[nodiscard]] static std::optional<TweakState> CombineChecks(const StateCheckList& checks, StateProbeCache& cache);
  // One check; a null entry or an unknown kind is Off.
  [[nodiscard]] static std::optional<TweakState> EvaluateOne(const StateCheck* check, StateProbeCache& cache);

  [[nodiscard]] static TweakState EvaluateRegistryValueCheck(const RegistryValueCheck& check) noexcept;
  [[nodiscard]] static TweakState EvaluateRegistryKeyExistsCheck(const RegistryKeyExistsCheck& check) noexcept;
  [[nodiscard]] static std::optional<TweakState> EvaluateForEachInstanceCheck(const ForEachInstanceCheck& check,
                                                                              StateProbeCache& cache) noexcept;
  [[nodiscard]] static std::optional<TweakState> CombineInstanceChecks(const StateCheckList& checks,
                                                                       StateProbeCache& cache);
  [[nodiscard]] static std::optional<TweakState> EvaluateInstanceRegistryValueCheck(
      const RegistryValueCheck& check) noexcept;
  // Whether a stored value matches the expected text by the check's kind; throws
  // ArgumentError for an expected number that does not read.
  [[nodiscard]] static bool CompareRegistryValue(const platform::registry::RegistryValue& value,
                                                 std::string_view expected, std::string_view kind);
  // A copy of the check with "{subKey}" replaced by the instance path where the kind takes
  // it; other kinds (and null) are returned as they are.
  [[nodiscard]] static std::shared_ptr<const StateCheck> ResolveSubKeyPlaceholder(
      const std::shared_ptr<const StateCheck>& check, std::string_view instancePath);
  // "Properties" and "Configuration", letter case ignored: never instances.
  [[nodiscard]] static bool IsProtectedClassMetaSubKey(std::string_view name) noexcept;

  // ---- What the engine uses of the feature services above it: given by each caller (the
  // program puts the real ones together), so the engine reaches no feature through a slot.
  // Without the cleanup ones, lines and counts go nowhere.

  struct Services {
    // The downloads folder, made when missing.
    std::function<std::filesystem::path()> DownloadsRoot;
    // Throws unless the download at that path (below the downloads folder) passes the trust
    // test now. Without it a command that names a download does not run.
    std::function<void(const std::filesystem::path&)> VerifyDownload;
    // Downloads (and unpacks, and starts) a file; returns when done, throws what fails it.
    std::function<void(const std::string& url, const std::string& fileName, bool launchAfterDownload,
                       const std::optional<std::string>& zipFileName)>
        Download;
    // The cleanup progress channel and the freed-bytes record.
    std::function<void(const std::string& line)> EmitProgress;
    std::function<void(std::int64_t bytes)> RecordFreed;
  };

  // ---- Action execution

  // Runs the actions in order on the shared pool; the future fails with the error of the
  // first action that failed, and the later actions do not run.
  [[nodiscard]] static std::future<void> ExecuteActionsAsync(TweakActionList actions, Services services);
  // The same on the calling thread: throws the first action's error.
  static void ExecuteActions(const TweakActionList& actions, const Services& services);
  // One action on the shared pool, and on the calling thread.
  [[nodiscard]] static std::future<void> ExecuteActionAsync(std::shared_ptr<const TweakAction> action, Services services);
  static void ExecuteAction(const TweakAction* action, const Services& services);

  // Writes the value. Throws, leaving the registry as it was, when the value does not convert
  // (an unknown kind included), the key path is not valid (SafeRegistry::IsValidKeyPath), the
  // key cannot be opened or the write fails; the message starts with "registryWrite " and the
  // value's full name.
  static void ExecuteRegistryWrite(const RegistryWriteAction& action);
  // The typed value of a text by kind; throws ArgumentError for a text the kind cannot hold
  // and for an unknown kind ("Unknown registry value kind: " + kind).
  [[nodiscard]] static platform::registry::RegistryValue ConvertRegistryValue(std::string_view value,
                                                                               std::string_view kind);
  static void ExecuteRegistryDelete(const RegistryDeleteAction& action) noexcept;
  // Throws ArgumentError for a blank path, a hive root or a first-level key; other
  // failures are not reported.
  static void ExecuteRegistryDeleteTree(const RegistryDeleteTreeAction& action);
  // The capture-and-restore rule. A service the machine does not have is passed over (nothing
  // to change). Throws, with a message that starts with "serviceSet " and the name, for a start
  // type outside 0 to 4 and a start type that could not be written.
  static void ExecuteServiceSet(std::string_view serviceName, std::int32_t startupType);
  static void ExecuteDownload(const DownloadAction& action, const Services& services);
  static void ExecuteForEachSubKey(const ForEachSubKeyAction& action, const Services& services) noexcept;
  // Throws ArgumentError, ending nothing, when the name is that of a process the system
  // needs, of this program or of a process this program started (its web view).
  static void ExecuteKillProcess(const KillProcessAction& action);
  [[nodiscard]] static std::shared_ptr<const TweakAction> ResolveSubKeyPlaceholder(
      const std::shared_ptr<const TweakAction>& action, std::string_view instancePath);

  // ---- Directory cleanup

  struct CleanupTarget {
    bool Accepted = false;
    std::string FullPath;  // empty when refused
    std::string Reason;    // empty when accepted
  };

  // Empties a folder named by the catalog, after the safety rule; reports through the
  // cleanup progress lines and never throws.
  static void ExecuteDeleteDirectory(const DeleteDirectoryAction& action, const Services& services) noexcept;
  [[nodiscard]] static CleanupTarget IsSafeCleanupTarget(std::string_view path);
  [[nodiscard]] static bool IsEqualOrUnder(std::string_view path, std::string_view root);
  [[nodiscard]] static bool IsEqualOrAncestorOf(std::string_view path, std::string_view other);
  // "0 B", "512 B", "1.50 KB", "10.0 MB", "150 MB": halves rounded away from zero.
  [[nodiscard]] static std::string FormatBytes(std::int64_t bytes);

  // The root key of "HKLM", "HKCU" or "HKCR" (exact, upper case); any other text throws
  // ArgumentError "Unknown registry hive: " followed by the text.
  [[nodiscard]] static platform::registry::RegistryKey GetHive(std::string_view hive);
};

}  // namespace vexil::tweaks
