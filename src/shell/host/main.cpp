// tarvo-vexil: the program's entry point.
#include <iostream>

#include "shell/host/shell_bridge.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  using namespace vexil::shell;
  // The window host is not built yet: the bridge answers one message to show it works.
  WindowReady::Set();
  std::string reply;
  ShellBridge bridge({[&](const std::string& text) { reply = text; }, nullptr});
  const std::string request = R"({"type":"getSession","requestId":"self-check"})";
  bridge.OnWebMessageReceived(request);
  std::cout << "Tarvo Vexil " << "0.1.0" << ": the window host is not part of this build yet.\n"
            << "Bridge self-check, page -> host: " << request << "\n"
            << "                   host -> page: " << reply << "\n";
  return 0;
}
