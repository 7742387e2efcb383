#pragma once
// The page's self-update messages ("checkForUpdate", "installUpdate",
// "applyUpdateAndRestart") and the forwarding of the download's progress and state to the
// page as "updateProgress" and "updateState".

#include "shell/shell_bridge.h"

namespace vexil::shell {

// Registers the three messages and makes this bridge the receiver of the update events
// (the update service is subscribed once per process; the newest bridge receives them).
void RegisterUpdateHandlers(ShellBridge& bridge);

// Tests: no bridge receives the update events any more.
void ForgetUpdateEventsForTests();

}  // namespace vexil::shell
