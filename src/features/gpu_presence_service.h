#pragma once
// Which makers' display adapters the machine has, from the driver descriptions under the
// display-adapter class key of the registry. Stateless: every call walks the key afresh.

#include <string_view>

namespace vexil::features {

struct GpuPresence {
  bool Nvidia = false;
  bool Radeon = false;

  bool operator==(const GpuPresence&) const = default;
};

class GpuPresenceService {
public:
  static constexpr std::string_view kDisplayClassKey =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

  // NVIDIA when an adapter's "DriverDesc" contains "NVIDIA", Radeon when one contains
  // "Radeon", both ignoring case. An adapter key that cannot be opened is passed over; any
  // other failure reports neither. Never throws.
  [[nodiscard]] static GpuPresence Detect() noexcept;
};

}  // namespace vexil::features
