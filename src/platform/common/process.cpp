#include "platform/process.h"

#include "platform/common/process_state.h"

namespace vexil::platform::process {
namespace {

std::mutex g_pathMutex;
std::optional<std::string> g_pathOverride;

}  // namespace

bool IsProgramVariable(std::string_view name) noexcept {
  // The settings' variables (core/settings.cpp) and the page hooks; the machine-root and
  // account stand-ins stay, since the tools a child starts act on that same machine.
  static constexpr std::string_view kNames[] = {
      "VEXIL_API_BASE_URL",       "VEXIL_API_CLIENT_KEY",          "VEXIL_SERVER_PUBLIC_KEY",
      "VEXIL_WEB_ORIGIN",         "VEXIL_GUIDE_PAGE",              "VEXIL_DOWNLOAD_HOST",
      "VEXIL_UPDATE_FEED",        "VEXIL_TRUSTED_CA_FILE",         "VEXIL_SETUP_TOOL_PUBLISHER",
      "VEXIL_UPDATE_PUBLISHER",   "VEXIL_NVIDIA_PRODUCT_LOOKUP_HOST", "VEXIL_NVIDIA_DRIVER_LOOKUP_HOST",
      "VEXIL_EXTRACTOR_SHA256",   "VEXIL_TEST_PAGE_SCRIPT",        "VEXIL_TEST_REVEAL_DELAY_MS",
      "VEXIL_WEBVIEW_LINK_HOST",
  };
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::string_view known : kNames) {
    if (known.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < known.size(); ++i) same = fold(name[i]) == known[i];
    if (same) return true;
  }
  return false;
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
