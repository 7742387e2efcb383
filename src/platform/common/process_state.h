#pragma once
// What a started program's handle shares with the threads that drain its pipes and record
// its exit. The parts every system keeps are common/process.cpp; starting, ending and
// reaping the program are the system's own.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace vexil::platform::process {

// Shared between the handle and those threads, so a dropped handle never leaves a thread
// with a dangling state. A system that needs more (handles) derives from it.
struct Process::State {
  int pid = -1;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool exited = false;
  int exitCode = 0;
  int openPipes = 0;
  std::string out;
  std::string err;
};

// Adds what a drained pipe read to the program's output or error.
void AppendOutput(Process::State& state, bool isError, const char* data, std::size_t size);
// One drained pipe has closed.
void PipeClosed(Process::State& state);

// Ends the program at once; called under the state's lock while it has not exited.
[[nodiscard]] bool EndProgram(Process::State& state) noexcept;

// This process's environment as name and value pairs, and taking one variable out of it.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> EnvironmentEntries();
void RemoveVariable(const std::string& name) noexcept;

// This program's own executable as the system names it; none when it cannot be told.
[[nodiscard]] std::optional<std::string> SystemExecutablePath();

}  // namespace vexil::platform::process
