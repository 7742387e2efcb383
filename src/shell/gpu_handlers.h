#pragma once
// The GPU features at the bridge: the Radeon frames choice handed to the tweak handlers,
// and the NVIDIA driver card's messages: its status, the GPU list for a manual pick, the
// clean install with its "nvidiaDriverProgress" events, and the cancel of a running install.

#include "shell/shell_bridge.h"

namespace vexil::shell {

// Gives the tweak handlers the Radeon frames choice (tweak_handlers.h). Called once at
// start-up.
void ConnectGpuServices();

// Registers the NVIDIA driver card's messages. Lookups and installs run on the pool; the
// install's file dialog is shown on the UI thread first. The bridge must outlive the
// installs it starts.
void RegisterNvidiaDriverHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
