#include "backend/notification_scheduled_task.h"

#include <chrono>

#include "backend/program_copy.h"
#include "core/system_directories.h"
#include "tweaks/process_helper.h"
#include "platform/paths.h"

namespace vexil::backend {
namespace {
constexpr std::chrono::milliseconds kWait{5000};
}

platform::process::ProcessStartInfo NotificationScheduledTask::Info(const std::vector<std::string>& args) {
  platform::process::ProcessStartInfo info;
  // The system's own tool, never one found on a search path.
  info.FileName = platform::paths::PathText(shell::SystemDirectories::System32() / "schtasks.exe");
  info.Arguments = args;
  info.CreateNoWindow = true;
  info.RedirectStandardOutput = true;
  info.RedirectStandardError = true;
  return info;
}

bool NotificationScheduledTask::RunSchtasks(const std::vector<std::string>& args) noexcept {
  try {
    auto process = platform::process::Process::Start(Info(args));
    return process && process->WaitForExit(kWait) && process->ExitCode() == 0;
  } catch (...) {
    return false;
  }
}

std::string NotificationScheduledTask::TaskCommand(const std::string& executable) {
  // The scheduler splits the command by the command-line rules: a quote or a backslash
  // before one inside the path must not end or change it.
  return tweaks::ProcessHelper::QuoteArgument(executable) + " --notify-agent";
}

bool NotificationScheduledTask::Enable() noexcept {
  try {
    // The program asks for administrator rights and the scheduler never elevates: the task runs
    // with the highest rights of the user who made it, so the agent starts without a prompt,
    // and so only ever the protected copy, never the program where the user put it.
    const auto exe = ProgramCopy::Refresh();
    if (!exe) return false;
    return RunSchtasks({"/Create", "/TN", kTaskName, "/TR", TaskCommand(*exe), "/SC", "MINUTE", "/MO", "30", "/RL",
                        "HIGHEST", "/F"});
  } catch (...) {
    return false;
  }
}

bool NotificationScheduledTask::Disable() noexcept {
  return RunSchtasks({"/Delete", "/TN", kTaskName, "/F"}) || !IsEnabled();
}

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
