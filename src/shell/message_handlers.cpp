/*
 * Connects the page's message bridge to the feature areas. Each area's own function registers its
 * handlers on the one ShellBridge passed in. The tweak area also receives a set of callables built
 * here, so its handlers can reach the graphics, download and engine features through that set.
 */
#include "shell/message_handlers.h"

#include "features/downloads/download_service.h"
#include "features/engine_services.h"
#include "features/gpu/radeon_gpu_service.h"
#include "shell/account_handlers.h"
#include "shell/analytics_handlers.h"
#include "shell/gpu_handlers.h"
#include "shell/home_handlers.h"
#include "shell/notification_handlers.h"
#include "shell/profile_handlers.h"
#include "shell/program_handlers.h"
#include "shell/system_feature_handlers.h"
#include "shell/tweak_handlers.h"
#include "shell/update_handlers.h"

namespace vexil::shell {

// The lambdas capture nothing and forward at the moment they are called, while Engine is obtained
// once, as the set is built.
TweakFeatureServices ProgramTweakServices() {
  TweakFeatureServices services;
  services.GetPreRenderedFrames = [] { return features::RadeonGpuService::GetPreRenderedFrames(); };
  // The choice is passed on as it came, an empty optional included; what that means is left to the
  // service.
  services.SetPreRenderedFrames = [](const std::optional<std::string>& value) {
    features::RadeonGpuService::SetPreRenderedFrames(value);
  };
  services.EnsureCompanionFile = [](const std::string& url, const std::string& fileName) {
    return features::DownloadService::EnsureCompanionFile(url, fileName);
  };
  services.StartProgram = [](const features::ProgramDefinition& program, const std::string& arguments) {
    StartCatalogProgram(program, arguments);
  };
  services.Engine = features::EngineServices();
  return services;
}

void RegisterMessageHandlers(ShellBridge& bridge) {
  // One line per area, in the order of the message table.
  RegisterAccountHandlers(bridge);
  RegisterHomeHandlers(bridge);
  RegisterProfileHandlers(bridge);
  RegisterNotificationHandlers(bridge);
  RegisterUpdateHandlers(bridge);
  RegisterAnalyticsHandlers(bridge);
  RegisterTweakHandlers(bridge, ProgramTweakServices());
  RegisterSystemFeatureHandlers(bridge);
  RegisterProgramHandlers(bridge);
  RegisterNvidiaDriverHandlers(bridge);
}

}  // namespace vexil::shell
