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

  // The machine's first start: while the class key does not exist, writes one adapter
  // subkey ("0000", "0001", ...) per display controller that WMI reports, with its name as
  // "DriverDesc" and its device id as "MatchingDeviceId", as Windows' setup would. An
  // existing class key is left alone. False when the key could not be written. Never throws.
  static bool SeedDisplayAdapters() noexcept;
};

}  // namespace vexil::features
