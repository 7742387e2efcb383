// "getTweaks" through the bridge, reply text and all, over a catalog of 500 switches in 40
// categories, each category needing one of the three state probes (40 probe starts for the
// 40 lists), against the floor of the same work done bare: the 40 starts of the same
// stand-in tools with the same arguments through posix_spawn, poll and waitpid, alternated
// with the case in the same run. Those starts dwarf the host's own work, so a second case
// takes them away: the same lists over checks that start no program, against the same
// replies built with the JSON library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  const int categories;
  const bool probing;                              // each category needs a probe start
  std::vector<proc::ProcessStartInfo> bareStarts;  // one probe start per category
  TweaksResponse catalog;

  std::mutex mutex;
  std::condition_variable replied;
  std::size_t replies = 0;
  std::size_t onRows = 0;  // rows answered with "state":true, counted from the reply text
  bool keepTexts = false;
  std::vector<std::string> texts;  // the replies, while keepTexts
  std::unique_ptr<vexil::shell::ShellBridge> bridge;

  // `tweaks` switches over `categories` lists; with `probing`, each list's tweaks need one of
  // the probe starts, else only registry values, which need no program started.
  World(int tweaks, int categories, bool probing) : categories(categories), probing(probing) {
    for (int t = 0; t < tweaks; ++t) {
      const int c = t % categories;
      TweakDefinition d;
      d.Id = "bench.t" + std::to_string(t);
      d.Name = "Tweak " + std::to_string(t);
      d.Category = "Category" + std::to_string(c);
      d.IsToggle = true;
      d.HasEnable = d.HasDisable = true;
      d.Group = "Group " + std::to_string(t % 7);
      d.Description = "What tweak " + std::to_string(t) + " changes, in a sentence or two of text.";
      d.DisplayOrder = t % 13;
      d.StateChecks = vexil::bench::ProbeWorld::Checks(c, t);
      if (!probing) d.StateChecks->erase(d.StateChecks->begin());  // the registry value alone
      catalog.Tweaks.push_back(std::move(d));
    }
    SessionState::SetTweaks(catalog);
    if (probing) {
      for (int c = 0; c < categories; ++c) bareStarts.push_back(probes.BareStart(c));
    }

    vexil::shell::WindowReady::Set();
    bridge = std::make_unique<vexil::shell::ShellBridge>(vexil::shell::ShellBridge::Hooks{
        [this](const std::string& text) {
          std::size_t on = 0;
          for (auto at = text.find("\"state\":true"); at != std::string::npos; at = text.find("\"state\":true", at + 1)) ++on;
          std::lock_guard lock(mutex);
          ++replies;
          onRows += on;
          if (keepTexts) texts.push_back(text);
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

  static std::string Request(int c) {
    return R"({"type":"getTweaks","requestId":"b)" + std::to_string(c) + R"(","payload":{"category":"category)" +
           std::to_string(c) + "\"}}";
  }

  // Opens every category's tab one after the other, as the page does, and gives the rows
  // shown on.
  std::size_t ListEveryCategory() {
    {
      std::lock_guard lock(mutex);
      replies = 0;
      onRows = 0;
    }
    for (int c = 0; c < categories; ++c) {
      bridge->OnWebMessageReceived(Request(c));
      std::unique_lock lock(mutex);
      replied.wait(lock, [&] { return replies == static_cast<std::size_t>(c) + 1; });
    }
    std::lock_guard lock(mutex);
    return onRows;
  }

  // The floor of the lists without probes: each category's reply built with the JSON library
  // from the same records, every switch on as the registry says, in the page's order, and
  // written out as text.
  std::vector<std::string> BareReplies() const {
    std::vector<std::string> out;
    for (int c = 0; c < categories; ++c) {
      const std::string category = "Category" + std::to_string(c);
      std::vector<const TweakDefinition*> rows;
      for (const auto& t : catalog.Tweaks) {
        if (t.Category == category) rows.push_back(&t);
      }
      std::stable_sort(rows.begin(), rows.end(),
                       [](const TweakDefinition* a, const TweakDefinition* b) { return a->DisplayOrder < b->DisplayOrder; });
      nlohmann::ordered_json tweaks = nlohmann::ordered_json::array();
      for (const TweakDefinition* t : rows) {
        tweaks.push_back({{"id", t->Id},
                          {"name", t->Name},
                          {"isToggle", t->IsToggle},
                          {"hasEnable", t->HasEnable},
                          {"hasDisable", t->HasDisable},
                          {"state", true},
                          {"partial", false},
                          {"group", *t->Group},
                          {"description", *t->Description}});
      }
      nlohmann::ordered_json reply = {
          {"type", "response"},
          {"payload",
           {{"requestId", "b" + std::to_string(c)}, {"payload", {{"tweaks", std::move(tweaks)}}}}}};
      out.push_back(reply.dump());
    }
    return out;
  }

  std::size_t TakeStarts() const { return probes.TakeStarts(); }
};

// The lists against their floor; the check of the starts is not timed.
void BM_GetTweaksVsBareProbeStarts(benchmark::State& state) {
  World world(kTweaks, kCategories, true);
  vexil::bench::AlternateWithBareStarts(state, world, kCategories, kTweaks, "rows", "probe_starts",
                                        [&] { return world.ListEveryCategory(); });
}

// Only the host's work: the same lists with state checks that start no program (the
// registry values alone, the probes' answers as good as cached), for `range(0)` switches over
// ten lists, against the same replies built and written with the JSON library. The replies
// are checked to be the floor's, byte for byte, outside the timing.
void BM_GetTweaksWithoutProbesVsJsonLibrary(benchmark::State& state) {
  constexpr int kLists = 10;
  const int tweaks = static_cast<int>(state.range(0));
  const int kRounds = vexil::bench::Rounds(tweaks >= 2000 ? 20 : 200, 1);
  World world(tweaks, kLists, false);
  {
    std::lock_guard lock(world.mutex);
    world.keepTexts = true;
  }
  const auto on = world.ListEveryCategory();
  std::vector<std::string> texts;
  {
    std::lock_guard lock(world.mutex);
    world.keepTexts = false;
    texts.swap(world.texts);
  }
  if (on != static_cast<std::size_t>(tweaks) || texts != world.BareReplies()) {
    return state.SkipWithError("the host's replies are not the floor's");
  }
  std::size_t bytes = 0;
  auto runCase = [&](int) { world.ListEveryCategory(); };
  auto runFloor = [&](int) {
    for (const auto& text : world.BareReplies()) bytes += text.size();
  };
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(kRounds, 1, runCase, runFloor);
    vexil::bench::Report(state, t, kRounds * kLists, "us");
  }
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_GetTweaksWithoutProbesVsJsonLibrary)->Arg(20)->Arg(200)->Arg(2000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vexil::bench::Smoke);

BENCHMARK(BM_GetTweaksVsBareProbeStarts)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vexil::bench::Smoke);

}  // namespace

int main(int argc, char** argv) { return vexil::bench::RunWithRatios(argc, argv, {}); }
