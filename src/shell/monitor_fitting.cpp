/*
 * Turns a monitor's work area and scale into a window rectangle and a smallest allowed size. A
 * handle is first resolved to metrics, with defaults where a query fails. The sizing is then plain
 * arithmetic on those metrics and asks the platform nothing.
 */
#include "shell/monitor_fitting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vexil::shell {
namespace {

// Every conversion from double to integer truncates toward zero.
std::int32_t Trunc(double v) noexcept { return static_cast<std::int32_t>(std::trunc(v)); }

}  // namespace

std::string MonitorMetrics::ToString() const {
  char text[96];
  std::snprintf(text, sizeof text, "work area %dx%d at (%d, %d), scale %g", Width, Height, Left, Top, Scale);
  return text;
}

std::string WindowBounds::ToString() const {
  char text[64];
  std::snprintf(text, sizeof text, "%dx%d at (%d, %d)", Width, Height, X, Y);
  return text;
}

MonitorMetrics GetMonitorMetrics(platform::MonitorHandle monitor) noexcept {
  if (monitor == 0) monitor = platform::PrimaryMonitor();
  MonitorMetrics metrics;
  if (auto area = platform::GetMonitorWorkArea(monitor)) {
    metrics.Left = area->Left;
    metrics.Top = area->Top;
    metrics.Width = area->Width;
    metrics.Height = area->Height;
  }
  // Queried apart from the area, so either one can fail and keep its default while the other is
  // used.
  if (auto scale = platform::GetMonitorScale(monitor); scale && *scale > 0) metrics.Scale = *scale;
  return metrics;
}

// On 1920 x 1080 at scale 1 the height becomes 950 and the width 1425, below the 92% limit of
// 1766.4; no clamp applies and the window lands at (247, 65).
WindowBounds ComputeWindowBounds(const MonitorMetrics& m) noexcept {
  std::int32_t h = Trunc(m.Height * 0.88);
  std::int32_t w = Trunc(h * 1.5);
  if (w > m.Width * 0.92) {
    w = Trunc(m.Width * 0.92);
    h = Trunc(w / 1.5);
  }
  // Clamped independently: the 3:2 shape may be lost at the limits.
  w = std::clamp(w, Trunc(m.Scale * 900), std::max(Trunc(m.Scale * 900), Trunc(m.Scale * 1600)));
  h = std::clamp(h, Trunc(m.Scale * 600), std::max(Trunc(m.Scale * 600), Trunc(m.Scale * 1066)));
  // The work area has the last word: at scale 2 on 1920 x 1080 the clamps give 1800 x 1200, cut
  // here to 1800 x 1080.
  w = std::min(w, m.Width);
  h = std::min(h, m.Height);
  return {m.Left + (m.Width - w) / 2, m.Top + (m.Height - h) / 2, w, h};
}

WindowBounds ComputeWindowBounds(platform::MonitorHandle monitor) noexcept {
  return ComputeWindowBounds(GetMonitorMetrics(monitor));
}

// The floor of 1 keeps both sides positive even for an empty work area.
WindowSize MinimumTrackingSize(const MonitorMetrics& m) noexcept {
  return {std::max(1, std::min(Trunc(m.Scale * 800), m.Width)), std::max(1, std::min(Trunc(m.Scale * 600), m.Height))};
}

}  // namespace vexil::shell
