#pragma once
// The GPU features at the bridge: the Radeon frames choice handed to the tweak handlers,
// and the NVIDIA driver card's messages.

#include "shell/shell_bridge.h"

namespace vexil::shell {

// Gives the tweak handlers the Radeon frames choice (tweak_handlers.h). Called once at
// start-up.
void ConnectGpuServices();

}  // namespace vexil::shell
