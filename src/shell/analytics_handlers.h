#pragma once
// The page's own analytics events ("trackEvent").

#include "shell/shell_bridge.h"

namespace vexil::shell {

// Registers "trackEvent": a name (blank: `Ok` false, nothing recorded) and optional
// properties, each turned into text, queued with the analytics outbox.
void RegisterAnalyticsHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
