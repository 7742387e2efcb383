#pragma once
// The program's one window: frameless, created off-screen and without a task bar entry,
// showing the inline document; revealed with a short slide when the page asks (or after a
// safety delay), fitted to its monitor, and driven by the page's window messages.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/monitors.h"
#include "platform/window_kit.h"
#include "shell/monitor_fitting.h"
#include "shell/shell_bridge.h"

namespace vexil::shell {

// Runs the window on this thread until it closes. Returns the process exit code: 0 after a
// normal close, 1 when the window could not be shown (the reason goes to standard error).
// `registerHandlers` adds the other message handlers to the bridge before the window exists.
int RunWindow(const std::function<void(ShellBridge&)>& registerHandlers = {});

namespace shell_window {

inline constexpr int kRevealDelayMs = 5000;
inline constexpr int kSlideDistance = 28;
inline constexpr int kSlideMs = 500;

// The slide's vertical position `elapsedMs` into the reveal: eased out (cubic) from
// targetY + 28 to targetY over 500 ms, rounded half to even.
[[nodiscard]] std::int32_t SlideY(std::int32_t targetY, double elapsedMs) noexcept;

// How the window is made: the platform's window kit, or a stand-in in tests.
struct WindowKitEntry {
  std::function<bool(std::string& error)> Initialize;
  std::function<std::unique_ptr<platform::KitWindow>(const platform::KitWindowOptions&, platform::KitWindow::Events,
                                                     std::string& error)>
      Create;
};

// RunWindow over the given kit.
int RunWindowWith(const WindowKitEntry& kit, const std::function<void(ShellBridge&)>& registerHandlers = {});

// A test-only hook: when VEXIL_TEST_PAGE_SCRIPT holds a script and a machine root of its
// own is set (VEXIL_MACHINE_ROOT), the script runs in the page once the window has been
// revealed, and the window traces its steps and the page's messages on standard error
// ("vexil-test: ..."). Tests use it to send the page's "exit" message; a normal run never
// sets it, and only a build made with the test option (VEXIL_TEST_HOOKS) reads it.
[[nodiscard]] std::string TestPageScript();

// The reveal's safety delay: kRevealDelayMs, or, with the test hook on, the whole number of
// milliseconds in VEXIL_TEST_REVEAL_DELAY_MS (1 to 600000), so that an end-to-end run on a
// slow machine waits for the page's own "revealWindow" instead of racing the timer.
[[nodiscard]] int RevealDelayMs();

// How long the reveal waits for the page's picture before it shows the window without it:
// kRevealPaintLimitMs, or, with the test hook on, no limit (0): a test run shows the window
// only with the page painted in it, however long a busy machine takes for the picture.
inline constexpr int kRevealPaintLimitMs = 5000;
[[nodiscard]] int RevealPaintLimitMs();

}  // namespace shell_window
}  // namespace vexil::shell
