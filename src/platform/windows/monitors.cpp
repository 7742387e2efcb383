/*
 * Finds monitors by point and reports their work area and scale, passing the system's monitor
 * handles through as MonitorHandle values and giving no value for a null handle or a failed query.
 */
#include "platform/monitors.h"
#include "platform/windows/win32.h"

#include <shellscalingapi.h>

namespace vexil::platform {

MonitorHandle PrimaryMonitor() noexcept {
  return reinterpret_cast<MonitorHandle>(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

MonitorHandle MonitorFromPoint(std::int32_t x, std::int32_t y) noexcept {
  return reinterpret_cast<MonitorHandle>(::MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST));
}

std::optional<MonitorRect> GetMonitorWorkArea(MonitorHandle monitor) noexcept {
  if (!monitor) return std::nullopt;
  MONITORINFO info{};
  // The system call needs the structure's size set beforehand and fails without it.
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor), &info)) return std::nullopt;
  const RECT& r = info.rcWork;
  // Edges become origin and size: a monitor left of the primary with edges -1920 and 0 gives x
  // -1920 and width 1920.
  return MonitorRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

std::optional<double> GetMonitorScale(MonitorHandle monitor) noexcept {
  if (!monitor) return std::nullopt;
  // Each monitor's own effective DPI: the device context's LOGPIXELSX is the system's one,
  // the same for every monitor.
  UINT dpiX = 0, dpiY = 0;
  if (FAILED(::GetDpiForMonitor(reinterpret_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) || dpiX == 0)
    return std::nullopt;
  // 96 DPI is a scale of 1, so 144 DPI gives 1.5.
  return dpiX / 96.0;
}

}  // namespace vexil::platform
