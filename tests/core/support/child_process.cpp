/*
 * Starts this same test binary again with a filter that selects one disabled test, and hands it a
 * machine root and an argument through two environment variables. The constructor launches the
 * child, Wait collects its exit code and both output streams, and the destructor kills a child
 * that nobody waited for. In the child, ChildArgument reads back what the parent set. The Windows
 * branch goes through the platform layer's Process, while the other branch uses posix_spawn and
 * keeps the output in files under the machine root.
 */
#include "core/support/child_process.h"

#ifdef _WIN32
// The test program runs itself again through the platform layer's processes.
#include <cstdlib>

#include <chrono>
#include <stdexcept>

#include "platform/process.h"

namespace vexil::testing {

ChildProcess::ChildProcess(const std::string& scenario, const std::filesystem::path& machineRoot,
                           const std::string& argument) {
  namespace process = platform::process;
  process::ProcessStartInfo info;
  info.FileName = process::CurrentExecutablePath().value_or("");
  info.Arguments = {"--gtest_filter=DISABLED_Child." + scenario, "--gtest_also_run_disabled_tests"};
  info.RedirectStandardOutput = true;
  info.RedirectStandardError = true;
  info.Environment = {{"VEXIL_MACHINE_ROOT", machineRoot.string()}, {"VEXIL_CHILD_ARGUMENT", argument}};
  auto started = process::Process::Start(info);
  if (!started) throw std::runtime_error("the child could not be started");
  pid_ = started->Id();
  // The shared_ptr<void> remembers how to delete a Process, so the header needs no platform type;
  // each use must cast back to exactly that type.
  process_ = std::make_shared<process::Process>(std::move(*started));
}

ChildProcess::~ChildProcess() {
  if (auto* p = static_cast<platform::process::Process*>(process_.get()); p && !p->HasExited()) (void)p->Kill();
}

ChildResult ChildProcess::Wait() {
  ChildResult result;
  auto* p = static_cast<platform::process::Process*>(process_.get());
  if (!p) return result;
  // A child that never ends is a failure of its own; 60 s is far beyond any scenario.
  if (p->WaitForExit(std::chrono::seconds(60))) {
    // ExitCode stays at -1 when the child had to be killed or has no code to report.
    result.ExitCode = p->ExitCode().value_or(-1);
  } else {
    (void)p->Kill();
  }
  result.Stdout = p->StandardOutput();
  result.Stderr = p->StandardError();
  return result;
}

std::string ChildArgument() {
  const char* a = std::getenv("VEXIL_CHILD_ARGUMENT");
  return a ? a : "";
}

}  // namespace vexil::testing

#else

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vexil::testing {
namespace {
// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

ChildProcess::ChildProcess(const std::string& scenario, const std::filesystem::path& machineRoot,
                           const std::string& argument) {
  static int counter = 0;
  // The process id and the counter keep names apart between test programs and between children of
  // one program that share a root.
  auto stem = machineRoot / (".child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  out_ = stem.string() + ".out";
  err_ = stem.string() + ".err";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited values must go first, because getenv could find the old entry before the one
    // appended below. The trailing "=" limits the match to the whole name.
    for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "VEXIL_MACHINE_ROOT=", "VEXIL_CHILD_ARGUMENT="})
      if (entry.rfind(drop, 0) == 0) entry.clear();
    if (!entry.empty()) env.push_back(entry);
  }
  env.push_back("VEXIL_MACHINE_ROOT=" + machineRoot.string());
  env.push_back("VEXIL_CHILD_ARGUMENT=" + argument);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DISABLED_Child." + scenario,
                                   "--gtest_also_run_disabled_tests"};
  // These pointers refer into the strings of args and env, so neither vector may change before the
  // spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

ChildResult ChildProcess::Wait() {
  ChildResult result;
  int status = 0;
  // A child that never ends is a failure of its own; 60 s is far beyond any scenario.
  for (int i = 0; i < 6000; ++i) {
    // WNOHANG returns 0 while the child runs, so 6000 polls of 10 ms make up the 60 s.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the id may be reused by the system, so it is forgotten here.
      pid_ = -1;
      break;
    }
    ::usleep(10'000);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  } else if (WIFEXITED(status)) {
    // A child that exits with 3 gives 3; one ended by a signal keeps -1.
    result.ExitCode = WEXITSTATUS(status);
  }
  // Read only after the child has ended, so the output is complete.
  result.Stdout = ReadAll(out_);
  result.Stderr = ReadAll(err_);
  std::error_code ec;
  std::filesystem::remove(out_, ec);
  std::filesystem::remove(err_, ec);
  return result;
}

std::string ChildArgument() {
  const char* a = std::getenv("VEXIL_CHILD_ARGUMENT");
  return a ? a : "";
}

}  // namespace vexil::testing

#endif
