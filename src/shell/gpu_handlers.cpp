/*
 * Connects the page's NVIDIA driver card to the driver service. Status and GPU list requests are
 * passed to the bridge's background helper, and their failures are turned into ordinary replies
 * the card can show. An install first checks that the feature is on, reads its options and may ask
 * for a local package, then goes to the thread pool, from where it sends progress events and
 * completes the request. The status lookup also updates the remembered Studio preference, which
 * later lookups use when the page names no branch.
 */
#include "shell/gpu_handlers.h"

#include "backend/analytics_service.h"
#include "bridge/nvidia_driver_records.h"
#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
#include "core/session_state.h"
#include "features/nvidia/nvidia_driver_service.h"
#include "platform/file_dialog.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/tweak_model.h"
#include "util/thread_pool.h"

namespace vexil::shell {
namespace {

using features::NvidiaDriverService;

// The server's switch for the whole driver feature.
bool DriverFeatureAvailable() {
  // Looked up afresh on each call, so a login or logout that changes the catalog takes effect with
  // the next request. The local list keeps the records alive during the search.
  const auto catalog = SessionState::Tweaks<tweaks::TweakDefinition>();
  return tweaks::FindTweak(catalog.get(), tweaks::tweak_ids::kNvidiaDriverUpdate) != nullptr;
}

bridge::NvidiaDriverStatusResponse Status(const std::optional<std::string>& gpuName, bool studio) {
  bridge::NvidiaDriverStatusResponse reply;
  // Filled in before the lookup can throw, because the failure reply below copies it.
  reply.Available = DriverFeatureAvailable();
  try {
    const auto check = NvidiaDriverService::Check(gpuName, studio);
    // Remembers the branch the check reports, which need not be the one asked for.
    NvidiaDriverService::SetPreferStudio(check.Studio);
    reply.Found = true;
    reply.GpuName = check.GpuName;
    reply.InstalledVersion = check.InstalledVersion;
    reply.LatestVersion = check.LatestVersion;
    reply.UpdateAvailable = NvidiaDriverService::IsUpdateAvailable(check);
    reply.DownloadSize = check.DownloadSize;
    reply.IsNotebook = check.IsNotebook;
    reply.Studio = check.Studio;
    return reply;
  } catch (...) {
    const std::string message = DescribeException(std::current_exception()).Message;
    // Failures are told apart by their message text, so rewording these phrases in the driver
    // service would change what the card shows.
    const bool noGpu = tweaks::text::ContainsIgnoringCase(message, "No NVIDIA GPU");
    const bool unidentified = tweaks::text::ContainsIgnoringCase(message, "Couldn't identify");
    // A branch NVIDIA has nothing for falls back to Game Ready next time.
    if (studio && tweaks::text::ContainsIgnoringCase(message, "Studio")) NvidiaDriverService::SetPreferStudio(false);
    // Starts from a fresh reply, so fields filled before a late failure are not sent along.
    bridge::NvidiaDriverStatusResponse failed;
    failed.Available = reply.Available;
    failed.NeedsManualSelection = unidentified;
    // "No NVIDIA GPU" gives neither an error nor a manual pick, "Couldn't identify" asks for the
    // manual pick alone, and any other failure, such as a network one, carries its message.
    if (!noGpu && !unidentified) failed.Error = message;
    return failed;
  }
}

}  // namespace

void RegisterNvidiaDriverHandlers(ShellBridge& bridge) {
  bridge.RegisterAsync("nvidiaDriverStatus", [&bridge](const Payload& payload, Completion done) {
    // Any payload is taken: members of another kind are ignored.
    std::optional<std::string> gpuName;
    // Three states: an absent or wrongly typed member leaves the choice to the stored preference,
    // while an explicit false asks for the branch that is not Studio.
    std::optional<bool> studio;
    if (payload && payload->is_object()) {
      if (auto it = payload->find("gpuName"); it != payload->end() && it->is_string()) gpuName = it->get<std::string>();
      if (auto it = payload->find("studio"); it != payload->end() && it->is_boolean()) studio = it->get<bool>();
    }
    bridge.BgResp(
        [gpuName = std::move(gpuName), studio] {
          // The preference is read when the job runs, not when the message arrives, so it reflects
          // a lookup that finished in between.
          return Status(gpuName, studio ? *studio : NvidiaDriverService::PreferStudio());
        },
        std::move(done));
  });

  bridge.RegisterAsync("nvidiaDriverGpuList", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          try {
            return bridge::NvidiaDriverGpuListResponse{NvidiaDriverService::GetGpuList()};
          } catch (...) {
            // The page gets an empty list with the reason instead of a failed request.
            return bridge::NvidiaDriverGpuListResponse{{}, DescribeException(std::current_exception()).Message};
          }
        },
        std::move(done));
  });

  bridge.RegisterAsync("nvidiaDriverInstall", [&bridge](const Payload& payload, Completion done) {
    using bridge::NvidiaDriverInstallResponse;
    // Tested before the payload is read, so a switched-off feature gives this answer even for a
    // malformed request.
    if (!DriverFeatureAvailable()) {
      done.Succeed(ShellBridge::Node(NvidiaDriverInstallResponse{false, "Driver updates aren't available yet."}));
      return;
    }
    // A member of the wrong kind (or a payload that is no object) fails the request here.
    const bridge::PayloadReader reader(payload);
    // With an empty object HD audio is kept and all the other components are not.
    const bool keepHdAudio = reader.Bool("keepHdAudio", true);
    const bool keepPhysX = reader.Bool("keepPhysX", false);
    const bool keepNvAppMember = reader.Bool("keepNvApp", false);
    const bool keepShadowPlay = reader.Bool("keepShadowPlay", false);
    const bool useLocalFile = reader.Bool("useLocalFile", false);
    // Only this combined flag travels on: keepNvApp false with keepShadowPlay true gives true, and
    // the service is never told about ShadowPlay itself.
    const bool keepNvApp = keepNvAppMember || keepShadowPlay;  // ShadowPlay runs on the App
    std::optional<std::string> packageFile;
    if (useLocalFile) {
      // Modal, on the UI thread, before anything else happens.
      const auto chosen = platform::ShowOpenFileDialog(
          {"Choose an NVIDIA driver package", {{"NVIDIA driver package (*.exe)", "*.exe"}}, false});
      if (chosen.empty() || chosen.front().empty()) {
        // A closed dialog gets the same reply as a cancelled install: no success, no message, and
        // the last flag set.
        done.Succeed(ShellBridge::Node(NvidiaDriverInstallResponse{false, std::nullopt, false, true}));
        return;
      }
      packageFile = chosen.front();
    }
    const std::string source = packageFile ? "import" : "download";
    // Options are copied because this handler returns before the job runs; the bridge is held by
    // reference.
    ThreadPool::Shared().Submit([&bridge, done, keepHdAudio, keepPhysX, keepNvApp, packageFile, source] {
      const auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
      try {
        const auto result = NvidiaDriverService::DownloadAndInstall(
            keepHdAudio, keepPhysX, keepNvApp, packageFile, [&bridge](const std::string& phase, int percent) {
              // A progress event that cannot be sent must not throw into the running install and
              // abort it.
              try {
                bridge.Send("nvidiaDriverProgress", bridge::NvidiaDriverProgressEvent{phase, percent});
              } catch (...) {
              }
            });
        // Covers an install that ended with a result, good or bad; one that threw is tracked in
        // the handlers below.
        backend::AnalyticsService::Track(result.Success ? "nvidia_driver_installed" : "nvidia_driver_failed",
                                         backend::AnalyticsProperties{{"keepHdAudio", flag(keepHdAudio)},
                                                                      {"keepPhysX", flag(keepPhysX)},
                                                                      {"keepNvApp", flag(keepNvApp)},
                                                                      {"source", source}});
        done.Succeed(ShellBridge::Node(
            NvidiaDriverInstallResponse{result.Success, result.Message, result.RebootRequired, false}));
      } catch (const OperationCanceledError&) {
        // Needs its own handler ahead of the catch-all, which would otherwise show a cancel as a
        // failure.
        backend::AnalyticsService::Track("nvidia_driver_cancelled", backend::AnalyticsProperties{{"source", source}});
        done.Succeed(ShellBridge::Node(NvidiaDriverInstallResponse{false, std::nullopt, false, true}));
      } catch (...) {
        // Time-outs of the network included: the user sees why, not a silent cancel.
        const auto info = DescribeException(std::current_exception());
        // Analytics gets only the exception's type name; the full message goes to the page alone.
        backend::AnalyticsService::Track("nvidia_driver_failed", backend::AnalyticsProperties{{"error", info.TypeName}});
        done.Succeed(ShellBridge::Node(NvidiaDriverInstallResponse{false, info.Message, false, false}));
      }
    });
  });

  bridge.Register("nvidiaDriverCancel", [](const Payload&) {
    // This reply only acknowledges the cancel; the install request is still answered by its own
    // pool job.
    NvidiaDriverService::CancelInstall();
    return ShellBridge::Node(bridge::OkResponse{true});
  });
}

}  // namespace vexil::shell
