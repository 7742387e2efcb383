// The session store's snapshot reads and the crash log's append, each against the bare
// operation underneath (a locked shared-pointer copy; an O_APPEND write of the same bytes).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "platform/machine_root.h"
#include "core/crash_log.h"
#include "core/session_state.h"
#include "core/system_directories.h"

namespace {

struct Item {
  std::string Id;
  std::string Name;
};

std::vector<Item> Items() {
  std::vector<Item> items;
  for (int i = 0; i < 500; ++i) items.push_back({"tweak." + std::to_string(i), "Tweak number " + std::to_string(i)});
  return items;
}

struct Block {
  std::vector<Item> Tweaks;
  std::optional<std::vector<Item>> BiosTweakCatalog;
};

std::mutex g_mutex;
std::shared_ptr<const std::vector<Item>> g_items = std::make_shared<const std::vector<Item>>(Items());

void BM_Baseline_LockedSharedCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<const std::vector<Item>> copy;
    {
      std::lock_guard lock(g_mutex);
      copy = g_items;
    }
    benchmark::DoNotOptimize(copy->size());
  }
}

void BM_SessionState_ListRead(benchmark::State& state) {
  for (auto _ : state) {
    auto list = vexil::shell::SessionState::Tweaks<Item>();
    benchmark::DoNotOptimize(list.size());
  }
}

// A machine root of its own for the file benchmarks, made and removed by main.
std::filesystem::path g_root;
const std::filesystem::path& BenchRoot() { return g_root; }

const std::exception_ptr& Sample() {
  static const auto e = std::make_exception_ptr(std::runtime_error(std::string(160, 'm')));
  return e;
}

void BM_Baseline_AppendWrite(benchmark::State& state) {
  auto path = BenchRoot() / "baseline.txt";
  const std::string entry = vexil::shell::CrashLog::BuildEntry(Sample(), "Shell.Bridge", std::chrono::system_clock::now());
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, entry.data(), entry.size()));
    ::close(fd);
  }
}

void BM_CrashLog_Write(benchmark::State& state) {
  for (auto _ : state) vexil::shell::CrashLog::Write(Sample(), "Shell.Bridge");
}

BENCHMARK(BM_Baseline_LockedSharedCopy)->Threads(1)->Threads(4);
BENCHMARK(BM_SessionState_ListRead)->Threads(1)->Threads(4);
BENCHMARK(BM_Baseline_AppendWrite);
BENCHMARK(BM_CrashLog_Write);

}  // namespace

int main(int argc, char** argv) {
  // Both sides run in a process that has started a thread, as the program always has: the C
  // library takes its single-thread shortcuts for locks and counts only until the first one.
  std::thread([] {}).join();
  vexil::shell::SessionState::SetTweaks(Block{Items(), std::nullopt});

  g_root = std::filesystem::temp_directory_path() / ("vexil-bench-core-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_root);
  vexil::platform::SetMachineRoot(g_root);
  vexil::shell::SystemDirectories::ResetForTests();
  const int status = vexil::bench::RunWithRatios(
      argc, argv,
      {{"BM_SessionState_ListRead/threads:1", "BM_Baseline_LockedSharedCopy/threads:1"},
       {"BM_SessionState_ListRead/threads:4", "BM_Baseline_LockedSharedCopy/threads:4"},
       {"BM_CrashLog_Write", "BM_Baseline_AppendWrite"}});
  vexil::platform::SetMachineRoot({});
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return status;
}
