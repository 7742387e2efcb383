#pragma once
// The per-user scheduled task that starts the notification agent every 30 minutes, managed
// through the "schtasks" tool.
//
// Every operation runs the system's "schtasks" (from System32, never from a search path)
// directly (no shell), each argument a separate entry of the argument list, and handles its
// own failures: none throws or reports an error.

#include <string>
#include <vector>

#include "platform/process.h"

namespace vexil::backend {

class NotificationScheduledTask {
public:
  static constexpr const char* kTaskName = "TarvoVexilNotifications";

  // Creates the task, replacing one of the same name, so that it runs this executable.
  // Does nothing when the executable's path is unknown.
  static void Enable() noexcept;
  // Deletes the task.
  static void Disable() noexcept;
  // True only when the query exits with code 0 within 5 s.
  [[nodiscard]] static bool IsEnabled() noexcept;

  // Runs "schtasks" once with the arguments, waits at most 5 s, and leaves a program still
  // running after that alone. The exit code is not examined.
  static void RunSchtasks(const std::vector<std::string>& args) noexcept;
  // The start description for "schtasks" with the arguments.
  [[nodiscard]] static platform::process::ProcessStartInfo Info(const std::vector<std::string>& args);
};

}  // namespace vexil::backend
