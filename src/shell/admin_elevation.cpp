/*
 * Lets the program go on only when its process is already elevated, and otherwise tries once to
 * start an elevated copy. The copy is marked by a flag in its arguments, which the same check
 * finds on its next run. When no copy can be started, or the copy is still not elevated, the user
 * gets a message instead.
 */
#include "shell/admin_elevation.h"

#include <algorithm>

#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/tokens.h"
#include "core/native_dialog.h"

namespace vexil::shell {

// A token that can't be opened or read counts as not elevated, so doubt leads to a relaunch or the
// message.
bool AdminElevation::IsElevated() noexcept {
  auto token = platform::tokens::ProcessToken::OpenCurrent(platform::tokens::kTokenQuery);
  if (!token) return false;
  auto elevation = token->Elevation();
  return elevation && *elevation != 0;
}

std::string AdminElevation::MustRunAsAdminText() {
  return "Tarvo Vexil must run as administrator \u2014 its tweaks change protected system settings that a standard "
         "user can't write.\n\n"
         "It launched without administrator rights. Right-click the app and choose \"Run as administrator\", and "
         "make sure User Account Control (UAC) is enabled.\n\n"
         "If you've set a \"Run this program as an administrator\" compatibility option or a RUNASINVOKER tweak on "
         "the executable, remove it \u2014 that overrides the app's own request to elevate.";
}

// Building the text or showing the box may throw, and an exception leaving a noexcept function
// would end the process.
void AdminElevation::ShowMustRunAsAdmin() noexcept {
  try {
    (void)NativeDialog::MessageBoxW(nullptr, MustRunAsAdminText(), "Tarvo Vexil",
                                    platform::MessageBoxFlags::Ok | platform::MessageBoxFlags::IconError |
                                        platform::MessageBoxFlags::SetForeground);
  } catch (...) {
  }
}

bool AdminElevation::IsRelaunchedCopy(const std::vector<std::string>& args) noexcept {
  // Any position counts: a copy that cannot tell would relaunch itself again.
  return std::find(args.begin(), args.end(), kRelaunchFlag) != args.end();
}

// The flag goes first and the rest keep their order: {"a", "b"} becomes {kRelaunchFlag, "a", "b"}.
std::vector<std::string> AdminElevation::RelaunchArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.emplace_back(kRelaunchFlag);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool AdminElevation::Ensure(const std::vector<std::string>& args) {
  if (IsElevated()) return true;
  // Already the elevated copy and still not elevated: never relaunch in a loop.
  if (IsRelaunchedCopy(args)) {
    ShowMustRunAsAdmin();
    return false;
  }
  const auto exe = platform::process::CurrentExecutablePath();
  if (!exe || exe->empty()) {
    ShowMustRunAsAdmin();
    return false;
  }
  // Each argument travels as its own vector entry: nothing is re-parsed from a command text.
  auto started = platform::process::ShellExecute({.File = *exe, .Verb = "runas", .Arguments = RelaunchArguments(args)});
  // A start can fail when the user declines the elevation prompt. Even a successful start returns
  // false, because this process itself stays without the rights.
  if (!started) ShowMustRunAsAdmin();
  return false;
}

}  // namespace vexil::shell
