#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/machine_root.h"
#include "platform/tokens.h"

extern char** environ;

namespace vexil::platform::process {

std::string ProcessStartInfo::ToString() const {
  std::string text = FileName + " [";
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + Arguments[i] + "\"";
  }
  return text + "]";
}

// Shared between the handle and the threads that reap the program and drain its pipes, so
// a dropped handle never leaves a thread with a dangling state.
struct Process::State {
  pid_t pid = -1;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool exited = false;
  int exitCode = 0;
  int openPipes = 0;
  std::string out;
  std::string err;
};

namespace {

void Drain(std::shared_ptr<Process::State> state, int fd, bool isError) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(state->mutex);
    (isError ? state->err : state->out).append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(state->mutex);
  --state->openPipes;
  state->changed.notify_all();
}

void Reap(std::shared_ptr<Process::State> state) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(state->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(state->mutex);
  state->exited = true;
  if (r < 0) state->exitCode = -1;
  else if (WIFEXITED(status)) state->exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) state->exitCode = 128 + WTERMSIG(status);
  state->changed.notify_all();
}

std::vector<std::string> BuildEnvironment(const ProcessStartInfo& info) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : info.Environment) replaced = replaced || n == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [n, v] : info.Environment) env.push_back(n + "=" + v);
  return env;
}

std::mutex g_pathMutex;
std::optional<std::string> g_pathOverride;

}  // namespace

Process::Process(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::optional<Process> Process::Start(const ProcessStartInfo& info) noexcept {
  try {
    if (info.FileName.empty()) return std::nullopt;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    auto closeAll = [&] {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        if (fd >= 0) ::close(fd);
    };
    if ((info.RedirectStandardOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (info.RedirectStandardError && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
      closeAll();
      return std::nullopt;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (info.RedirectStandardOutput) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (info.RedirectStandardError) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (info.WorkingDirectory) posix_spawn_file_actions_addchdir_np(&actions, info.WorkingDirectory->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(info.FileName.c_str()));
    for (const auto& a : info.Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto envStrings = BuildEnvironment(info);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool searchPath = info.FileName.find('/') == std::string::npos;
    int rc = searchPath ? ::posix_spawnp(&pid, info.FileName.c_str(), &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, info.FileName.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    outPipe[1] = errPipe[1] = -1;
    if (rc != 0) {
      closeAll();
      return std::nullopt;
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->openPipes = (outPipe[0] >= 0) + (errPipe[0] >= 0);
    if (outPipe[0] >= 0) std::thread(Drain, state, outPipe[0], false).detach();
    if (errPipe[0] >= 0) std::thread(Drain, state, errPipe[0], true).detach();
    std::thread(Reap, state).detach();
    return Process(std::move(state));
  } catch (...) {
    return std::nullopt;
  }
}

int Process::Id() const noexcept { return state_ ? state_->pid : -1; }

bool Process::WaitForExit(std::optional<std::chrono::milliseconds> timeout) noexcept {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  auto exited = [&] { return state_->exited; };
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    if (!state_->changed.wait_until(lock, deadline, exited)) return false;
    // A program's own children may hold the pipes open after it exits; do not wait past
    // the time-out for them.
    state_->changed.wait_until(lock, deadline, [&] { return state_->openPipes == 0; });
  } else {
    state_->changed.wait(lock, exited);
    state_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state_->openPipes == 0; });
  }
  return true;
}

bool Process::HasExited() const noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->exited;
}

std::optional<int> Process::ExitCode() const noexcept {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->exited) return std::nullopt;
  return state_->exitCode;
}

std::string Process::StandardOutput() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string Process::StandardError() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

std::optional<ProcessOutput> Run(ProcessStartInfo info, std::optional<std::chrono::milliseconds> timeout) noexcept {
  info.RedirectStandardOutput = true;
  info.RedirectStandardError = true;
  auto process = Process::Start(info);
  if (!process || !process->WaitForExit(timeout)) return std::nullopt;
  try {
    return ProcessOutput{process->ExitCode().value_or(-1), process->StandardOutput(), process->StandardError()};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> CurrentExecutablePath() noexcept {
  try {
    {
      std::lock_guard lock(g_pathMutex);
      if (g_pathOverride) {
        if (g_pathOverride->empty()) return std::nullopt;
        return g_pathOverride;
      }
    }
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path.string();
  } catch (...) {
    return std::nullopt;
  }
}

void SetExecutablePathForTesting(std::optional<std::string> path) {
  std::lock_guard lock(g_pathMutex);
  g_pathOverride = std::move(path);
}

namespace {

std::optional<std::string> FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

bool StartsWithMz(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace

std::optional<Process> ShellExecute(const ShellExecuteInfo& info) noexcept {
  try {
    const bool elevate = info.Verb == "runas";
    if (!elevate && !info.Verb.empty() && info.Verb != "open") return std::nullopt;
    const auto root = MachineRoot();
    if (elevate) {
      if (auto answer = FirstLine(root / "tokens" / "elevation-prompt"); answer && *answer == "deny") {
        return std::nullopt;
      }
    }

    ProcessStartInfo start;
    struct stat st {};
    if (info.File.find('/') != std::string::npos && ::stat(info.File.c_str(), &st) != 0) return std::nullopt;
    const bool isFile = info.File.find('/') != std::string::npos && S_ISREG(st.st_mode);
    if (isFile && StartsWithMz(info.File)) {
      auto handler = FirstLine(root / "shell" / "exe-handler");
      if (!handler) return std::nullopt;
      start.FileName = *handler;
      start.Arguments.push_back(info.File);
    } else if (!isFile || ::access(info.File.c_str(), X_OK) == 0) {
      start.FileName = info.File;  // a native program, by path or on PATH
    } else {
      return std::nullopt;  // documents and links go to the desktop opener (shell_execute.h)
    }
    start.Arguments.insert(start.Arguments.end(), info.Arguments.begin(), info.Arguments.end());
    if (elevate) start.Environment.emplace_back(std::string(tokens::kElevationVariable), "elevated");
    return Process::Start(start);
  } catch (...) {
    return std::nullopt;
  }
}

Architecture OsArchitecture() noexcept {
  struct utsname name {};
  if (::uname(&name) != 0) return Architecture::Other;
  std::string_view machine(name.machine);
  if (machine == "x86_64") return Architecture::X64;
  if (machine == "aarch64" || machine == "arm64") return Architecture::Arm64;
  if (machine.starts_with("arm")) return Architecture::Arm;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return Architecture::X86;
  return Architecture::Other;
}

}  // namespace vexil::platform::process
