#pragma once
// The per-user scheduled task that starts the notification agent every 30 minutes, managed
// through the "schtasks" tool.
//
// Every operation runs the system's "schtasks" (from System32, never from a search path)
// directly (no shell), each argument a separate entry of the argument list, and handles its
// own failures: none throws.

#include <string>
#include <vector>

#include "platform/process.h"

namespace vexil::backend {

class NotificationScheduledTask {
public:
  static constexpr const char* kTaskName = "TarvoVexilNotifications";

  // Creates the task, replacing one of the same name, so that it runs the program's protected
  // copy (ProgramCopy, refreshed first; its path quoted by the command-line rules, so that any
  // path splits back whole). Does nothing when there is no such copy (the executable's path
  // is unknown, or the copy cannot be made). True when the tool accepted the task.
  static bool Enable() noexcept;
  // Deletes the task. True when the tool deleted it or no task is left.
  static bool Disable() noexcept;
  // True only when the query exits with code 0 within 5 s.
  [[nodiscard]] static bool IsEnabled() noexcept;

  // Runs "schtasks" once with the arguments, waits at most 5 s, and leaves a program still
  // running after that alone. True when it exited with code 0 in time.
  static bool RunSchtasks(const std::vector<std::string>& args) noexcept;
  // The task's command: the executable's path as one quoted argument, then --notify-agent.
  [[nodiscard]] static std::string TaskCommand(const std::string& executable);
  // The start description for "schtasks" with the arguments.
  [[nodiscard]] static platform::process::ProcessStartInfo Info(const std::vector<std::string>& args);
};

}  // namespace vexil::backend
