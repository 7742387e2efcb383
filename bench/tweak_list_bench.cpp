// "getTweaks" through the bridge, reply text and all, over a catalog of 500 switches in 40
// categories, each category needing one of the three state probes (40 probe starts for the
// 40 lists), against the floor of the same work done bare: the 40 starts of the same
// stand-in tools with the same arguments through posix_spawn, poll and waitpid, alternated
// with the case in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "core/session_state.h"
#include "platform/process.h"
#include "probe_world.h"
#include "shell/message_handlers.h"
#include "shell/shell_bridge.h"
#include "shell/tweak_handlers.h"
#include "shell/window_ready.h"
#include "tweaks/tweak_executor.h"
#include "tweaks/tweak_model.h"

namespace proc = vexil::platform::process;
using namespace vexil::tweaks;
using vexil::shell::SessionState;

namespace {

constexpr int kCategories = 40;
constexpr int kTweaks = 500;

struct World {
  vexil::bench::ProbeWorld probes{"tweaklist"};
  std::vector<proc::ProcessStartInfo> bareStarts;  // one probe start per category

  std::mutex mutex;
  std::condition_variable replied;
  std::size_t replies = 0;
  std::size_t onRows = 0;  // rows answered with "state":true, counted from the reply text
  std::unique_ptr<vexil::shell::ShellBridge> bridge;

  World() {
    TweaksResponse catalog;
    for (int t = 0; t < kTweaks; ++t) {
      const int c = t % kCategories;
      TweakDefinition d;
      d.Id = "bench.t" + std::to_string(t);
      d.Name = "Tweak " + std::to_string(t);
      d.Category = "Category" + std::to_string(c);
      d.IsToggle = true;
      d.Group = "Group " + std::to_string(t % 7);
      d.Description = "What tweak " + std::to_string(t) + " changes, in a sentence or two of text.";
      d.DisplayOrder = t % 13;
      d.StateChecks = vexil::bench::ProbeWorld::Checks(c, t);
      catalog.Tweaks.push_back(std::move(d));
    }
    SessionState::SetTweaks(catalog);
    for (int c = 0; c < kCategories; ++c) bareStarts.push_back(probes.BareStart(c));

    vexil::shell::WindowReady::Set();
    bridge = std::make_unique<vexil::shell::ShellBridge>(vexil::shell::ShellBridge::Hooks{
        [this](const std::string& text) {
          std::size_t on = 0;
          for (auto at = text.find("\"state\":true"); at != std::string::npos; at = text.find("\"state\":true", at + 1)) ++on;
          std::lock_guard lock(mutex);
          ++replies;
          onRows += on;
          replied.notify_all();
        },
        nullptr});
    vexil::shell::RegisterTweakHandlers(*bridge, vexil::shell::ProgramTweakServices());
  }
  ~World() {
    bridge.reset();
    vexil::shell::WindowReady::ResetForTests();
    SessionState::Logout();
  }

  // Opens every category's tab one after the other, as the page does, and gives the rows
  // shown on.
  std::size_t ListEveryCategory() {
    {
      std::lock_guard lock(mutex);
      replies = 0;
      onRows = 0;
    }
    for (int c = 0; c < kCategories; ++c) {
      bridge->OnWebMessageReceived(R"({"type":"getTweaks","requestId":"b)" + std::to_string(c) +
                                   R"(","payload":{"category":"category)" + std::to_string(c) + "\"}}");
      std::unique_lock lock(mutex);
      replied.wait(lock, [&] { return replies == static_cast<std::size_t>(c) + 1; });
    }
    std::lock_guard lock(mutex);
    return onRows;
  }

  std::size_t TakeStarts() const { return probes.TakeStarts(); }
};

World& TheWorld() {
  static World world;
  return world;
}

// The lists and their floor alternate, one round of each at a time, the side going first
// changing each round; the check of the starts is not timed.
void BM_GetTweaksVsBareProbeStarts(benchmark::State& state) {
  constexpr int kRounds = 10;
  auto& world = TheWorld();
  (void)world.TakeStarts();
  std::string failure;
  auto runCase = [&](int) {
    std::size_t on = 0;
    const double ns = vexil::bench::TimeNs([&] { on = world.ListEveryCategory(); });
    const auto starts = world.TakeStarts();
    if (starts != kCategories || on != kTweaks) {
      failure = "expected 40 starts and 500 rows on, counted " + std::to_string(starts) + " and " + std::to_string(on);
    }
    return ns;
  };
  auto runFloor = [&](int) {
    const double ns = vexil::bench::TimeBareRuns(world.bareStarts, failure);
    (void)world.TakeStarts();
    return ns;
  };
  runCase(0), runFloor(0);  // warm both sides
  for (auto _ : state) {
    const auto t = vexil::bench::AlternateTimed(kRounds, 1, runCase, runFloor);
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    vexil::bench::Report(state, t, kRounds, "ms");
    state.counters["probe_starts"] = kCategories;
  }
}

BENCHMARK(BM_GetTweaksVsBareProbeStarts)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vexil::bench::RunWithRatios(argc, argv, {}); }
