// Registry costs: value reads and writes through SafeRegistry against the same operations
// on the store directly (each write is durable: temporary file, flush, rename, folder flush),
// and the cold open of a large hive.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/registry_store.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "tweaks/safe_registry.h"

namespace reg = vexil::platform::registry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOperations = 100000;
constexpr int kBlock = 1000;  // the two sides alternate in blocks so that drift hits both alike

struct TempRoot {
  std::filesystem::path path;
  TempRoot() {
    path = std::filesystem::temp_directory_path() / ("vexil-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    vexil::platform::SetMachineRoot(path);
  }
  ~TempRoot() {
    vexil::platform::SetMachineRoot({});
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

constexpr std::string_view kPath = "SOFTWARE\\Tarvo\\Vexil\\Bench";

void Report(benchmark::State& state, double directNs, double safeNs) {
  state.counters["direct_us_per_op"] = directNs / kOperations / 1000.0;
  state.counters["safe_us_per_op"] = safeNs / kOperations / 1000.0;
  state.counters["safe_to_direct"] = safeNs / directNs;
}

void BM_ValueReads(benchmark::State& state) {
  TempRoot root;
  auto key = reg::CreateKey(reg::Hive::LocalMachine, kPath, reg::KeyAccess::ReadWrite);
  for (int i = 0; i < 16; ++i) (void)key.value().SetValue("v" + std::to_string(i), reg::RegistryValue::DWord(i));
  for (auto _ : state) {
    double direct = 0, safe = 0;
    for (int done = 0; done < kOperations; done += kBlock) {
      auto t0 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        auto k = reg::OpenKey(reg::Hive::LocalMachine, kPath, reg::KeyAccess::Read);
        benchmark::DoNotOptimize(k.value().GetValue("v" + std::to_string(i & 15)).value().Number);
      }
      auto t1 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        auto k = vexil::tweaks::SafeRegistry::OpenRead("HKLM", kPath);
        benchmark::DoNotOptimize(k->GetValue("v" + std::to_string(i & 15)).value().Number);
      }
      auto t2 = Clock::now();
      direct += std::chrono::duration<double, std::nano>(t1 - t0).count();
      safe += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    Report(state, direct, safe);
  }
}
BENCHMARK(BM_ValueReads)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ValueWrites(benchmark::State& state) {
  TempRoot root;
  (void)reg::CreateKey(reg::Hive::LocalMachine, kPath, reg::KeyAccess::ReadWrite);
  for (auto _ : state) {
    double direct = 0, safe = 0;
    for (int done = 0; done < kOperations; done += kBlock) {
      auto t0 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        auto k = reg::OpenKey(reg::Hive::LocalMachine, kPath, reg::KeyAccess::ReadWrite);
        if (k.value().SetValue("direct", reg::RegistryValue::DWord(i)) != reg::RegistryStatus::Ok) {
          state.SkipWithError("direct write failed");
          return;
        }
      }
      auto t1 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        auto k = vexil::tweaks::SafeRegistry::OpenWrite("HKLM", kPath);
        if (!k || k->SetValue("safe", reg::RegistryValue::DWord(i)) != reg::RegistryStatus::Ok) {
          state.SkipWithError("safe write failed");
          return;
        }
      }
      auto t2 = Clock::now();
      direct += std::chrono::duration<double, std::nano>(t1 - t0).count();
      safe += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    Report(state, direct, safe);
  }
}
BENCHMARK(BM_ValueWrites)->Iterations(1)->Unit(benchmark::kSecond);

// A hive of 50 000 keys (500 parents of 99 children, each key with two values), written once;
// each iteration opens it in a store that has never seen it, as a new process would.
void BM_ColdOpenOf50000Keys(benchmark::State& state) {
  TempRoot root;
  reg::detail::Tree tree;
  for (int p = 0; p < 500; ++p) {
    auto parent = std::make_unique<reg::detail::Node>();
    parent->Name = "Parent" + std::to_string(p);
    parent->Id = tree.NewId();
    for (int c = 0; c < 99; ++c) {
      auto child = std::make_unique<reg::detail::Node>();
      child->Name = "Child" + std::to_string(c);
      child->Id = tree.NewId();
      child->Values.push_back({"Start", "start", reg::RegistryValue::DWord(3)});
      child->Values.push_back({"DisplayName", "displayname", reg::RegistryValue::String("Service " + child->Name)});
      parent->Children.emplace(reg::detail::Fold(child->Name), std::move(child));
    }
    parent->Values.push_back({"Start", "start", reg::RegistryValue::DWord(2)});
    parent->Values.push_back({"Group", "group", reg::RegistryValue::String("Bench")});
    tree.Root.Children.emplace(reg::detail::Fold(parent->Name), std::move(parent));
  }
  const auto file = root.path / "registry" / "HKLM.hive";
  std::filesystem::create_directories(file.parent_path());
  const std::string bytes = reg::detail::SerializeTree(tree);
  std::ofstream(file, std::ios::binary) << bytes;

  for (auto _ : state) {
    reg::detail::HiveStore store(file);
    std::size_t keys = 0;
    (void)store.Read([&](const reg::detail::Tree& t) {
      keys = t.Root.Children.size() * (1 + t.Root.Children.begin()->second->Children.size());
      return reg::RegistryStatus::Ok;
    });
    benchmark::DoNotOptimize(keys);
  }
  state.counters["keys"] = 50000;
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ColdOpenOf50000Keys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
