#include "shell/message_handlers.h"

namespace vexil::shell {

void RegisterMessageHandlers(ShellBridge& bridge) {
  // One line per area, in the order of the message table.
  (void)bridge;
}

}  // namespace vexil::shell
