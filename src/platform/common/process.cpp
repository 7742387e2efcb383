#include "platform/process.h"

#include "platform/common/process_state.h"

#include <initializer_list>
#include <vector>

#include "platform/common/paths_system.h"
#include "platform/paths.h"
#include "util/ascii_text.h"

namespace vexil::platform::process {
namespace {

std::mutex g_pathMutex;
std::optional<std::string> g_pathOverride;

}  // namespace

namespace {

// Names compare without regard to ASCII letter case, as the target system compares them.
constexpr auto& SameName = util::EqualsIgnoringCase;
constexpr auto& StartsWithName = util::StartsWithIgnoringCase;

bool AnyOf(std::string_view name, std::initializer_list<std::string_view> names) noexcept {
  for (std::string_view known : names) {
    if (SameName(name, known)) return true;
  }
  return false;
}

std::mutex g_cleanedMutex;
std::vector<std::pair<std::string, std::string>> g_cleaned;

}  // namespace

bool IsProgramVariable(std::string_view name) noexcept {
  if (!StartsWithName(name, "VEXIL_")) return false;
  // The tools a child starts act on the same machine.
  if (AnyOf(name, {"VEXIL_MACHINE_ROOT", "VEXIL_USER_NAME", "VEXIL_USER_DOMAIN", "VEXIL_TOKEN_ELEVATION"})) return false;
#ifdef VEXIL_TEST_HOOKS
  // Where the tests' stand-in tools record what they were asked, and what the stand-in web
  // view (a library the program loads, which reads its own environment) is told to do.
  if (AnyOf(name, {"VEXIL_STANDIN_DIR", "VEXIL_SCHTASKS_DIR", "VEXIL_STAND_IN_SETUP_TOOL"}) ||
      StartsWithName(name, "VEXIL_STAND_IN_WEBVIEW_"))
    return false;
#endif
  return true;
}

bool IsInjectionVariable(std::string_view name) noexcept {
  // The loader's (glibc ignores these for a program that gains rights; a program started
  // by an elevated one gains nothing, so they would be honoured), the shells' start-up
  // files and exported functions, and the runtimes' ways to load a library or module. The
  // web view's runtime takes its browser, arguments (a debugging port), data folder and
  // channel from WEBVIEW2_* ahead of what the program asks, and any process of the user can
  // set them: the program gives its own through the web view's options only.
  for (std::string_view prefix : {"LD_", "DYLD_", "BASH_FUNC_", "COR_PROFILER", "CORECLR_PROFILER", "WEBVIEW2_"}) {
    if (StartsWithName(name, prefix)) return true;
  }
  return AnyOf(name, {"GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH",
                      "MALLOC_TRACE", "NIS_PATH", "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "BASH_ENV", "ENV",
                      "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "COR_ENABLE_PROFILING",
                      "CORECLR_ENABLE_PROFILING", "DOTNET_STARTUP_HOOKS", "PERL5OPT", "PERL5LIB", "PERLLIB",
                      "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME", "RUBYOPT", "RUBYLIB", "NODE_OPTIONS"});
}

bool IsWithheldVariable(std::string_view name) noexcept { return IsProgramVariable(name) || IsInjectionVariable(name); }

void CleanProgramEnvironment() noexcept {
  try {
    std::lock_guard lock(g_cleanedMutex);
    for (auto& [name, value] : EnvironmentEntries()) {
      if (!IsWithheldVariable(name)) continue;
      RemoveVariable(name);
      g_cleaned.emplace_back(std::move(name), std::move(value));
    }
  } catch (...) {
    // What could not be read stays as it was.
  }
}

std::optional<std::string> ProgramVariable(std::string_view name) {
  if (auto live = paths::EnvironmentValue(name)) return live;
  std::lock_guard lock(g_cleanedMutex);
  for (const auto& [n, value] : g_cleaned) {
    if (paths::IgnoresCase() ? SameName(n, name) : n == name) return value;
  }
  return std::nullopt;
}

void AppendOutput(Process::State& state, bool isError, const char* data, std::size_t size) {
  std::lock_guard lock(state.mutex);
  (isError ? state.err : state.out).append(data, size);
}

void PipeClosed(Process::State& state) {
  std::lock_guard lock(state.mutex);
  --state.openPipes;
  state.changed.notify_all();
}

Process::Process(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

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

bool Process::Kill() noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  // The waiter sets `exited` under this lock before the system lets go of the program: an
  // id or handle that no longer names it is never ended.
  if (state_->exited) return true;
  return EndProgram(*state_);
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
    return SystemExecutablePath();
  } catch (...) {
    return std::nullopt;
  }
}

void SetExecutablePathForTesting(std::optional<std::string> path) {
  std::lock_guard lock(g_pathMutex);
  g_pathOverride = std::move(path);
}

}  // namespace vexil::platform::process
