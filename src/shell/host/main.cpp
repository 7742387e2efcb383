// tarvo-vexil: the program's entry point.
#include "shell/host/shell_window.h"

int main() { return vexil::shell::RunWindow(); }
