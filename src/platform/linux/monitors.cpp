// Monitors through GDK. GDK works in logical pixels; a monitor's scale factor turns them
// into the physical pixels of the interface. The effective scale also counts the text
// resolution the desktop asks for (96 DPI is 1.0), as a monitor's DPI setting would.
#include "platform/monitors.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace vexil::platform {
namespace {

GdkDisplay* Display() noexcept { return gdk_display_get_default(); }

// Only a handle that names a monitor connected now is used; a stale one is refused.
GdkMonitor* Find(MonitorHandle handle) noexcept {
  GdkDisplay* display = Display();
  if (!display || handle == 0) return nullptr;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (reinterpret_cast<MonitorHandle>(m) == handle) return m;
  }
  return nullptr;
}

}  // namespace

MonitorHandle PrimaryMonitor() noexcept {
  GdkDisplay* display = Display();
  if (!display) return 0;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return reinterpret_cast<MonitorHandle>(m);
}

MonitorHandle MonitorFromPoint(std::int32_t x, std::int32_t y) noexcept {
  GdkDisplay* display = Display();
  if (!display) return 0;
  GdkMonitor* primary = reinterpret_cast<GdkMonitor*>(PrimaryMonitor());
  const int factor = primary ? std::max(1, gdk_monitor_get_scale_factor(primary)) : 1;
  return reinterpret_cast<MonitorHandle>(gdk_display_get_monitor_at_point(display, x / factor, y / factor));
}

std::optional<MonitorRect> GetMonitorWorkArea(MonitorHandle handle) noexcept {
  GdkMonitor* m = Find(handle);
  if (!m) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(m, &area);
  const int factor = std::max(1, gdk_monitor_get_scale_factor(m));
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return MonitorRect{area.x * factor, area.y * factor, area.width * factor, area.height * factor};
}

std::optional<double> GetMonitorScale(MonitorHandle handle) noexcept {
  GdkMonitor* m = Find(handle);
  if (!m) return std::nullopt;
  double scale = std::max(1, gdk_monitor_get_scale_factor(m));
  const double dpi = gdk_screen_get_resolution(gdk_display_get_default_screen(gdk_monitor_get_display(m)));
  if (dpi > 0) scale *= dpi / 96.0;
  return scale;
}

}  // namespace vexil::platform
