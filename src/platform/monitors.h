#pragma once
// Monitors: their work areas (the part the task bar and panels leave free) and their scale.
// Every size and position is in physical pixels. A handle stays valid while the monitor is
// connected; 0 means none. Without a display every query fails.

#include <cstdint>
#include <optional>

namespace vexil::platform {

using MonitorHandle = std::uintptr_t;

struct MonitorRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

// The primary monitor (the first one when none is marked primary), or 0 without a display.
[[nodiscard]] MonitorHandle PrimaryMonitor() noexcept;

// The monitor that holds the point, else the nearest one; 0 without a display.
[[nodiscard]] MonitorHandle MonitorFromPoint(std::int32_t x, std::int32_t y) noexcept;

// The monitor's work area; none when the handle names no connected monitor.
[[nodiscard]] std::optional<MonitorRect> GetMonitorWorkArea(MonitorHandle monitor) noexcept;

// The monitor's effective scale (1.0 at 96 DPI); none when the query fails.
[[nodiscard]] std::optional<double> GetMonitorScale(MonitorHandle monitor) noexcept;

}  // namespace vexil::platform
