#pragma once
// The start types services had before the program disabled them, one 32-bit value per
// service under HKCU\Software\Tarvo\Vexil\ServiceStartCapture. No operation throws.

#include <optional>
#include <string_view>

#include "tweaks/windows_service_helper.h"

namespace vexil::tweaks {

class ServiceStateStorage {
public:
  inline static constexpr std::string_view kCapturePath = "Software\\Tarvo\\Vexil\\ServiceStartCapture";

  // Records `type` unless the service already has a capture (of any kind), which is never
  // overwritten. True when a capture now exists; false for a refused name or on failure.
  [[nodiscard]] static bool CaptureIfAbsent(std::string_view name, ServiceStartupType type) noexcept;

  // The captured start type, or none (no capture, not a 32-bit value, outside 0 to 4, errors).
  [[nodiscard]] static std::optional<ServiceStartupType> TryGetCaptured(std::string_view name) noexcept;

  // Removes the capture. True when none is left (a missing key or value included).
  [[nodiscard]] static bool Clear(std::string_view name) noexcept;
};

}  // namespace vexil::tweaks
