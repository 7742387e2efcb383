#pragma once
// The GPU features at the bridge: the Radeon frames choice handed to the tweak handlers,
// and the NVIDIA driver card's messages ("nvidiaDriverStatus", "nvidiaDriverGpuList").

#include "shell/shell_bridge.h"

namespace vexil::shell {

// Gives the tweak handlers the Radeon frames choice (tweak_handlers.h). Called once at
// start-up.
void ConnectGpuServices();

// Registers the NVIDIA driver card's messages. The lookups run on the pool.
void RegisterNvidiaDriverHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
