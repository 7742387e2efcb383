#pragma once
// The engine that evaluates state checks and runs action lists.

#include <string_view>

#include "platform/registry.h"

namespace vexil::tweaks {

class TweakExecutor {
public:
  // The root key of "HKLM", "HKCU" or "HKCR" (exact, upper case); any other text throws
  // ArgumentError "Unknown registry hive: " followed by the text.
  [[nodiscard]] static platform::registry::RegistryKey GetHive(std::string_view hive);
};

}  // namespace vexil::tweaks
