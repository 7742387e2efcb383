#pragma once
// The page's window messages: reveal, drag, state, title-bar actions, edge resize, refit,
// opening a web address in the user's browser, and exit.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/external_url.h"
#include "platform/shell_execute.h"
#include "shell/shell_bridge.h"

namespace vexil::shell {

// What the window messages ask of the window host. The real one is ShellWindow's; tests give
// one that records the calls.
class WindowActions {
public:
  virtual ~WindowActions() = default;
  virtual void ShowOnReady() = 0;
  virtual void StartWindowDrag() = 0;
  [[nodiscard]] virtual bool Maximized() = 0;
  virtual void TitleBarAction(const std::string& action) = 0;
  virtual void StartEdgeResize(std::int32_t code) = 0;
  virtual void ResizeForView() = 0;
  virtual void Exit() = 0;
  [[nodiscard]] virtual platform::ShellExecuteResult OpenInBrowser(const std::string& url) = 0;
};

inline constexpr std::string_view kOnlyHttps = "Only https URLs are allowed.";

// Registers the eight window messages on the bridge. `actions` must outlive the bridge.
void RegisterWindowHandlers(ShellBridge& bridge, WindowActions& actions);

}  // namespace vexil::shell
