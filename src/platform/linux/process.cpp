/*
 * Starts, lists and kills programs, and answers questions about this process and its machine.
 * ShellExecute turns a verb and a file into start information and hands it to Process::Start,
 * which spawns the child and leaves it to detached threads: one per redirected pipe to collect
 * output and one to record the exit. Those threads and the returned Process share one State,
 * guarded by its mutex and kept alive by shared pointers. The exit is recorded before the child is
 * reaped, and that order protects its id.
 */
#include "platform/process.h"

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/common/process_state.h"
#include "platform/machine_root.h"
#include "platform/tokens.h"

extern char** environ;

namespace vexil::platform::process {

namespace {

// Runs on its own thread and owns `fd`. The end of the output comes only when every copy of the
// write end is closed, so a grandchild that inherited it keeps this reading after the child itself
// has exited.
void Drain(std::shared_ptr<Process::State> state, int fd, bool isError) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    AppendOutput(*state, isError, buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  PipeClosed(*state);
}

void Reap(std::shared_ptr<Process::State> state) {
  // Wait for the exit without reaping first: until `exited` is set the id stays this
  // program's (at worst a zombie), so Kill can never hit a reused id.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  {
    std::lock_guard lock(state->mutex);
    state->exited = true;
    // A failed wait gives -1 and a normal exit its own code. Death by a signal gives 128 plus the
    // signal's number, so SIGKILL (9) reads as 137.
    if (r < 0) state->exitCode = -1;
    else if (info.si_code == CLD_EXITED) state->exitCode = info.si_status;
    else state->exitCode = 128 + info.si_status;
  }
  int status = 0;
  pid_t reaped;
  // This releases the id for reuse, so it must stay after the block that sets `exited`.
  do {
    reaped = ::waitpid(state->pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  state->changed.notify_all();
}

// Inherited entries that the caller also sets are dropped first, so the child does not see the old
// value beside the new one. A withheld variable is not inherited, but still reaches the child when
// info.Environment names it.
std::vector<std::string> BuildEnvironment(const ProcessStartInfo& info) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    bool replaced = IsWithheldVariable(name);
    for (const auto& [n, v] : info.Environment) replaced = replaced || n == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [n, v] : info.Environment) env.push_back(n + "=" + v);
  return env;
}

// A missing file and a blank first line both give no value. Trailing spaces and carriage returns
// are cut, so a file with Windows line ends reads the same.
std::optional<std::string> FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

// A file shorter than two bytes fails the read and counts as no match.
bool StartsWithMz(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace

std::optional<Process> Process::Start(const ProcessStartInfo& info) noexcept {
  try {
    if (info.FileName.empty()) return std::nullopt;
    // A Windows executable started by path runs through the machine's handler for them,
    // with its path before the arguments, as the shell's execute does.
    struct stat st {};
    if (info.FileName.find('/') != std::string::npos && ::stat(info.FileName.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && StartsWithMz(info.FileName)) {
      auto handler = FirstLine(MachineRoot() / "shell" / "exe-handler");
      if (!handler) return std::nullopt;
      ProcessStartInfo viaHandler = info;
      viaHandler.FileName = *handler;
      // With "/a/app.exe" and the command line "-x", the handler receives "/a/app.exe" and "-x" as
      // its arguments. The command line must then be cleared, because it would take precedence
      // over Arguments and the path would be lost.
      viaHandler.Arguments = info.CommandLine ? SplitCommandLine(*info.CommandLine) : info.Arguments;
      viaHandler.Arguments.insert(viaHandler.Arguments.begin(), info.FileName);
      viaHandler.CommandLine.reset();
      return Start(viaHandler);
    }
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // An end holding -1 is unused or already closed, so this also serves after a partial setup.
    auto closeAll = [&] {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        if (fd >= 0) ::close(fd);
    };
    // Close-on-exec keeps these descriptors out of other programs started meanwhile. The copies
    // made by dup2 below do not carry the flag, so the child keeps its outputs.
    if ((info.RedirectStandardOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (info.RedirectStandardError && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
      closeAll();
      return std::nullopt;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child sees an immediate end of input instead of sharing this program's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (info.RedirectStandardOutput) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (info.RedirectStandardError) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (info.WorkingDirectory) posix_spawn_file_actions_addchdir_np(&actions, info.WorkingDirectory->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored and blocked signals survive an exec. Resetting them lets a broken pipe end the child
    // as usual, whatever this program has set for itself.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // A command-line text is split here as the program itself would split it.
    const auto split = info.CommandLine ? SplitCommandLine(*info.CommandLine) : std::vector<std::string>{};
    const auto& arguments = info.CommandLine ? split : info.Arguments;
    // These arrays only point into `info`, `split` and `envStrings`, which must stay alive and
    // unchanged until the spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(info.FileName.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto envStrings = BuildEnvironment(info);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A name without a slash is looked up on this program's PATH, not on one set in
    // info.Environment.
    const bool searchPath = info.FileName.find('/') == std::string::npos;
    int rc = searchPath ? ::posix_spawnp(&pid, info.FileName.c_str(), &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, info.FileName.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this program holds a write end, Drain would never reach the end of the output.
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    // Marked closed so that closeAll does not close the same numbers again, which by then could
    // belong to another thread's file.
    outPipe[1] = errPipe[1] = -1;
    if (rc != 0) {
      closeAll();
      return std::nullopt;
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    // Set before the threads start, since each Drain reports its pipe closed when done: 2 with
    // both outputs redirected, 0 with neither.
    state->openPipes = (outPipe[0] >= 0) + (errPipe[0] >= 0);
    if (outPipe[0] >= 0) std::thread(Drain, state, outPipe[0], false).detach();
    if (errPipe[0] >= 0) std::thread(Drain, state, errPipe[0], true).detach();
    std::thread(Reap, state).detach();
    return Process(std::move(state));
  } catch (...) {
    return std::nullopt;
  }
}

// The reaper sets `exited` before it reaps: until then the id is still this program's.
std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Entries without a name are skipped. The first equals sign divides the rest, so "A=b=c" gives
    // "A" and "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    entries.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return entries;
}

// Start copies the same environment, so children started later do not inherit the variable either.
void RemoveVariable(const std::string& name) noexcept { ::unsetenv(name.c_str()); }

// Nothing is checked here: the caller must know that `exited` is still unset, as the id may later
// belong to another program.
bool EndProgram(Process::State& state) noexcept { return ::kill(state.pid, SIGKILL) == 0; }

std::uint32_t LogonSessionId() noexcept {
  // Unset (-1) when the process was not started from a login.
  unsigned long long id = 0;
  if (FILE* f = std::fopen("/proc/self/sessionid", "r")) {
    if (std::fscanf(f, "%llu", &id) != 1) id = 0;
    std::fclose(f);
  }
  // The unset value reads as 4294967295 and gives 0, the same answer as an unreadable file.
  return id > 0 && id < 0xFFFFFFFFull ? static_cast<std::uint32_t>(id) : 0;
}

// If the running file has been deleted, Linux adds " (deleted)" to the link's text, and the result
// then names no real file.
std::optional<std::string> SystemExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

std::optional<Process> ShellExecute(const ShellExecuteInfo& info) noexcept {
  try {
    const bool elevate = info.Verb == "runas";
    if (!elevate && !info.Verb.empty() && info.Verb != "open") return std::nullopt;
    const auto root = MachineRoot();
    if (elevate) {
      // Only a first line of exactly "deny" refuses; a missing file or other text lets the start
      // go ahead.
      if (auto answer = FirstLine(root / "tokens" / "elevation-prompt"); answer && *answer == "deny") {
        return std::nullopt;
      }
    }

    ProcessStartInfo start;
    struct stat st {};
    if (info.File.find('/') != std::string::npos && ::stat(info.File.c_str(), &st) != 0) return std::nullopt;
    // `st` is filled only for names with a slash, so that test must come first.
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
    if (info.CommandLine) {
      // Split here instead of passed on, because Start ignores Arguments when a command line is
      // set, and the handler case has already put the file there.
      auto split = SplitCommandLine(*info.CommandLine);
      start.Arguments.insert(start.Arguments.end(), split.begin(), split.end());
    } else {
      start.Arguments.insert(start.Arguments.end(), info.Arguments.begin(), info.Arguments.end());
    }
    start.Style = info.Style;
    start.WorkingDirectory = info.WorkingDirectory;
    // Elevation is only a variable in the child's environment; no user or group changes here.
    if (elevate) start.Environment.emplace_back(std::string(tokens::kElevationVariable), "elevated");
    return Process::Start(start);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// "pid (name) state ppid ...": the name may hold spaces and parentheses, so it ends at the
// last closing parenthesis.
bool ReadStat(const std::filesystem::path& dir, ProcessEntry& entry) {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  // For "42 (a) b) S 7" the name is "a) b", the state S and the parent 7.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  entry.Name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  rest >> state >> entry.ParentId;
  // An ended program that nobody has reaped yet runs no more.
  return static_cast<bool>(rest) && state != 'Z' && state != 'X';
}

}  // namespace

std::vector<ProcessEntry> EnumerateProcesses() noexcept {
  std::vector<ProcessEntry> list;
  try {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      // Only all-digit folders are processes. One that ends before its files are read fails
      // ReadStat and is left out.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcessEntry entry;
      entry.Id = std::stoi(name);
      if (!ReadStat(it->path(), entry)) continue;
      // The kernel keeps only 15 characters of the name; the program's path has all of it.
      if (entry.Name.size() >= 15) {
        std::ifstream cmd(it->path() / "cmdline", std::ios::binary);
        std::string argv0;
        if (cmd && std::getline(cmd, argv0, '\0') && !argv0.empty()) {
          auto file = std::filesystem::path(argv0).filename().string();
          // The arguments may name something else, such as a script's interpreter:
          // "my-long-script-" run by "/usr/bin/python3" keeps the kernel's shortened name.
          if (file.starts_with(entry.Name)) entry.Name = file;
        }
      }
      // The first process and the kernel's own threads are what this machine cannot lose.
      entry.Critical = entry.Id == 1 || entry.Id == 2 || entry.ParentId == 2;
      list.push_back(std::move(entry));
    }
  } catch (...) {
  }
  // After an error this holds what was gathered so far, so a short list does not prove that a
  // process is absent.
  return list;
}

bool KillProcess(int id) noexcept {
  // To kill, 0 means the caller's whole process group and negative numbers mean groups or
  // everything it may signal.
  if (id <= 0) return false;
  return ::kill(static_cast<pid_t>(id), SIGKILL) == 0;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int CurrentProcessId() noexcept { return static_cast<int>(::getpid()); }

Architecture OsArchitecture() noexcept {
  struct utsname name {};
  if (::uname(&name) != 0) return Architecture::Other;
  std::string_view machine(name.machine);
  if (machine == "x86_64") return Architecture::X64;
  // "arm64" must be tested before the "arm" prefix, which is there for names such as "armv7l".
  if (machine == "aarch64" || machine == "arm64") return Architecture::Arm64;
  if (machine.starts_with("arm")) return Architecture::Arm;
  // Matches "i386" to "i686", whatever the second character is.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return Architecture::X86;
  return Architecture::Other;
}

}  // namespace vexil::platform::process
