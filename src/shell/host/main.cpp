// tarvo-vexil: the program's entry point.
#include "shell/host/program.h"

int main(int argc, char** argv) { return vexil::shell::Program::Main(argc, argv); }
