// The session store's snapshot reads and the crash log's append, each against the bare
// operation underneath (a locked shared-pointer copy; an O_APPEND write of the same bytes),
// case and floor alternated in one loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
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

// Times the case and the floor on `threads` threads at once, `rounds` operations a thread of
// each, in alternating blocks of `block`: every thread runs the same side at the same time
// (the side going first changing from block to block), and a side's time is the wall time
// from its block's start on every thread to its end on the last one.
template <class C, class F>
vexil::bench::Alternation AlternateOnThreads(int threads, int rounds, int block, C runCase, F runFloor) {
  using Clock = std::chrono::steady_clock;
  vexil::bench::Alternation t;
  const int blocks = (rounds + block - 1) / block;
  // Each block is two phases, one per side; the barrier's completion, run by the last thread
  // to arrive, closes one phase and opens the next.
  int phase = 0;
  Clock::time_point phaseStart;
  std::barrier sync(threads, [&]() noexcept {
    const auto now = Clock::now();
    if (phase > 0) {
      const bool caseRan = ((phase - 1) % 2 == 0) == (((phase - 1) / 2) % 2 == 0);
      (caseRan ? t.CaseNs : t.FloorNs) += std::chrono::duration<double, std::nano>(now - phaseStart).count();
    }
    ++phase;
    phaseStart = Clock::now();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      sync.arrive_and_wait();  // opens the first phase
      for (int b = 0; b < blocks; ++b) {
        const int from = b * block, to = std::min(rounds, from + block);
        for (int side = 0; side < 2; ++side) {
          const bool caseNow = (side == 0) == (b % 2 == 0);
          for (int i = from; i < to; ++i) {
            if (caseNow) {
              runCase(i);
            } else {
              runFloor(i);
            }
          }
          sync.arrive_and_wait();
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return t;
}

// A snapshot read of the session's list against a locked shared-pointer copy, on one thread
// and on four at once.
void BM_SessionListReadVsLockedSharedCopy(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int kRounds = vexil::bench::Rounds(2'000'000, 1'000);
  constexpr int kBlock = 20'000;
  auto runCase = [&](int) {
    auto list = vexil::shell::SessionState::Tweaks<Item>();
    benchmark::DoNotOptimize(list.size());
  };
  auto runFloor = [&](int) {
    std::shared_ptr<const std::vector<Item>> copy;
    {
      std::lock_guard lock(g_mutex);
      copy = g_items;
    }
    benchmark::DoNotOptimize(copy->size());
  };
  for (auto _ : state) {
    const auto t = AlternateOnThreads(threads, kRounds, kBlock, runCase, runFloor);
    vexil::bench::Report(state, t, kRounds, "ns");
  }
}

// A machine root of its own for the file benchmarks, made and removed by main.
std::filesystem::path g_root;
const std::filesystem::path& BenchRoot() { return g_root; }

const std::exception_ptr& Sample() {
  static const auto e = std::make_exception_ptr(std::runtime_error(std::string(160, 'm')));
  return e;
}

// The crash log's append of an entry against an O_APPEND open, write and close of the same bytes.
void BM_CrashLogWriteVsAppendWrite(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(20'000, 10);
  constexpr int kBlock = 500;
  const auto path = BenchRoot() / "baseline.txt";
  const std::string entry = vexil::shell::CrashLog::BuildEntry(Sample(), "Shell.Bridge", std::chrono::system_clock::now());
  bool failed = false;
  auto runCase = [&](int) { vexil::shell::CrashLog::Write(Sample(), "Shell.Bridge"); };
  auto runFloor = [&](int) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    failed |= fd < 0 || ::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size());
    if (fd >= 0) ::close(fd);
  };
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(kRounds, kBlock, runCase, runFloor);
    if (failed) return state.SkipWithError("the floor's write failed");
    vexil::bench::Report(state, t, kRounds, "us");
  }
}

BENCHMARK(BM_SessionListReadVsLockedSharedCopy)->Arg(1)->Arg(4)->Iterations(1)->Repetitions(3)->UseRealTime()->Apply(vexil::bench::Smoke);
BENCHMARK(BM_CrashLogWriteVsAppendWrite)->Iterations(1)->Repetitions(3)->UseRealTime()->Apply(vexil::bench::Smoke);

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
  const int status = vexil::bench::RunWithRatios(argc, argv, {});
  vexil::platform::SetMachineRoot({});
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return status;
}
