#pragma once
// The NVIDIA driver card's messages at the bridge: its status, the GPU list for a manual pick, the
// clean install with its "nvidiaDriverProgress" events, and the cancel of a running install.

#include "shell/shell_bridge.h"

namespace vexil::shell {

// Registers the NVIDIA driver card's messages. Lookups and installs run on the pool; the
// install's file dialog is shown on the UI thread first. The bridge must outlive the
// installs it starts.
void RegisterNvidiaDriverHandlers(ShellBridge& bridge);

}  // namespace vexil::shell
