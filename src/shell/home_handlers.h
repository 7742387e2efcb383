#pragma once
// The home tab's messages: "getHomeUpdates", "getHomeNews" and "getHomeVideos", each served
// from the home feed (one fetch shared by all three) with the feed's last failure text.

#include "shell/shell_bridge.h"

namespace vexil::shell {

void RegisterHomeHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
