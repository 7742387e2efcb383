#pragma once
// The one size rule of the window: fitted to the work area of a monitor, with a 3:2 shape,
// limits that grow with the monitor's scale, and never larger than the work area.

#include <cstdint>
#include <string>

#include "platform/monitors.h"

namespace vexil::shell {

struct MonitorMetrics {
  double Scale = 1.0;  // effective DPI / 96
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Width = 1920;
  std::int32_t Height = 1080;

  bool operator==(const MonitorMetrics&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct WindowBounds {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;

  bool operator==(const WindowBounds&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct WindowSize {
  std::int32_t Width = 0;
  std::int32_t Height = 0;

  bool operator==(const WindowSize&) const = default;
};

// The monitor's work area and scale; 0 means the primary monitor. A failed query gives a
// 1920 x 1080 work area at (0, 0), and a failed or zero scale gives 1.0.
[[nodiscard]] MonitorMetrics GetMonitorMetrics(platform::MonitorHandle monitor) noexcept;

// The fitted size, centred in the work area.
[[nodiscard]] WindowBounds ComputeWindowBounds(const MonitorMetrics& metrics) noexcept;
[[nodiscard]] WindowBounds ComputeWindowBounds(platform::MonitorHandle monitor) noexcept;

// The smallest size the user may give the window: 800 x 600 scaled, but never more than the
// work area, so that a window on a small screen can still fit it.
[[nodiscard]] WindowSize MinimumTrackingSize(const MonitorMetrics& metrics) noexcept;

}  // namespace vexil::shell
