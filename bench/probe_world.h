#pragma once
// The world of the state-evaluation benchmarks: a machine root of their own with the stand-in
// probe tools (PowerShell, bcdedit) installed and answering, a registry key of 50 DWORD
// values, the state checks of one tweak, and the bare probe start that is their floor.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "core/system_directories.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tweaks/tweak_executor.h"
#include "tweaks/tweak_model.h"

namespace vexil::bench {

class ProbeWorld {
public:
  // Probe kinds: 0 the boot configuration (bcdedit), 1 the memory agent, 2 the adapter
  // bindings (both PowerShell).
  static constexpr int kProbeKinds = 3;

  explicit ProbeWorld(std::string_view name) {
    namespace fs = std::filesystem;
    namespace reg = platform::registry;
    root_ = fs::temp_directory_path() /
            ("vexil-bench-" + std::string(name) + "-" + std::to_string(platform::process::CurrentProcessId()));
    fs::create_directories(root_);
    platform::SetMachineRoot(root_);
    shell::SystemDirectories::ResetForTests();
    records_ = root_ / "records";
    fs::create_directories(records_ / "answers");
    ::setenv("VEXIL_STANDIN_DIR", records_.c_str(), 1);
    const auto standIns = fs::path(VEXIL_SOURCE_DIR) / "tests" / "tweaks" / "stand-ins";
    system32_ = shell::SystemDirectories::System32();
    powerShell_ = system32_ / "WindowsPowerShell" / "v1.0";
    fs::create_directories(powerShell_);
    for (const auto& [file, folder] : {std::pair{"powershell.exe", powerShell_}, {"bcdedit.exe", system32_}}) {
      fs::copy_file(standIns / file, folder / file);
      fs::copy_file(standIns / "record.sh", folder / "record.sh", fs::copy_options::skip_existing);
    }
    std::ofstream(records_ / "answers" / "bcdedit.out") << "identifier {current}\nnx OptIn\nhypervisorlaunchtype Off\n";
    std::ofstream(records_ / "answers" / "mmagent.out") << "MemoryCompression=False\nPageCombining=True\n";
    std::ofstream(records_ / "answers" / "bindings.out") << "ms_tcpip6=True\nms_lldp=False\n";

    auto key = reg::CreateKey(reg::Hive::LocalMachine, "SOFTWARE\\Bench", reg::KeyAccess::ReadWrite);
    for (int i = 0; i < 50; ++i) (void)key.value().SetValue("v" + std::to_string(i), reg::RegistryValue::DWord(i));
  }
  ~ProbeWorld() {
    ::unsetenv("VEXIL_STANDIN_DIR");
    platform::SetMachineRoot({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProbeWorld(const ProbeWorld&) = delete;
  ProbeWorld& operator=(const ProbeWorld&) = delete;

  // One tweak's checks, all on in this world: the probe of kind `probe % 3`, then the
  // registry value "v<value % 50>".
  static tweaks::StateCheckList Checks(int probe, int value) {
    using namespace tweaks;
    StateCheckList checks;
    switch (probe % kProbeKinds) {
      case 0: {
        auto check = std::make_shared<BcdValueCheck>();
        check->Field = "nx";
        check->ExpectedValue = "OptIn";
        checks.push_back(check);
        break;
      }
      case 1: {
        auto check = std::make_shared<MMAgentCheck>();
        check->Feature = "MemoryCompression";
        checks.push_back(check);
        break;
      }
      default: {
        auto check = std::make_shared<NetAdapterBindingCheck>();
        check->ComponentId = "ms_tcpip6";
        check->ExpectedEnabled = true;
        checks.push_back(check);
      }
    }
    auto registryValue = std::make_shared<RegistryValueCheck>();
    registryValue->Hive = "HKLM";
    registryValue->Path = "SOFTWARE\\Bench";
    registryValue->Name = "v" + std::to_string(value % 50);
    registryValue->ExpectedValue = std::to_string(value % 50);
    registryValue->ValueKind = "DWord";
    checks.push_back(registryValue);
    return checks;
  }

  // The start of the stand-in tool that a probe of kind `probe % 3` makes, with its arguments.
  [[nodiscard]] platform::process::ProcessStartInfo BareStart(int probe) const {
    using tweaks::TweakExecutor;
    platform::process::ProcessStartInfo info;
    info.RedirectStandardOutput = info.RedirectStandardError = true;
    if (probe % kProbeKinds == 0) {
      info.FileName = (system32_ / "bcdedit.exe").string();
      info.Arguments = {"/enum", "{current}"};
    } else {
      info.FileName = (powerShell_ / "powershell.exe").string();
      info.Arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                        std::string(probe % kProbeKinds == 1 ? TweakExecutor::StateProbeCache::kMMAgentScript
                                                             : TweakExecutor::StateProbeCache::kBindingsScript)};
    }
    return info;
  }

  // How many stand-in starts were recorded since the last call.
  std::size_t TakeStarts() const {
    std::ifstream in(records_ / "calls.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::size_t n = 0;
    for (char c : text.str()) n += c == '\x1e';
    std::filesystem::remove(records_ / "calls.log");
    return n;
  }

private:
  std::filesystem::path root_, records_, system32_, powerShell_;
};

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The floor of one start: the bare system calls doing what a start with both outputs read
// does (posix_spawn with the same program and arguments, standard input from /dev/null, both
// outputs drained through poll until they close, waitpid). The exit status, or -1.
inline int BareRun(const platform::process::ProcessStartInfo& info) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv{const_cast<char*>(info.FileName.c_str())};
  for (const auto& a : info.Arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = info.FileName.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                     : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buffer[65536];
  for (int open = rc == 0 ? 2 : 0; open > 0;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (::read(f.fd, buffer, sizeof buffer) <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  for (const auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The floor of a round of probes: each start of `starts` done bare (BareRun), one after the
// other; the nanoseconds they took. A start that fails sets `failure`.
inline double TimeBareRuns(const std::vector<platform::process::ProcessStartInfo>& starts, std::string& failure) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& info : starts) {
    if (BareRun(info) != 0) failure = "a bare start failed";
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// The probed work of a benchmark and its floor, the bare starts of the same probes, alternated
// one round of each at a time, the side going first changing each round. `work()` does a
// round and gives how many of its `rowsOn` rows (named `rows` in a failure) it found on; the
// probe starts it made, `starts` in all, are counted outside the timing. `world` gives the
// floor's starts (`bareStarts`) and counts the recorded ones (`TakeStarts()`); `counter`
// names the starts of a round in the report.
template <class World, class Work>
void AlternateWithBareStarts(benchmark::State& state, const World& world, std::size_t starts, std::size_t rowsOn,
                             std::string_view rows, const char* counter, Work&& work) {
  const int kRounds = Rounds(10);
  (void)world.TakeStarts();
  std::string failure;
  auto runCase = [&](int) {
    std::size_t on = 0;
    const double ns = TimeNs([&] { on = work(); });
    const auto started = world.TakeStarts();
    if (started != starts || on != rowsOn) {
      failure = "expected " + std::to_string(starts) + " starts and " + std::to_string(rowsOn) + " " +
                std::string(rows) + " on, counted " + std::to_string(started) + " and " + std::to_string(on);
    }
    return ns;
  };
  auto runFloor = [&](int) {
    const double ns = TimeBareRuns(world.bareStarts, failure);
    (void)world.TakeStarts();
    return ns;
  };
  if (!SmokeRun()) runCase(0), runFloor(0);  // warm both sides
  for (auto _ : state) {
    const auto t = AlternateTimed(kRounds, 1, runCase, runFloor);
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    Report(state, t, kRounds, "ms");
    state.counters[counter] = static_cast<double>(starts);
  }
}

}  // namespace vexil::bench
