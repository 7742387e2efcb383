// Registry costs against floors measured in the same run:
//   DurableWrite/N   one value write in a hive of N keys, against one append of a record of
//                    the same size and one fdatasync, on the same file system
//   CompactingWrite  a write that compacts a hive (deleting a subtree of 60 000 keys from one
//                    of 110 000): against the same system calls bare, one append and fdatasync
//                    of the record, then the surviving tree's bytes written to a new file,
//                    fdatasync, rename over the old one and a flush of the folder
//   OpenAndRead/0    an open of a key and a read of its value, over 64 keys of a hive of 50 000
//                    keys, against a lookup of the same value in a mutex-guarded in-memory map
//   OpenAndRead/N    the same spread over every key with values of a hive of N keys, in an
//                    order shuffled by a generator of fixed seed (the same order every run)
//   ReadOpenKey/..   a read of a value from a key already open, against the same floor
//   ColdOpen         a new process's first read of a 50 000-key hive, against reading the
//                    same bytes, checking the CRC-32 of each piece and parsing them into a
//                    map from path to values
//   CraftedOpen/..   crafted hives: subkeys in reverse order, and damage that a search for
//                    intact entries finds a candidate in at every eighth byte (see below)
// Each pair alternates in blocks (the side going first changing each block), so that drift of
// the machine hits both sides alike, and reports the ratio case / floor as its counter "ratio".
#include <fcntl.h>
#include <unistd.h>
#include <libdeflate.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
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
// child with two values, and as many again under SOFTWARE\<doomed> when one is named. Written
// as a new process would find it.
void WriteHive(const fs::path& file, int keys, const std::string& doomed = {}, int doomedKeys = 0) {
  reg::detail::Tree tree;
  auto add = [&](reg::detail::Node& parent, std::string name) -> reg::detail::Node& {
    return tree.AddKey(parent, std::move(name));
  };
  auto& software = add(tree.Root, "SOFTWARE");
  auto fill = [&](reg::detail::Node& top, int count) {
    int made = 2;
    for (int p = 0; made < count; ++p) {
      auto& parent = add(top, "Parent" + std::to_string(p));
      ++made;
      for (int c = 0; c < 100 && made < count; ++c, ++made) {
        auto& child = add(parent, "Child" + std::to_string(c));
        child.Values.push_back({"Start", "start", reg::RegistryValue::DWord(3)});
        child.Values.push_back({"DisplayName", "displayname", reg::RegistryValue::String("Service " + child.Name)});
      }
    }
  };
  fill(add(software, "Bench"), keys);
  if (!doomed.empty()) fill(add(software, doomed), doomedKeys);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << reg::detail::SerializeTree(tree);
}

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

void BM_DurableWrite(benchmark::State& state) {
  const int kOperations = vexil::bench::Rounds(300, 10);
  constexpr int kBlock = 10;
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

  bool failed = false;
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(
        kOperations, kBlock,
        [&](int i) { failed |= key.value().SetValue("Start", reg::RegistryValue::DWord(i)) != reg::RegistryStatus::Ok; },
        [&](int) {
          failed |= ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) || ::fdatasync(fd) != 0;
        });
    if (failed) return state.SkipWithError("a write failed");
    vexil::bench::Report(state, t, kOperations, "us");
  }
  ::close(fd);
  state.counters["record_bytes"] = static_cast<double>(record.size());
  state.counters["hive_MiB"] = static_cast<double>(fs::file_size(hive)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DurableWrite)->Arg(10)->Arg(1000)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond)->Apply(vexil::bench::Smoke);

// Deleting a large subtree makes most of the hive dead, so that the write compacts it.
void BM_CompactingWrite(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(6);
  constexpr int kBlock = 1;
  TempRoot root;
  const auto hive = root.path / "registry" / "HKLM.hive";
  WriteHive(hive, 50000, "Doomed", 60000);
  const std::string whole = [&] {
    std::ifstream in(hive, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }();
  // What the compaction writes: the tree without the doomed subtree.
  WriteHive(root.path / "survivor", 50000);
  const std::string survivor = [&] {
    std::ifstream in(root.path / "survivor", std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }();
  const std::string record(40, 'r');  // about the size of a delete record
  const auto floorDir = root.path / "floor";
  fs::create_directories(floorDir);
  bool compacted = true;

  auto prepare = [&] {
    reg::detail::HiveStore::ForgetAll();
    std::ofstream(hive, std::ios::binary | std::ios::trunc) << whole;
    (void)reg::OpenKey(reg::Hive::LocalMachine, "SOFTWARE", reg::KeyAccess::Read);  // loaded before timing
  };
  double caseNs = 0, floorNs = 0;
  auto runCase = [&] {
    prepare();
    const auto t0 = Clock::now();
    const auto s = reg::RootKey(reg::Hive::LocalMachine).DeleteTree("SOFTWARE\\Doomed");
    const auto t1 = Clock::now();
    compacted = compacted && s == reg::RegistryStatus::Ok && fs::file_size(hive) < whole.size() / 2;
    caseNs += Ns(t0, t1);
  };
  auto runFloor = [&] {
    const auto log = floorDir / "log";
    const auto target = floorDir / "hive";
    const auto temp = floorDir / "hive.tmp";
    std::ofstream(log, std::ios::binary | std::ios::trunc) << whole;
    const auto t0 = Clock::now();
    const int lfd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool appended = ::write(lfd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
                          ::fdatasync(lfd) == 0;
    ::close(lfd);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = ::write(fd, survivor.data(), survivor.size()) == static_cast<ssize_t>(survivor.size()) &&
                         ::fdatasync(fd) == 0;
    ::close(fd);
    const bool renamed = ::rename(temp.c_str(), target.c_str()) == 0;
    const int dfd = ::open(floorDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = ::fsync(dfd) == 0;
    ::close(dfd);
    const auto t1 = Clock::now();
    compacted = compacted && appended && written && renamed && flushed;
    floorNs += Ns(t0, t1);
  };
  for (auto _ : state) {
    caseNs = floorNs = 0;
    (void)vexil::bench::Alternate(kRounds, kBlock, [&](int) { runCase(); }, [&](int) { runFloor(); });
    if (!compacted) return state.SkipWithError("the write did not compact the hive, or a floor call failed");
    vexil::bench::Report(state, {caseNs, floorNs}, kRounds, "ms");
  }
  state.counters["hive_MiB"] = static_cast<double>(whole.size()) / (1024.0 * 1024.0);
  state.counters["compacted_MiB"] = static_cast<double>(survivor.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CompactingWrite)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->Apply(vexil::bench::Smoke);

// The floor of both read benchmarks: the same value looked up by path in a mutex-guarded map
// with as many entries as the hive has keys (at least 100 000 for the hot case).
struct MapFloor {
  std::mutex mutex;
  std::unordered_map<std::string, reg::RegistryValue> map;
  std::vector<std::string> keys;
  MapFloor(const std::vector<std::string>& paths, std::size_t entries) {
    for (const auto& p : paths) {
      keys.push_back(p + "\\Start");
      map.emplace(keys.back(), reg::RegistryValue::DWord(3));
    }
    for (int i = 0; map.size() < entries; ++i) map.emplace("filler" + std::to_string(i), reg::RegistryValue::DWord(0));
  }
  std::uint64_t Read(int i) {
    reg::RegistryValue v;
    {
      std::lock_guard lock(mutex);
      v = map.find(keys[i % keys.size()])->second;
    }
    return v.Number;
  }
};

// What a read benchmark of argument `spread` reads: 0 for 64 keys of a hive of 50 000 (all
// within the cache of paths); otherwise every key with values of a hive of `spread` keys, in
// an order shuffled by a fixed seed so that every run reads the same order.
struct ReadCase {
  int hiveKeys;
  std::vector<std::string> paths;
  std::size_t floorEntries;
};
ReadCase ReadPaths(int spread) {
  ReadCase c{spread == 0 ? 50000 : spread, {}, 0};
  if (spread == 0) {
    for (int i = 0; i < 64; ++i) c.paths.push_back(KeyPath(i * 7, i % 100));
    c.floorEntries = 100000 + c.paths.size();
    return c;
  }
  // WriteHive's shape: SOFTWARE, Bench, then each parent followed by its (up to 100) children.
  for (int made = 2, p = 0; made < spread; ++p) {
    ++made;
    for (int ch = 0; ch < 100 && made < spread; ++ch, ++made) c.paths.push_back(KeyPath(p, ch));
  }
  std::mt19937_64 gen(50);
  for (std::size_t i = c.paths.size() - 1; i > 0; --i) std::swap(c.paths[i], c.paths[gen() % (i + 1)]);
  // Copied in the order read, as the floor's keys are, so that both sides find their inputs
  // laid out alike in memory.
  c.paths = std::vector<std::string>(c.paths.begin(), c.paths.end());
  c.floorEntries = static_cast<std::size_t>(spread);
  return c;
}

// A read benchmark's hive, written as a new process would find it, and its floor.
struct ReadWorld {
  TempRoot root;
  ReadCase c;
  MapFloor floor;
  explicit ReadWorld(int spread) : c(Written(root, spread)), floor(c.paths, c.floorEntries) {}

private:
  static ReadCase Written(const TempRoot& root, int spread) {
    ReadCase c = ReadPaths(spread);
    WriteHive(root.path / "registry" / "HKLM.hive", c.hiveKeys);
    return c;
  }
};

// Times `read(i)`, which gives the value of "Start" (3) of the i-th key read, against the
// floor's look-up of the same value, and reports both.
template <class F>
void TimeReads(benchmark::State& state, ReadWorld& world, int operations, F&& read) {
  constexpr int kBlock = 10'000;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    const auto t = vexil::bench::Alternate(
        operations, kBlock, [&](int i) { sum += read(i); }, [&](int i) { sum += world.floor.Read(i); });
    if (sum != 2ull * 3 * operations) state.SkipWithError("a read gave the wrong value");
    vexil::bench::Report(state, t, operations, "ns");
    state.counters["reads_per_s"] = operations / (t.CaseNs / 1e9);
  }
  state.counters["keys_read"] = static_cast<double>(world.c.paths.size());
}

void BM_OpenAndRead(benchmark::State& state) {
  ReadWorld world(static_cast<int>(state.range(0)));
  const auto& paths = world.c.paths;
  // The hive is read into memory before timing: a first read of the file is ColdOpen's.
  if (!reg::OpenKey(reg::Hive::LocalMachine, paths[0], reg::KeyAccess::Read).ok()) {
    return state.SkipWithError("the hive could not be read");
  }
  TimeReads(state, world, vexil::bench::Rounds(2'000'000, 10'000), [&](int i) {
    auto k = reg::OpenKey(reg::Hive::LocalMachine, paths[i % paths.size()], reg::KeyAccess::Read);
    return k.value().GetValue("Start").value().Number;
  });
}
BENCHMARK(BM_OpenAndRead)->Arg(0)->Arg(10000)->Arg(100000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->Apply(vexil::bench::Smoke);

void BM_ReadOpenKey(benchmark::State& state) {
  ReadWorld world(static_cast<int>(state.range(0)));
  std::vector<reg::RegistryKey> keys;
  for (const auto& p : world.c.paths) {
    keys.push_back(std::move(reg::OpenKey(reg::Hive::LocalMachine, p, reg::KeyAccess::Read).value()));
  }
  TimeReads(state, world, vexil::bench::Rounds(4'000'000, 10'000),
            [&](int i) { return keys[i % keys.size()].GetValue("Start").value().Number; });
}
BENCHMARK(BM_ReadOpenKey)->Arg(0)->Arg(10000)->Arg(100000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->Apply(vexil::bench::Smoke);

// The floor's parse: the snapshot format walked once, each key's values put in a map by the
// key's folded path.
using FlatHive = std::unordered_map<std::string, std::vector<std::pair<std::string, reg::RegistryValue>>>;

struct FloorReader {
  std::string_view in;
  bool Take(std::size_t n, std::string_view& out) {
    if (in.size() < n) return false;
    out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::string_view b;
    if (!Take(4, b)) return false;
    std::memcpy(&v, b.data(), 4);
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::string_view b;
    if (!Take(8, b)) return false;
    std::memcpy(&v, b.data(), 8);
    return true;
  }
  bool Text(std::string_view& s) {
    std::uint32_t n = 0;
    return U32(n) && Take(n, s);
  }
  // One piece's keys, which come in tree order: `path` holds the ids and folded paths of the
  // keys from the root down to the key before.
  bool Piece(std::vector<std::pair<std::uint64_t, std::string>>& path, FlatHive& out) {
    std::string_view tag, flags, name;
    std::uint32_t count = 0;
    if (!Take(1, tag) || !U32(count)) return false;
    path.resize(1);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint64_t id = 0;
      if (!U64(id) || !Take(1, flags) || !Text(name)) return false;
      path.emplace_back(id, Folded(path.back().second, name));
    }
    while (!in.empty()) {
      std::uint64_t id = 0, parent = 0;
      if (!U64(id) || !U64(parent) || !Take(1, flags) || !Text(name) || !U32(count)) return false;
      std::string key;
      if (parent != 0) {
        while (path.size() > 1 && path.back().first != parent) path.pop_back();
        key = Folded(path.back().second, name);
      }
      auto& values = out[key];
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view valueName, kind, text;
        std::uint32_t number = 0;
        if (!Text(valueName) || !Take(1, kind)) return false;
        reg::RegistryValue v;
        if (kind[0] == static_cast<char>(reg::ValueKind::DWord)) {
          if (!U32(number)) return false;
          v = reg::RegistryValue::DWord(number);
        } else if (kind[0] == static_cast<char>(reg::ValueKind::String)) {
          if (!Text(text)) return false;
          v = reg::RegistryValue::String(std::string(text));
        } else {
          return false;  // the bench's hives hold no other kinds
        }
        values.emplace_back(std::string(valueName), std::move(v));
      }
      if (parent != 0) path.emplace_back(id, std::move(key));
    }
    return true;
  }
  static std::string Folded(const std::string& parent, std::string_view name) {
    std::string path = parent.empty() ? std::string(name) : parent + "\\" + std::string(name);
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path;
  }
};

// The floor of a first read: the file's bytes read, the CRC-32 of each piece checked and the
// pieces parsed into a map from path to values; with `everyByte`, also the CRC-32 of the four
// bytes at every place of the file and one CRC-32 over all of it, the least a search for
// intact entries at any place does. Returns the keys read.
std::size_t FloorRead(const fs::path& hive, bool everyByte) {
  const int fd = ::open(hive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  const bool read = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  // Header: magic, next id and its CRC-32; then pieces, each with its length, the length's
  // CRC-32, the keys and the CRC-32 of length and keys.
  if (!read || bytes.size() < 20) return 0;
  std::size_t at = 20;
  if (everyByte) {
    benchmark::DoNotOptimize(libdeflate_crc32(0, bytes.data(), bytes.size()));
    std::size_t first = bytes.size();
    for (std::size_t i = 20; i + 12 <= bytes.size(); ++i) {
      std::uint32_t crc = 0;
      std::memcpy(&crc, bytes.data() + i + 4, 4);
      if (libdeflate_crc32(0, bytes.data() + i, 4) == crc && bytes[i + 8] == '\x80' && first == bytes.size()) first = i;
    }
    at = first;
  }
  FlatHive flat;
  std::vector<std::pair<std::uint64_t, std::string>> path{{1, std::string()}};
  while (at + 12 <= bytes.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    const char* p = bytes.data() + at;
    benchmark::DoNotOptimize(libdeflate_crc32(libdeflate_crc32(0, p, 4), p + 8, length));
    FloorReader r{std::string_view(bytes.data() + at + 8, length)};
    const bool last = bytes[at + 8] == '\x81';
    if (!r.Piece(path, flat)) return 0;
    at += 12 + length;
    if (last) break;
  }
  return flat.size();
}

void BM_ColdOpen(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(10);
  constexpr int kBlock = 1;
  TempRoot root;
  const auto hive = root.path / "registry" / "HKLM.hive";
  WriteHive(hive, 50000);
  std::size_t keys = 0, floorKeys = 0;
  auto runCase = [&](int) {
    reg::detail::HiveStore store(hive);
    (void)store.Read([&](const reg::detail::Tree& t) {
      keys = t.NextId - 1;
      return reg::RegistryStatus::Ok;
    });
  };
  auto runFloor = [&](int) { floorKeys = FloorRead(hive, false); };
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(kRounds, kBlock, runCase, runFloor);
    if (keys < 50000 || floorKeys != keys) return state.SkipWithError("the two sides read different trees");
    vexil::bench::Report(state, t, kRounds, "ms");
  }
  state.counters["hive_MiB"] = static_cast<double>(fs::file_size(hive)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ColdOpen)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->Apply(vexil::bench::Smoke);


// Crafted hives, read by the store (parsed only: a damaged file would be mended) against the
// floor of FloorRead:
//   CraftedOpen/0  200 000 subkeys of one key in its snapshot, in reverse order of their names
//   CraftedOpen/1  4 MiB of damage before the pieces of a 10 000-key hive, where every eighth
//                  byte starts a length that checks and claims a payload of 1 MiB
void BM_CraftedOpen(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(5);
  TempRoot root;
  const auto hive = root.path / "registry" / "HKLM.hive";
  std::string bytes;
  if (state.range(0) == 0) {
    reg::detail::Tree tree;
    auto& parent = tree.AddKey(tree.Root, "Reversed");
    for (int i = 200000; i > 0; --i) {
      auto key = std::make_unique<reg::detail::Node>();
      key->Name = "Key" + std::to_string(1000000 + i);
      key->Id = tree.NewId();
      key->Values.push_back({"Start", "start", reg::RegistryValue::DWord(3)});
      parent.Children.PushBackUnordered(reg::detail::Fold(key->Name), std::move(key));
    }
    bytes = reg::detail::SerializeTree(tree);
  } else {
    WriteHive(hive, 10000);
    std::ifstream in(hive, std::ios::binary);
    const std::string sound{std::istreambuf_iterator<char>(in), {}};
    std::string unit(8, '\0');
    const std::uint32_t length = 1u << 20;
    std::memcpy(unit.data(), &length, 4);
    const std::uint32_t crc = libdeflate_crc32(0, unit.data(), 4);
    std::memcpy(unit.data() + 4, &crc, 4);
    std::string damage;
    while (damage.size() < (4u << 20)) damage += unit;
    bytes = sound.substr(0, 20) + damage + sound.substr(20);
  }
  std::ofstream(hive, std::ios::binary | std::ios::trunc) << bytes;
  std::size_t keys = 0, floorKeys = 0;
  auto runCase = [&](int) {
    reg::detail::Tree tree;
    (void)reg::detail::ParseTree(bytes, tree);
    std::vector<const reg::detail::Node*> pending{&tree.Root};
    keys = 0;
    while (!pending.empty()) {
      const auto* n = pending.back();
      pending.pop_back();
      keys += !n->Values.empty();
      for (const auto& [folded, child] : n->Children) pending.push_back(child.get());
    }
  };
  auto runFloor = [&](int) { floorKeys = FloorRead(hive, state.range(0) == 1); };
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(kRounds, 1, runCase, runFloor);
    // The floor's map also holds the keys without values that the store's count leaves out.
    if (keys == 0 || floorKeys < keys) return state.SkipWithError("the two sides read different trees");
    vexil::bench::Report(state, t, kRounds, "ms");
  }
  state.counters["hive_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CraftedOpen)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->Apply(vexil::bench::Smoke);

}  // namespace

int main(int argc, char** argv) { return vexil::bench::RunWithRatios(argc, argv, {}); }
