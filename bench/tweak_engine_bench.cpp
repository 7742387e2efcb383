// The tweak engine's two hot paths against the floor of the same work done bare:
// - evaluating 500 tweaks over 40 requests, one probe each (the per-request cache runs each
//   probe once), against the 40 starts of the same stand-in tools with the same arguments;
// - emptying a folder of 100 000 small files (measured before and after, as the cleanup
//   does), against "rm -rf" of the same tree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/system_directories.h"
#include "platform/process.h"
#include "probe_world.h"
#include "tweaks/tweak_executor.h"

namespace fs = std::filesystem;
namespace proc = vexil::platform::process;
using vexil::tweaks::TweakExecutor;
using namespace vexil::tweaks;

namespace {

constexpr int kRequests = 40;
constexpr int kTweaks = 500;

struct World {
  vexil::bench::ProbeWorld probes{"engine"};
  std::vector<std::vector<StateCheckList>> requests;  // per request, the tweaks' checks
  std::vector<proc::ProcessStartInfo> bareStarts;      // the same probe starts, one per request

  World() {
    requests.resize(kRequests);
    for (int t = 0; t < kTweaks; ++t) {
      const int r = t % kRequests;
      StateCheckList checks = vexil::bench::ProbeWorld::Checks(r, t);
      auto exists = std::make_shared<RegistryKeyExistsCheck>();
      exists->Hive = "HKLM";
      exists->Path = "SOFTWARE\\Bench";
      checks.push_back(exists);
      requests[r].push_back(std::move(checks));
    }
    for (int r = 0; r < kRequests; ++r) bareStarts.push_back(probes.BareStart(r));
  }
  std::size_t TakeStarts() const { return probes.TakeStarts(); }
};

World& TheWorld() {
  static World world;
  return world;
}

using vexil::bench::Seconds;

// The machine this runs on is shared, so its load drifts: each iteration times the measured
// case and its floor back to back, and the ratio is of the two sums.
void BM_EvaluateCatalogVsBareStarts(benchmark::State& state) {
  auto& world = TheWorld();
  (void)world.TakeStarts();
  double engine = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::size_t on = 0;
    for (const auto& request : world.requests) {
      TweakExecutor::StateProbeCache cache;
      for (const auto& checks : request) on += TweakExecutor::CombineChecks(checks, cache) == TweakExecutor::TweakState::On;
    }
    auto t1 = std::chrono::steady_clock::now();
    const auto starts = world.TakeStarts();
    if (starts != kRequests || on != kTweaks) {
      state.SkipWithError(("expected 40 starts and 500 tweaks on, counted " + std::to_string(starts) + " and " +
                           std::to_string(on)).c_str());
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    for (const auto& info : world.bareStarts) benchmark::DoNotOptimize(proc::Run(info, std::nullopt));
    auto t3 = std::chrono::steady_clock::now();
    (void)world.TakeStarts();
    engine += Seconds(t1 - t0);
    bare += Seconds(t3 - t2);
  }
  state.counters["starts_per_evaluation"] = kRequests;
  state.counters["engine_ms"] = engine * 1000 / state.iterations();
  state.counters["bare_starts_ms"] = bare * 1000 / state.iterations();
  state.counters["ratio"] = engine / bare;
}

void MakeTree(const fs::path& top) {
  for (int d = 0; d < 100; ++d) {
    const auto dir = top / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".tmp")) << "sixteen bytes..";
  }
}

void BM_CleanupVsRmRf(benchmark::State& state) {
  (void)TheWorld();
  const auto top = vexil::shell::SystemDirectories::Temp() / "BenchJunk";
  const auto rmTop = vexil::shell::SystemDirectories::Temp() / "BenchRm";
  DeleteDirectoryAction action;
  action.Path = top.string();
  proc::ProcessStartInfo rm;
  rm.FileName = "rm";
  rm.Arguments = {"-rf", rmTop.string()};
  double engine = 0, bare = 0;
  for (auto _ : state) {
    MakeTree(top);
    MakeTree(rmTop);
    auto t0 = std::chrono::steady_clock::now();
    TweakExecutor::ExecuteDeleteDirectory(action);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(proc::Run(rm, std::nullopt));
    auto t2 = std::chrono::steady_clock::now();
    if (!fs::is_empty(top) || fs::exists(rmTop)) {
      state.SkipWithError("a tree was not removed");
      return;
    }
    engine += Seconds(t1 - t0);
    bare += Seconds(t2 - t1);
  }
  state.counters["cleanup_ms"] = engine * 1000 / state.iterations();
  state.counters["rm_rf_ms"] = bare * 1000 / state.iterations();
  state.counters["ratio"] = engine / bare;
}

BENCHMARK(BM_EvaluateCatalogVsBareStarts)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CleanupVsRmRf)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
