/*
 * Scans the display-adapter class key for two makers' names, and can fill that key from WMI when
 * it is absent. Both methods meet in the DriverDesc value: seeding writes the text that detection
 * searches, so on a machine without the key seeding has to come first. Failures come back as an
 * empty result or false.
 */
#include "features/gpu/gpu_presence_service.h"

#include <cstdio>
#include <string>

#include "features/machine/wmi_helper.h"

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
        // Only the text kinds are searched; an adapter whose description is a number or binary
        // data is passed over.
        if (v.Kind != reg::ValueKind::String && v.Kind != reg::ValueKind::ExpandString) continue;
        if (tweaks::text::ContainsIgnoringCase(v.Text, "NVIDIA")) found.Nvidia = true;
        if (tweaks::text::ContainsIgnoringCase(v.Text, "Radeon")) found.Radeon = true;
        // With both flags set, no later adapter can change the answer.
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

bool GpuPresenceService::SeedDisplayAdapters() noexcept {
  try {
    // Any key that opens counts as done, even one without adapter subkeys.
    if (reg::OpenKey(reg::Hive::LocalMachine, kDisplayClassKey, reg::KeyAccess::Read).ok()) return true;
    auto classKey = reg::CreateKey(reg::Hive::LocalMachine, kDisplayClassKey, reg::KeyAccess::ReadWrite);
    if (!classKey.ok()) return false;
    int index = 0;
    for (const auto& adapter : WmiHelper::GetAllInstances("Name, PNPDeviceID", "Win32_VideoController")) {
      const auto name = adapter.find("Name");
      // A nameless controller is skipped before index advances, so the names A, empty, B become
      // 0000 and 0001 without a gap.
      if (name == adapter.end() || name->second.empty()) continue;
      char subKey[16];  // room for any int, so the compiler sees no truncation
      std::snprintf(subKey, sizeof subKey, "%04d", index++);
      auto key = classKey.value().CreateSubKey(subKey, reg::KeyAccess::ReadWrite);
      if (!key.ok()) return false;
      if (key.value().SetValue("DriverDesc", reg::RegistryValue::String(name->second)) != reg::RegistryStatus::Ok)
        return false;
      // The device id is optional: Detect reads only DriverDesc, so a failed write here does not
      // fail the seeding.
      if (auto id = adapter.find("PNPDeviceID"); id != adapter.end() && !id->second.empty()) {
        (void)key.value().SetValue("MatchingDeviceId", reg::RegistryValue::String(id->second));
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::features
