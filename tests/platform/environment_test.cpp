// What the programs this one starts inherit of its environment, read from /proc as the
// system handed it to them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "common/temp_machine_root.h"
#include "platform/process.h"

extern char** environ;

namespace vexil::platform {
namespace {

// The variables a program was started with (names only).
std::set<std::string> StartedWith(int pid) {
  const auto file = "/proc/" + std::to_string(pid) + "/environ";
  // The file fills once the program runs its own image: until then it is the parent's copy.
  for (int tries = 0; tries < 2000; ++tries) {
    // The command line first: once it names the new image the exec is over, and the
    // environment read after it is the new one (read mid-exec it can be empty or the parent's).
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (line.starts_with("/bin/sleep") || line.starts_with("sleep")) {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::set<std::string> names;
      for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        const auto entry = text.substr(at, end - at);
        names.insert(entry.substr(0, entry.find('=')));
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the program never started: " << pid;
  return {};
}

// Variables that must never reach a started program, set as an attacker or a careless
// environment would.
const std::pair<const char*, const char*> kWithheld[] = {
    {"VEXIL_API_CLIENT_KEY", "secret"},       {"VEXIL_SOME_FUTURE_SETTING", "x"}, {"vexil_api_base_url", "x"},
    {"LD_PRELOAD", "/nonexistent/evil.so"},   {"LD_LIBRARY_PATH", "/nonexistent"}, {"LD_AUDIT", "/nonexistent/a.so"},
    {"BASH_ENV", "/nonexistent/rc"},          {"ENV", "/nonexistent/rc"},        {"BASH_FUNC_ls%%", "() { :; }"},
    {"GCONV_PATH", "/nonexistent"},           {"PYTHONPATH", "/nonexistent"},    {"COR_PROFILER_PATH", "C:\\\\x.dll"},
    // The web view's runtime reads these ahead of the program's own options, in any letter case.
    {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "C:\\\\Users\\\\u\\\\Downloads"},
    {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--remote-debugging-port=9222"},
    {"WEBVIEW2_USER_DATA_FOLDER", "C:\\\\Users\\\\u\\\\profile"},
    {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"},
    {"WebView2_Pipe_For_Script_Debugger", "x"},
};

bool WithheldNamesAbsent(const std::set<std::string>& names) {
  bool ok = true;
  for (const auto& [name, value] : kWithheld) {
    if (names.count(name)) {
      ADD_FAILURE() << name << " reached the program";
      ok = false;
    }
  }
  return ok;
}

class EnvironmentTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& [name, value] : kWithheld) ::setenv(name, value, 1);
    ::setenv("VEXIL_MACHINE_ROOT", root_.path().c_str(), 1);
    ::setenv("KEPT_BY_CHILDREN", "yes", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : kWithheld) ::unsetenv(name);
    ::unsetenv("VEXIL_MACHINE_ROOT");
    ::unsetenv("KEPT_BY_CHILDREN");
  }
  testing::TempMachineRoot root_;
};

TEST_F(EnvironmentTest, ProgramsStartedThroughTheProcessLayerInheritNoWithheldVariable) {
  auto sleeper = process::Process::Start({.FileName = "/bin/sleep", .Arguments = {"30"},
                                          .Environment = {{"VEXIL_CHILD_ARGUMENT", "given"}}});
  ASSERT_TRUE(sleeper);
  const auto names = StartedWith(sleeper->Id());
  (void)sleeper->Kill();
  (void)sleeper->WaitForExit(std::chrono::seconds(30));
  WithheldNamesAbsent(names);
  EXPECT_TRUE(names.count("VEXIL_MACHINE_ROOT"));  // the machine the child acts on
  EXPECT_TRUE(names.count("KEPT_BY_CHILDREN"));
  EXPECT_TRUE(names.count("VEXIL_CHILD_ARGUMENT"));  // what the caller sets is passed
}

// A library starts its helper processes (the web view's) with this process's environment:
// once it is cleaned at start they find nothing withheld, and the program still reads what
// the cleaned variables held.
TEST_F(EnvironmentTest, OnceCleanedWhatLibrariesStartInheritsNoWithheldVariable) {
  const pid_t child = ::fork();
  if (child == 0) {
    process::CleanProgramEnvironment();
    bool ok = process::ProgramVariable("VEXIL_API_CLIENT_KEY") == std::optional<std::string>("secret") &&
              process::ProgramVariable("LD_PRELOAD") == std::optional<std::string>("/nonexistent/evil.so") &&
              !process::ProgramVariable("VEXIL_NEVER_SET") && std::getenv("VEXIL_API_CLIENT_KEY") == nullptr &&
              std::getenv("VEXIL_MACHINE_ROOT") != nullptr;
    // Started as a library does, straight from the environment.
    pid_t helper = 0;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    if (::posix_spawn(&helper, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(2);
    const auto names = StartedWith(helper);
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    ok = WithheldNamesAbsent(names) && names.count("KEPT_BY_CHILDREN") && names.count("VEXIL_MACHINE_ROOT") && ok;
    ::_exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vexil::platform
