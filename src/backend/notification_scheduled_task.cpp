#include "backend/notification_scheduled_task.h"

#include <chrono>

#include "core/system_directories.h"

namespace vexil::backend {
namespace {
constexpr std::chrono::milliseconds kWait{5000};
}

platform::process::ProcessStartInfo NotificationScheduledTask::Info(const std::vector<std::string>& args) {
  platform::process::ProcessStartInfo info;
  // The system's own tool, never one found on a search path.
  info.FileName = (shell::SystemDirectories::System32() / "schtasks.exe").string();
  info.Arguments = args;
  info.CreateNoWindow = true;
  info.RedirectStandardOutput = true;
  info.RedirectStandardError = true;
  return info;
}

void NotificationScheduledTask::RunSchtasks(const std::vector<std::string>& args) noexcept {
  try {
    if (auto process = platform::process::Process::Start(Info(args))) (void)process->WaitForExit(kWait);
  } catch (...) {
  }
}

void NotificationScheduledTask::Enable() noexcept {
  try {
    const auto exe = platform::process::CurrentExecutablePath();
    if (!exe || exe->empty()) return;
    RunSchtasks({"/Create", "/TN", kTaskName, "/TR", "\"" + *exe + "\" --notify-agent", "/SC", "MINUTE", "/MO", "30",
                 "/RL", "LIMITED", "/F"});
  } catch (...) {
  }
}

void NotificationScheduledTask::Disable() noexcept { RunSchtasks({"/Delete", "/TN", kTaskName, "/F"}); }

bool NotificationScheduledTask::IsEnabled() noexcept {
  try {
    auto process = platform::process::Process::Start(Info({"/Query", "/TN", kTaskName}));
    if (!process || !process->WaitForExit(kWait)) return false;
    return process->ExitCode() == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::backend
