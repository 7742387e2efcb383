/*
 * Checks the geometry rules of the shell window as plain arithmetic, with no window made.
 * Hand-written monitor metrics (scale, then the work area's left, top, width and height) go in,
 * and exact pixel bounds, minimum sizes and slide positions come out. The failed monitor query
 * leads back into the same calculation through its default work area.
 */
#include <gtest/gtest.h>

#include "shell/monitor_fitting.h"
#include "shell/shell_window.h"

namespace {

using vexil::shell::ComputeWindowBounds;
using vexil::shell::MinimumTrackingSize;
using vexil::shell::MonitorMetrics;
using vexil::shell::WindowBounds;
using vexil::shell::WindowSize;

struct FitCase {
  const char* Name;
  MonitorMetrics Monitor;
  WindowBounds Expected;
};

TEST(MonitorFitting, BoundsFollowTheSizeRule) {
  // The window is centred in the work area, with an odd pixel rounded down: in the first case
  // (1920 - 1372) / 2 = 274 and (1040 - 915) / 2 = 62. The work area's own origin is added, so the
  // last case gives -1920 + 268 = -1652 and 32 + 63 = 95.
  const FitCase cases[] = {
      {"1080p with a 40 px task bar", {1.0, 0, 0, 1920, 1040}, {274, 62, 1372, 915}},
      {"4K at 150 % stops at the scaled limits", {1.5, 0, 0, 3840, 2088}, {720, 244, 2400, 1599}},
      {"1366 x 768 laptop: the minimum width wins", {1.0, 0, 0, 1366, 728}, {203, 44, 960, 640}},
      {"1440p: both maxima", {1.0, 0, 0, 2560, 1392}, {480, 163, 1600, 1066}},
      {"small screen at 125 %: never taller than the work area", {1.25, 0, 0, 1280, 680}, {77, 0, 1125, 680}},
      {"portrait: narrow work area caps the width", {1.0, 0, 0, 1080, 1880}, {43, 609, 993, 662}},
      {"tiny work area: clamped to it entirely", {2.0, 0, 0, 1024, 600}, {0, 0, 1024, 600}},
      {"second monitor to the left and below a top panel", {1.0, -1920, 32, 1920, 1048}, {-1652, 95, 1383, 922}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeWindowBounds(c.Monitor), c.Expected) << c.Name << ": " << c.Monitor.ToString();
  }
}

TEST(MonitorFitting, MinimumSizeScalesButStaysInsideTheWorkArea) {
  EXPECT_EQ(MinimumTrackingSize({1.0, 0, 0, 1920, 1040}), (WindowSize{800, 600}));
  EXPECT_EQ(MinimumTrackingSize({1.5, 0, 0, 3840, 2088}), (WindowSize{1200, 900}));
  // 800 x 600 at 125 % is 1000 x 750, taller than a 680 px work area: the window must still
  // fit there, so the minimum gives way to the work area.
  EXPECT_EQ(MinimumTrackingSize({1.25, 0, 0, 1280, 680}), (WindowSize{1000, 680}));
  const WindowBounds fitted = ComputeWindowBounds(MonitorMetrics{1.25, 0, 0, 1280, 680});
  const WindowSize minimum = MinimumTrackingSize({1.25, 0, 0, 1280, 680});
  // A minimum larger than the fitted size would contradict the bounds the window starts with; here
  // 1000 <= 1125 and 680 <= 680.
  EXPECT_LE(minimum.Width, fitted.Width);
  EXPECT_LE(minimum.Height, fitted.Height);
}

TEST(MonitorFitting, FailedMonitorQueryGivesTheDefaultWorkArea) {
  // No display in the unit tests: every query fails.
  const MonitorMetrics metrics = vexil::shell::GetMonitorMetrics(12345);
  EXPECT_EQ(metrics, (MonitorMetrics{1.0, 0, 0, 1920, 1080}));
  EXPECT_EQ(ComputeWindowBounds(metrics), (WindowBounds{247, 65, 1425, 950}));
}

TEST(RevealSlide, EasesUpTwentyEightPixelsInHalfASecond) {
  using vexil::shell::shell_window::SlideY;
  EXPECT_EQ(SlideY(62, 0), 90);
  EXPECT_EQ(SlideY(62, -5), 90);
  EXPECT_EQ(SlideY(62, 250), 66);  // 0.875 of the way: 65.5, and halves go to the even neighbour
  EXPECT_EQ(SlideY(62, 500), 62);
  EXPECT_EQ(SlideY(62, 900), 62);
  std::int32_t last = SlideY(62, 0);
  for (int ms = 4; ms <= 500; ms += 4) {
    const std::int32_t y = SlideY(62, ms);
    // Equal neighbours are allowed: 28 whole pixels spread over 125 steps must repeat values.
    EXPECT_LE(y, last) << ms;
    last = y;
  }
}

}  // namespace
