#pragma once
// The file this program runs from, read as the system started it.
//
// The program is a folder a user copies anywhere, which the user's unelevated processes can
// write: once it runs, another file may stand at its path (the running one renamed away and
// another put in its place). What the elevated program copies of itself must be the file it
// runs from, never whatever stands at its path now.

#include <optional>
#include <string>

namespace vexil::platform {

// The content of the file this process runs from. Where tests stand another program in
// (process::SetExecutablePathForTesting), that file's. None when it cannot be read, or when
// the file at the program's path is no longer the one running (on Windows the file is held
// against change while it is read and checked to be the running image's). Never throws.
[[nodiscard]] std::optional<std::string> ReadRunningProgram() noexcept;

}  // namespace vexil::platform
