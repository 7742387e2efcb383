#pragma once
// Shell execute: hands a target (a web address) to the desktop's opener, so the user's
// default program opens it as the desktop user, never with this program's rights.

#include <string>
#include <string_view>

namespace vexil::platform {

struct ShellExecuteResult {
  bool Started = false;
  std::string Error;  // why it could not be started, when Started is false
};

// Starts the desktop opener with the target as its only argument (an argument vector, no
// shell). When the program runs with raised rights on behalf of a user, the opener runs as
// that user. Does not wait for the opened program.
[[nodiscard]] ShellExecuteResult ShellExecuteOpen(std::string_view target) noexcept;

}  // namespace vexil::platform
