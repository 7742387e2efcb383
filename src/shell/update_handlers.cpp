/*
 * Links the page and the shared update service in both directions. Requests are answered from the
 * service's results, while its progress and state callbacks go through Forward to the bridge held
 * in g_bridge. Events that arrive while that pointer is null are dropped.
 */
#include "shell/update_handlers.h"

#include <mutex>

#include "backend/update_service.h"
#include "bridge/transport_records.h"
#include "bridge/update_records.h"
#include "core/crash_log.h"

namespace vexil::shell {
namespace {

using backend::UpdateService;

// Held during Send too, not only while the pointer changes: once ForgetUpdateEventsForTests has
// returned, no Forward is still using the old bridge.
std::mutex g_m;
ShellBridge* g_bridge = nullptr;

template <class Event>
void Forward(std::string_view type, const Event& event) {
  std::lock_guard lock(g_m);
  if (g_bridge) g_bridge->Send(type, event);
}

}  // namespace

void RegisterUpdateHandlers(ShellBridge& bridge) {
  static std::once_flag subscribed;
  // The callbacks capture no bridge but look it up in Forward, so this one subscription goes on
  // serving after a later call puts another bridge in place.
  std::call_once(subscribed, [] {
    auto& service = UpdateService::Shared();
    service.OnProgressChanged([](int percent) { Forward("updateProgress", bridge::UpdateProgressEvent{percent}); });
    service.OnStateChanged([](backend::DownloadState state) {
      Forward("updateState", bridge::UpdateStateEvent{std::string(backend::NameOf(state))});
    });
  });
  {
    std::lock_guard lock(g_m);
    g_bridge = &bridge;
  }

  bridge.RegisterAsync("checkForUpdate", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          auto& service = UpdateService::Shared();
          // Check must come first, since the latest version and the forced flag in the reply are
          // read from the service after it.
          const auto result = service.Check();
          return bridge::CheckForUpdateResponse{std::string(backend::NameOf(result)), std::string(kAppVersion),
                                                service.LatestVersion(), service.IsForced()};
        },
        std::move(done));
  });
  bridge.RegisterAsync("installUpdate", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] { return bridge::InstallUpdateResponse{std::string(backend::NameOf(UpdateService::Shared().Download()))}; },
        std::move(done));
  });
  bridge.Register("applyUpdateAndRestart", [](const Payload&) {
    // Returns only when nothing was applied; a refusal says why.
    auto refused = UpdateService::Shared().ApplyAndRestart();
    return ShellBridge::Node(bridge::OkResponse{false, std::move(refused)});
  });
}

void ForgetUpdateEventsForTests() {
  std::lock_guard lock(g_m);
  g_bridge = nullptr;
}

}  // namespace vexil::shell
