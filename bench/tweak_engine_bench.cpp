// The tweak engine's two hot paths against the floor of the same work done bare:
// - evaluating 500 tweaks over 40 requests, one probe each (the per-request cache runs each
//   probe once), against the 40 starts of the same stand-in tools with the same arguments;
// - emptying a folder of 100 000 small files (measured before and after, as the cleanup
//   does), against "rm -rf" of the same tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include "core/system_directories.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tweaks/process_helper.h"
#include "tweaks/tweak_executor.h"

namespace fs = std::filesystem;
namespace reg = vexil::platform::registry;
namespace proc = vexil::platform::process;
using vexil::tweaks::TweakExecutor;
using namespace vexil::tweaks;

namespace {

constexpr int kRequests = 40;
constexpr int kTweaks = 500;

struct World {
  fs::path root;
  fs::path records;
  std::vector<std::vector<StateCheckList>> requests;  // per request, the tweaks' checks
  std::vector<proc::ProcessStartInfo> bareStarts;      // the same probe starts, one per request

  World() {
    root = fs::temp_directory_path() / ("vexil-bench-engine-" + std::to_string(proc::CurrentProcessId()));
    fs::create_directories(root);
    vexil::platform::SetMachineRoot(root);
    vexil::shell::SystemDirectories::ResetForTests();
    records = root / "records";
    fs::create_directories(records / "answers");
    ::setenv("VEXIL_STANDIN_DIR", records.c_str(), 1);
    const auto standIns = fs::path(VEXIL_SOURCE_DIR) / "tests" / "tweaks" / "stand-ins";
    const auto system32 = vexil::shell::SystemDirectories::System32();
    const auto ps = system32 / "WindowsPowerShell" / "v1.0";
    fs::create_directories(ps);
    for (const auto& [file, folder] : {std::pair{"powershell.exe", ps}, {"bcdedit.exe", system32}}) {
      fs::copy_file(standIns / file, folder / file);
      fs::copy_file(standIns / "record.sh", folder / "record.sh", fs::copy_options::skip_existing);
    }
    std::ofstream(records / "answers" / "bcdedit.out") << "identifier {current}\nnx OptIn\nhypervisorlaunchtype Off\n";
    std::ofstream(records / "answers" / "mmagent.out") << "MemoryCompression=False\nPageCombining=True\n";
    std::ofstream(records / "answers" / "bindings.out") << "ms_tcpip6=True\nms_lldp=False\n";

    auto key = reg::CreateKey(reg::Hive::LocalMachine, "SOFTWARE\\Bench", reg::KeyAccess::ReadWrite);
    for (int i = 0; i < 50; ++i) (void)key.value().SetValue("v" + std::to_string(i), reg::RegistryValue::DWord(i));

    requests.resize(kRequests);
    for (int t = 0; t < kTweaks; ++t) {
      const int r = t % kRequests;
      StateCheckList checks;
      switch (r % 3) {
        case 0: {
          auto c = std::make_shared<BcdValueCheck>();
          c->Field = "nx";
          c->ExpectedValue = "OptIn";
          checks.push_back(c);
          break;
        }
        case 1: {
          auto c = std::make_shared<MMAgentCheck>();
          c->Feature = "MemoryCompression";
          checks.push_back(c);
          break;
        }
        default: {
          auto c = std::make_shared<NetAdapterBindingCheck>();
          c->ComponentId = "ms_tcpip6";
          c->ExpectedEnabled = true;
          checks.push_back(c);
        }
      }
      auto value = std::make_shared<RegistryValueCheck>();
      value->Hive = "HKLM";
      value->Path = "SOFTWARE\\Bench";
      value->Name = "v" + std::to_string(t % 50);
      value->ExpectedValue = std::to_string(t % 50);
      value->ValueKind = "DWord";
      checks.push_back(value);
      auto exists = std::make_shared<RegistryKeyExistsCheck>();
      exists->Hive = "HKLM";
      exists->Path = "SOFTWARE\\Bench";
      checks.push_back(exists);
      requests[r].push_back(std::move(checks));
    }
    for (int r = 0; r < kRequests; ++r) {
      proc::ProcessStartInfo info;
      info.RedirectStandardOutput = info.RedirectStandardError = true;
      if (r % 3 == 0) {
        info.FileName = (system32 / "bcdedit.exe").string();
        info.Arguments = {"/enum", "{current}"};
      } else {
        info.FileName = (ps / "powershell.exe").string();
        info.Arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                          std::string(r % 3 == 1 ? TweakExecutor::StateProbeCache::kMMAgentScript
                                                 : TweakExecutor::StateProbeCache::kBindingsScript)};
      }
      bareStarts.push_back(std::move(info));
    }
  }
  ~World() {
    ::unsetenv("VEXIL_STANDIN_DIR");
    vexil::platform::SetMachineRoot({});
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::size_t TakeStarts() const {
    std::ifstream in(records / "calls.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::size_t n = 0;
    for (char c : text.str()) n += c == '\x1e';
    fs::remove(records / "calls.log");
    return n;
  }
};

World& TheWorld() {
  static World world;
  return world;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
