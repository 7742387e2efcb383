#pragma once
// Every message handler of the page beyond the window's own: one registration call per area,
// each defined in that area's handlers file.

#include "shell/shell_bridge.h"
#include "shell/tweak_handlers.h"

namespace vexil::shell {

// What the tweak handlers use of this program's features: the Radeon frames choice, the
// download service's companion files and programs, and the engine's services.
[[nodiscard]] TweakFeatureServices ProgramTweakServices();

// Registers the handlers of every feature area on the bridge.
void RegisterMessageHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
