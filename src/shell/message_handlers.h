#pragma once
// Every message handler of the page beyond the window's own: one registration call per area,
// each defined in that area's handlers file.

#include "shell/shell_bridge.h"

namespace vexil::shell {

// Registers the handlers of every feature area on the bridge.
void RegisterMessageHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
