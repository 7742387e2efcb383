// Registry costs against floors measured in the same run:
//   DurableWrite/N   one value write in a hive of N keys, against one append of a record of
//                    the same size and one fdatasync, on the same file system
//   OpenAndRead      an open of a key and a read of its value in a hive of 50 000 keys,
//                    against a lookup of the same value in a mutex-guarded in-memory map
//   ColdOpen         a new process's first read of a 50 000-key hive, against reading its bytes
// Each pair alternates in blocks, so that drift of the machine hits both sides alike, and
// reports the ratio case / floor as its counter "ratio".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "platform/linux/registry_store.h"
#include "platform/machine_root.h"
#include "platform/registry.h"

namespace reg = vexil::platform::registry;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct TempRoot {
  fs::path path;
  TempRoot() {
    path = fs::temp_directory_path() / ("vexil-bench-registry-" + std::to_string(::getpid()));
    fs::create_directories(path / "registry");
    vexil::platform::SetMachineRoot(path);
  }
  ~TempRoot() {
    reg::detail::HiveStore::ForgetAll();
    vexil::platform::SetMachineRoot({});
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string KeyPath(int parent, int child) {
  return "SOFTWARE\\Bench\\Parent" + std::to_string(parent) + "\\Child" + std::to_string(child);
}

// A hive of `keys` keys: SOFTWARE\Bench\Parent<p>\Child<c>, 100 children a parent, each
// child with two values. Written as a new process would find it.
void WriteHive(const fs::path& file, int keys) {
  reg::detail::Tree tree;
  auto add = [&](reg::detail::Node& parent, std::string name) -> reg::detail::Node& {
    auto child = std::make_unique<reg::detail::Node>();
    child->Name = std::move(name);
    child->Id = tree.NewId();
    auto& ref = *child;
    parent.Children.emplace(reg::detail::Fold(ref.Name), std::move(child));
    return ref;
  };
  auto& bench = add(add(tree.Root, "SOFTWARE"), "Bench");
  int made = 2;
  for (int p = 0; made < keys; ++p) {
    auto& parent = add(bench, "Parent" + std::to_string(p));
    ++made;
    for (int c = 0; c < 100 && made < keys; ++c, ++made) {
      auto& child = add(parent, "Child" + std::to_string(c));
      child.Values.push_back({"Start", "start", reg::RegistryValue::DWord(3)});
      child.Values.push_back({"DisplayName", "displayname", reg::RegistryValue::String("Service " + child.Name)});
    }
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << reg::detail::SerializeTree(tree);
}

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

void Report(benchmark::State& state, double caseNs, double floorNs, int operations, const char* unit) {
  const double scale = unit[0] == 'u' ? 1000.0 : 1.0;
  state.counters[std::string("case_") + unit] = caseNs / operations / scale;
  state.counters[std::string("floor_") + unit] = floorNs / operations / scale;
  state.counters["ratio"] = caseNs / floorNs;
}

void BM_DurableWrite(benchmark::State& state) {
  constexpr int kOperations = 300, kBlock = 10;
  TempRoot root;
  const auto hive = root.path / "registry" / "HKLM.hive";
  WriteHive(hive, static_cast<int>(state.range(0)));
  auto key = reg::OpenKey(reg::Hive::LocalMachine, KeyPath(0, 0), reg::KeyAccess::ReadWrite);
  if (!key.ok() || key.value().SetValue("Start", reg::RegistryValue::DWord(1)) != reg::RegistryStatus::Ok) {
    state.SkipWithError("registry write failed");
    return;
  }
  // The floor appends a record as long as the one a value write appends.
  const auto before = fs::file_size(hive);
  (void)key.value().SetValue("Start", reg::RegistryValue::DWord(2));
  const std::string record(fs::file_size(hive) - before, 'r');
  const auto floorFile = root.path / "floor.log";
  const int fd = ::open(floorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  for (auto _ : state) {
    double registry = 0, floor = 0;
    for (int done = 0; done < kOperations; done += kBlock) {
      const auto t0 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        if (key.value().SetValue("Start", reg::RegistryValue::DWord(i)) != reg::RegistryStatus::Ok) {
          state.SkipWithError("registry write failed");
          return;
        }
      }
      const auto t1 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) || ::fdatasync(fd) != 0) {
          state.SkipWithError("floor write failed");
          return;
        }
      }
      const auto t2 = Clock::now();
      registry += Ns(t0, t1);
      floor += Ns(t1, t2);
    }
    Report(state, registry, floor, kOperations, "us");
  }
  ::close(fd);
  state.counters["record_bytes"] = static_cast<double>(record.size());
  state.counters["hive_MiB"] = static_cast<double>(fs::file_size(hive)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DurableWrite)->Arg(10)->Arg(1000)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OpenAndRead(benchmark::State& state) {
  constexpr int kOperations = 2'000'000, kBlock = 10'000, kKeys = 64;
  TempRoot root;
  WriteHive(root.path / "registry" / "HKLM.hive", 50000);
  std::vector<std::string> paths;
  std::mutex mutex;
  std::unordered_map<std::string, reg::RegistryValue> floorMap;
  for (int i = 0; i < kKeys; ++i) {
    paths.push_back(KeyPath(i * 7, i % 100));
    floorMap.emplace(paths.back() + "\\Start", reg::RegistryValue::DWord(3));
  }
  std::vector<std::string> floorKeys;
  for (const auto& p : paths) floorKeys.push_back(p + "\\Start");
  // Filler, so that the floor's map is as large as the hive.
  for (int i = 0; i < 100000; ++i) floorMap.emplace("filler" + std::to_string(i), reg::RegistryValue::DWord(0));

  for (auto _ : state) {
    double registry = 0, floor = 0;
    std::uint64_t sum = 0;
    for (int done = 0; done < kOperations; done += kBlock) {
      const auto t0 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        auto k = reg::OpenKey(reg::Hive::LocalMachine, paths[i % kKeys], reg::KeyAccess::Read);
        auto v = k.value().GetValue("Start");
        sum += v.value().Number;
      }
      const auto t1 = Clock::now();
      for (int i = done; i < done + kBlock; ++i) {
        reg::RegistryValue v;
        {
          std::lock_guard lock(mutex);
          v = floorMap.find(floorKeys[i % kKeys])->second;
        }
        sum += v.Number;
      }
      const auto t2 = Clock::now();
      registry += Ns(t0, t1);
      floor += Ns(t1, t2);
    }
    if (sum != 2ull * 3 * kOperations) state.SkipWithError("a read gave the wrong value");
    Report(state, registry, floor, kOperations, "ns");
    state.counters["reads_per_s"] = kOperations / (registry / 1e9);
  }
}
BENCHMARK(BM_OpenAndRead)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ColdOpen(benchmark::State& state) {
  constexpr int kRounds = 10;
  TempRoot root;
  const auto hive = root.path / "registry" / "HKLM.hive";
  WriteHive(hive, 50000);
  for (auto _ : state) {
    double registry = 0, floor = 0;
    for (int r = 0; r < kRounds; ++r) {
      const auto t0 = Clock::now();
      {
        reg::detail::HiveStore store(hive);
        std::size_t keys = 0;
        (void)store.Read([&](const reg::detail::Tree& t) {
          keys = t.Root.Children.size();
          return reg::RegistryStatus::Ok;
        });
        benchmark::DoNotOptimize(keys);
      }
      const auto t1 = Clock::now();
      {
        std::ifstream in(hive, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        benchmark::DoNotOptimize(bytes.data());
      }
      const auto t2 = Clock::now();
      registry += Ns(t0, t1);
      floor += Ns(t1, t2);
    }
    Report(state, registry, floor, kRounds, "us");
  }
  state.counters["hive_MiB"] = static_cast<double>(fs::file_size(hive)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ColdOpen)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return vexil::bench::RunWithRatios(argc, argv, {}); }
