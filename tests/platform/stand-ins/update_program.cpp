// A stand-in for the program in the updater's tests, a real executable on every system. What a
// copy does is written after its own bytes: a last line "#vexil-stand-in <name> <hook exit>".
// Each start appends a line to "log" beside the file it started from: "<name> started <args>"
// (on Windows with " (hidden)" when its starter asked for its window to be hidden)
// or, for the first start of an update, "<name> hook <version>" and the hook's exit code (on
// Windows a hook may first wait on named events, see below).
// "--updatekit-apply ..." runs the program's own updater, so a copy can replace the very file
// it runs from; its machine root (the updater's log) is the folder above its own. The built
// file itself has no such line and ends at once: a process that has ended, for the tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "platform/machine_root.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/update_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace vexil::platform;

constexpr std::string_view kMark = "#vexil-stand-in ";

}  // namespace

int main(int argc, char** argv) {
  const auto args = process::ProgramArguments(argc, argv);
  const auto self = process::CurrentExecutablePath();
  if (!self) return 70;
  const auto file = paths::ToPath(*self);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto at = bytes.rfind(kMark);
  if (at == std::string::npos) return 0;
  std::istringstream line(bytes.substr(at + kMark.size()));
  std::string name;
  int hookExit = 0;
  line >> name >> hookExit;
  // "wait <trial> <release>" after the exit code (Windows): the trial start sets the named
  // event <trial> once it has logged, then blocks until the event <release> is set.
  std::string wait, trialEvent, releaseEvent;
  line >> wait >> trialEvent >> releaseEvent;

  if (!args.empty() && args[0] == update_kit::kHookApply) {
    SetMachineRoot(file.parent_path().parent_path());
    return update_kit::RunApplyHook(args);
  }
  std::ofstream log(file.parent_path() / "log", std::ios::binary | std::ios::app);
  if (!args.empty() && args[0] == update_kit::kHookUpdated) {
    log << name << " hook " << (args.size() > 1 ? args[1] : "") << '\n';
#ifdef _WIN32
    if (wait == "wait") {
      log.close();
      HANDLE trial = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, paths::ToPath(trialEvent).c_str());
      HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, paths::ToPath(releaseEvent).c_str());
      if (!trial || !release) return 71;
      ::SetEvent(trial);
      ::WaitForSingleObject(release, INFINITE);
    }
#endif
    return hookExit;
  }
  log << name << " started";
#ifdef _WIN32
  // How its starter asked for its window to be shown: a restarted program must not be hidden.
  STARTUPINFOW start{};
  start.cb = sizeof(start);
  ::GetStartupInfoW(&start);
  if ((start.dwFlags & STARTF_USESHOWWINDOW) && start.wShowWindow == SW_HIDE) log << " (hidden)";
#endif
  if (args.empty()) log << ' ';
  for (const auto& a : args) log << ' ' << a;
  log << '\n';
  return 0;
}
