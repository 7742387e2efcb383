#pragma once
// Service start types, kept in the registry value "Start" of each service key under
// HKLM\SYSTEM\CurrentControlSet\Services; a change takes effect at the next start of the
// system. No operation throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::tweaks {

enum class ServiceStartupType : std::int32_t {
  Boot = 0,
  System = 1,
  Automatic = 2,
  Manual = 3,
  Disabled = 4,
};

[[nodiscard]] std::string_view StartupTypeName(ServiceStartupType type) noexcept;

class WindowsServiceHelper {
public:
  using ServiceStartupType = tweaks::ServiceStartupType;

  inline static constexpr std::string_view kServicesPath = "SYSTEM\\CurrentControlSet\\Services";

  // The start type of a number 0 to 4, or none.
  [[nodiscard]] static std::optional<ServiceStartupType> FromNumber(std::int64_t number) noexcept;

  // Why a service name cannot be used, or none when it can. A name must be non-empty and
  // hold no path separator or control character, so that it names exactly one service key.
  [[nodiscard]] static std::optional<std::string> CheckServiceName(std::string_view name);
  // Whether CheckServiceName accepts the name; never throws.
  [[nodiscard]] static bool IsValidServiceName(std::string_view name) noexcept;

  // The start type, or none when the name is refused, the key or value is missing, the value
  // is not a 32-bit number, lies outside 0 to 4, or on any error.
  [[nodiscard]] static std::optional<ServiceStartupType> GetServiceStartupType(std::string_view name) noexcept;

  // True when the service key opens.
  [[nodiscard]] static bool ServiceExists(std::string_view name) noexcept;
  // True only when the machine has no such service key: a key that refuses the ordinary open
  // exists (its start type is written through the privileged path), and an error proves
  // nothing either way.
  [[nodiscard]] static bool ServiceIsMissing(std::string_view name) noexcept;

  // True when every named service has a known start type equal to Disabled (an empty list
  // included); false at the first that has not.
  [[nodiscard]] static bool AreServicesDisabled(const std::vector<std::string>& names) noexcept;

  // Writes "Start"; true on success. False for a refused name, a type outside 0 to 4, a
  // missing service key (which is never created) or a failed write.
  [[nodiscard]] static bool SetServiceStartupType(std::string_view name, ServiceStartupType type) noexcept;

  // SetServiceStartupType for every entry in order; the individual results are not reported.
  static void ApplyServiceStates(const std::vector<std::pair<std::string, ServiceStartupType>>& states) noexcept;
};

// The capture-and-restore rule for switching a service to `target`:
// - to Disabled: a service found at Automatic or Manual has that type captured first (an
//   existing capture is kept); when no capture can be recorded the service is left as it is,
//   so the user's setting is never lost. Then Disabled is written.
// - to any other type: the captured type, when there is one, is written instead of the
//   target; the capture is cleared only once that write succeeded.
// True when the start type was written.
[[nodiscard]] bool ApplyServiceStartRule(std::string_view name, ServiceStartupType target) noexcept;

}  // namespace vexil::tweaks
