/*
 * Opens the subkeys of the display-adapter class key in turn and searches their DriverDesc text
 * for two makers' names, gathering the hits in one GpuPresence. An inner try keeps a bad adapter
 * from ending the scan, and an outer one turns a failure to list the subkeys into an empty answer.
 */
#include "features/gpu_presence_service.h"

#include <string>

#include "platform/registry.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/safe_registry.h"

namespace vexil::features {

namespace reg = platform::registry;

GpuPresence GpuPresenceService::Detect() noexcept {
  try {
    auto classKey = tweaks::SafeRegistry::OpenRead("HKLM", kDisplayClassKey);
    if (!classKey) return {};
    auto names = classKey->SubKeyNames();
    if (!names.ok()) return {};
    GpuPresence found;
    for (const auto& name : names.value()) {
      try {
        auto adapter = tweaks::SafeRegistry::OpenRead("HKLM", std::string(kDisplayClassKey) + "\\" + name);
        if (!adapter) continue;
        auto desc = adapter->GetValue("DriverDesc");
        if (!desc.ok()) continue;
        const auto& v = desc.value();
        if (v.Kind != reg::ValueKind::String && v.Kind != reg::ValueKind::ExpandString) continue;
        if (tweaks::text::ContainsIgnoringCase(v.Text, "NVIDIA")) found.Nvidia = true;
        if (tweaks::text::ContainsIgnoringCase(v.Text, "Radeon")) found.Radeon = true;
        // The flags only go from false to true, so the scan can end once both are set.
        if (found.Nvidia && found.Radeon) break;
      } catch (...) {
        // one adapter that cannot be read does not hide the others
      }
    }
    return found;
  } catch (...) {
    return {};
  }
}

}  // namespace vexil::features
