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
// shell), as the desktop user with a clean start: when the program runs with raised rights
// the opener runs as the user on whose behalf it does (and nothing opens when there is
// none), its standard three descriptors are the null device and it gets no other, and its
// environment holds only the user's HOME, USER and LOGNAME, PATH, LANG and the display and
// session-bus variables. Does not wait for the opened program: an opener that exits at once
// (within about two seconds) with a non-zero status found nothing to open the target with,
// which is a failure; one still running by then counts as started.
[[nodiscard]] ShellExecuteResult ShellExecuteOpen(std::string_view target) noexcept;

// Starts a program file the way the shell opens one ("open" verb, this process's rights): a
// Windows executable through the machine's handler, a native one itself (platform/process.h
// ShellExecute), in `workingDirectory`, with `arguments` as one command-line text (split by
// process::SplitCommandLine; empty: no arguments). Does not wait for the program and keeps
// no handle to it.
[[nodiscard]] ShellExecuteResult ShellExecuteProgram(const std::string& file, std::string_view arguments,
                                                     const std::string& workingDirectory) noexcept;

}  // namespace vexil::platform
