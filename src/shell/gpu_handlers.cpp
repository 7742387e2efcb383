#include "shell/gpu_handlers.h"

#include "features/radeon_gpu_service.h"
#include "shell/tweak_handlers.h"

namespace vexil::shell {

void ConnectGpuServices() {
  TweakFeatureServices services;
  services.GetPreRenderedFrames = [] { return features::RadeonGpuService::GetPreRenderedFrames(); };
  services.SetPreRenderedFrames = [](const std::optional<std::string>& value) {
    features::RadeonGpuService::SetPreRenderedFrames(value);
  };
  SetTweakFeatureServices(std::move(services));
}

}  // namespace vexil::shell
