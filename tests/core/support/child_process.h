#pragma once
// Runs one scenario of this test program in a child process (a disabled test named
// DISABLED_Child.<scenario>), with its own machine root, no display, and its output kept.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexil::testing {

struct ChildResult {
  int ExitCode = -1;  // -1: killed by a signal or never ended
  std::string Stdout;
  std::string Stderr;
};

// Starts the scenario without waiting; Wait collects it.
class ChildProcess {
public:
  ChildProcess(const std::string& scenario, const std::filesystem::path& machineRoot, const std::string& argument = "");
  ~ChildProcess();
  ChildResult Wait();

private:
  int pid_ = -1;
  std::filesystem::path out_, err_;
  std::shared_ptr<void> process_;  // the started program, where the platform layer starts it
};

inline ChildResult RunChild(const std::string& scenario, const std::filesystem::path& machineRoot,
                            const std::string& argument = "") {
  return ChildProcess(scenario, machineRoot, argument).Wait();
}

// The argument the parent gave to this child scenario.
std::string ChildArgument();

}  // namespace vexil::testing
