// The tweak engine's two hot paths against the floor of the same work done bare:
// - evaluating 500 tweaks over 40 requests, one probe each (the per-request cache runs each
//   probe once), against the 40 starts of the same stand-in tools with the same arguments
//   through posix_spawn, poll and waitpid;
// - emptying a folder of 100 000 small files (measured before and after, as the cleanup
//   does), against "rm -rf" of the same tree started the same bare way.
// Case and floor alternate in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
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

// The evaluation against its floor; the check of the starts is not timed.
void BM_EvaluateCatalogVsBareStarts(benchmark::State& state) {
  auto& world = TheWorld();
  vexil::bench::AlternateWithBareStarts(state, world, kRequests, kTweaks, "tweaks", "starts_per_evaluation", [&] {
    std::size_t on = 0;
    for (const auto& request : world.requests) {
      TweakExecutor::StateProbeCache cache;
      for (const auto& checks : request) on += TweakExecutor::CombineChecks(checks, cache) == TweakExecutor::TweakState::On;
    }
    return on;
  });
}

// 100 folders of 1 000 small files (of 10 in a smoke run).
void MakeTree(const fs::path& top) {
  const int files = vexil::bench::Rounds(1000, 10);
  for (int d = 0; d < 100; ++d) {
    const auto dir = top / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".tmp")) << "sixteen bytes..";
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
  bool removed = true;
  // Each round makes its tree first, untimed.
  auto runCase = [&](int) {
    MakeTree(top);
    const double ns = vexil::bench::TimeNs([&] { TweakExecutor::ExecuteDeleteDirectory(action, TweakExecutor::Services{}); });
    removed = removed && fs::is_empty(top);
    return ns;
  };
  auto runFloor = [&](int) {
    MakeTree(rmTop);
    const double ns = vexil::bench::TimeNs([&] { removed = removed && vexil::bench::BareRun(rm) == 0; });
    removed = removed && !fs::exists(rmTop);
    return ns;
  };
  for (auto _ : state) {
    const int rounds = vexil::bench::Rounds(2);
    const auto t = vexil::bench::AlternateTimed(rounds, 1, runCase, runFloor);
    if (!removed) return state.SkipWithError("a tree was not removed");
    vexil::bench::Report(state, t, rounds, "ms");
  }
}

BENCHMARK(BM_EvaluateCatalogVsBareStarts)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vexil::bench::Smoke);
BENCHMARK(BM_CleanupVsRmRf)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vexil::bench::Smoke);

}  // namespace

int main(int argc, char** argv) { return vexil::bench::RunWithRatios(argc, argv, {}); }
