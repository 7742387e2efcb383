// tarvo-vexil: the program's entry point.
#include "shell/program.h"

int main(int argc, char** argv) { return vexil::shell::Program::Main(argc, argv); }
