#pragma once
// The page's system feature cards: network QoS, the Services Manager, per-service start
// types, the BIOS tab, the CPU side-channel mitigations and the cleanup statistics, with the
// cleanup progress lines forwarded as push events.

#include "shell/shell_bridge.h"

namespace vexil::shell {

void RegisterSystemFeatureHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
