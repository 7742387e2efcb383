#pragma once
// Self-update: asks the update feed for a newer release, learns whether the server forces
// it, downloads it in the background with progress, and hands over to the update kit's
// updater, which replaces the program and starts it again. One shared instance.
//
// A downloaded package is applied only after its SHA-256 matched the feed and its signer
// passed the signer test for the update publisher setting; what is applied is the release
// that was downloaded, whatever a later check found. No operation throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_entry.h"
#include "platform/update_kit.h"

namespace vexil::backend {

enum class UpdateCheckResult { None = 0, UpToDate = 1, UpdateAvailableOptional = 2, UpdateAvailableForced = 3, NetworkError = 4 };
enum class DownloadState { Idle = 0, Downloading = 1, Ready = 2, Failed = 3, HashMismatch = 4 };

// The member names the page receives ("" for None).
[[nodiscard]] std::string_view NameOf(UpdateCheckResult result) noexcept;
[[nodiscard]] std::string_view NameOf(DownloadState state) noexcept;

// The server's update policy ("/update-policy").
struct UpdatePolicy {
  bool IsForced = false;

  bool operator==(const UpdatePolicy&) const = default;
  [[nodiscard]] std::string ToString() const;
};

namespace update_texts {
inline constexpr std::string_view kWorkRunning =
    "Changes to this PC are still running. Restart to update once they have finished.";
inline constexpr std::string_view kNotDownloaded = "The update is not downloaded. Download it again.";
}  // namespace update_texts

class UpdateService {
public:
  [[nodiscard]] static UpdateService& Shared();

  // The check: the forced flag (asked alongside the feed) and the newest newer release.
  [[nodiscard]] UpdateCheckResult Check();
  [[nodiscard]] std::future<UpdateCheckResult> CheckAsync();
  // Downloads the pending release, one download at a time; the resulting state.
  [[nodiscard]] DownloadState Download();
  [[nodiscard]] std::future<DownloadState> DownloadAsync();
  // With a checked download ready, hands over to the updater and ends the process with exit
  // code 0. Otherwise returns: none when nothing is ready, else the reason the apply was
  // refused (work that changes the system still runs, or the package is gone or changed;
  // the state is then Failed, so a new download can start).
  [[nodiscard]] std::optional<std::string> ApplyAndRestart();

  // The forced flag: the login's when one was given this run, else the server's policy;
  // false on any failure.
  [[nodiscard]] bool TryFetchForceFlag();

  [[nodiscard]] std::optional<std::string> LatestVersion() const;
  [[nodiscard]] bool IsForced() const;
  [[nodiscard]] DownloadState State() const;
  [[nodiscard]] int Progress() const;
  // Why the last check or download failed, for the log; none after a success.
  [[nodiscard]] std::optional<std::string> LastError() const;

  void OnProgressChanged(std::function<void(int)> handler);
  void OnStateChanged(std::function<void(DownloadState)> handler);
  // Stores the state and raises OnStateChanged (also when it does not change).
  DownloadState SetState(DownloadState state);
  // Stores the percent and raises OnProgressChanged, only when it changed.
  void SetProgress(int percent);

  // Tests: a fresh instance state (subscribers are kept); the process exit and the program
  // the updater replaces.
  void ResetForTesting();
  void SetExitForTesting(std::function<void(int)> exit);
  void SetTargetForTesting(std::optional<std::string> target);

private:
  UpdateService() = default;
  // The kit over the update feed.
  [[nodiscard]] platform::update_kit::UpdateManager Manager() const;

  mutable std::mutex m_;
  std::optional<platform::update_kit::UpdateInfo> pending_;
  bool forced_ = false;
  DownloadState state_ = DownloadState::Idle;
  int progress_ = 0;
  // The release that was downloaded and checked, and its package.
  std::optional<platform::update_kit::UpdateInfo> downloaded_;
  std::string package_;
  std::optional<std::string> lastError_;
  std::mutex gate_;  // one download at a time
  std::mutex subscribers_;
  std::vector<std::function<void(int)>> progressHandlers_;
  std::vector<std::function<void(DownloadState)>> stateHandlers_;
  std::function<void(int)> exit_;
  std::optional<std::string> target_;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::UpdatePolicy, VEXIL_FIELD(IsForced))
