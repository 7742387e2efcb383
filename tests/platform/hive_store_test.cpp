// The hive files on disk: appends, torn tails, damage, compaction, and several processes
// sharing one hive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/temp_machine_root.h"
#include "platform/linux/registry_store.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace reg = vexil::platform::registry;
namespace fs = std::filesystem;
using reg::Hive;
using reg::KeyAccess;
using reg::RegistryStatus;
using reg::RegistryValue;
using reg::detail::HiveStore;

namespace {

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint32_t U32At(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().filename());
  }
  return out;
}

class HiveStoreTest : public ::testing::Test {
protected:
  void SetUp() override { HiveStore::ForgetAll(); }
  void TearDown() override { HiveStore::ForgetAll(); }

  fs::path Hklm() const { return root_.path() / "registry" / "HKLM.hive"; }

  // A value as a process that has only the file finds it; nullopt when the key or value is
  // missing.
  std::optional<RegistryValue> FromDisk(std::string_view path, std::string_view name) const {
    HiveStore fresh(Hklm());
    std::optional<RegistryValue> out;
    const auto s = fresh.Read([&](const reg::detail::Tree& t) {
      const reg::detail::Node* n = &t.Root;
      std::string_view rest = path;
      while (!rest.empty() && n) {
        const auto cut = rest.find('\\');
        n = n->Child(reg::detail::Fold(rest.substr(0, cut)));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      }
      if (n) {
        if (const auto* v = n->FindValue(reg::detail::Fold(name))) out = v->Data;
      }
      return RegistryStatus::Ok;
    });
    EXPECT_EQ(s, RegistryStatus::Ok);
    return out;
  }

  static reg::RegistryKey Key(std::string_view path) {
    auto k = reg::CreateKey(Hive::LocalMachine, path, KeyAccess::ReadWrite);
    EXPECT_TRUE(k.ok()) << path << ": " << reg::StatusName(k.status());
    return std::move(k).value();
  }

  vexil::testing::TempMachineRoot root_;
};

// --- appends ---------------------------------------------------------------------------------

TEST_F(HiveStoreTest, AWriteToALargeHiveAppendsOneSmallRecordAndRewritesNothing) {
  reg::detail::Tree tree;
  for (int p = 0; p < 50; ++p) {
    auto& parent = tree.AddKey(tree.Root, "Parent" + std::to_string(p));
    for (int c = 0; c < 100; ++c)
      tree.AddKey(parent, "Child" + std::to_string(c)).Values.push_back({"Start", "start", RegistryValue::DWord(3)});
  }
  Put(Hklm(), reg::detail::SerializeTree(tree));

  auto key = Key("Parent7\\Child42");
  for (std::uint32_t v : {4u, 2u}) {
    const std::string before = Bytes(Hklm());
    ASSERT_EQ(key.SetValue("Start", RegistryValue::DWord(v)), RegistryStatus::Ok);
    const std::string after = Bytes(Hklm());
    ASSERT_GT(after.size(), before.size());
    EXPECT_LT(after.size() - before.size(), 64u) << "more than one value's record was written";
    EXPECT_EQ(after.substr(0, before.size()), before) << "bytes already in the file changed";
    EXPECT_EQ(FromDisk("Parent7\\Child42", "start"), RegistryValue::DWord(v));
  }
  EXPECT_EQ(FromDisk("Parent49\\Child99", "Start"), RegistryValue::DWord(3));
}

// Every operation kind, replayed from the log by a process that starts from the file.
TEST_F(HiveStoreTest, TheLogReplaysToTheTreeThatWroteIt) {
  auto key = Key("SOFTWARE\\Log\\Deep");
  ASSERT_EQ(key.SetValue("Keep", RegistryValue::MultiString({"a", "", "b"})), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue("gone", RegistryValue::DWord(1)), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue("KEEP", RegistryValue::QWord(7)), RegistryStatus::Ok);
  ASSERT_EQ(key.DeleteValue("Gone"), RegistryStatus::Ok);
  Key("SOFTWARE\\Log\\Doomed\\Child");
  ASSERT_EQ(reg::RootKey(Hive::LocalMachine).DeleteTree("SOFTWARE\\Log\\Doomed"), RegistryStatus::Ok);
  Key("SOFTWARE\\Log\\Doomed");  // the same name again, a new key
  ASSERT_EQ(reg::SetAccessList(Hive::LocalMachine, "SOFTWARE\\Log\\Deep", {false, true, false, false}),
            RegistryStatus::Ok);

  reg::detail::Tree replayed;
  ASSERT_TRUE(reg::detail::ParseTree(Bytes(Hklm()), replayed));
  HiveStore::ForgetAll();
  EXPECT_EQ(reg::GetAccessList(Hive::LocalMachine, "SOFTWARE\\Log\\Deep").value(),
            (reg::KeyAccessList{false, true, false, false}));
  auto deep = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Log\\Deep", KeyAccess::Read);
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep.value().ValueNames().value(), std::vector<std::string>{"Keep"});
  EXPECT_EQ(deep.value().GetValue("keep").value(), RegistryValue::QWord(7));
  auto log = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Log", KeyAccess::Read);
  EXPECT_EQ(log.value().SubKeyNames().value(), (std::vector<std::string>{"Deep", "Doomed"}));
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Log\\Doomed\\Child", KeyAccess::Read).status(),
            RegistryStatus::NotFound);
  // What the log built is what a snapshot of it holds.
  reg::detail::Tree again;
  ASSERT_TRUE(reg::detail::ParseTree(reg::detail::SerializeTree(replayed), again));
  EXPECT_EQ(reg::detail::SerializeTree(again), reg::detail::SerializeTree(replayed));
}

// --- torn tails and damage ---------------------------------------------------------------------

TEST_F(HiveStoreTest, ATornLastRecordIsDroppedAndEverythingBeforeItKept) {
  auto key = Key("SOFTWARE\\Torn");
  ASSERT_EQ(key.SetValue("a", RegistryValue::DWord(1)), RegistryStatus::Ok);
  const std::size_t start = Bytes(Hklm()).size();
  // Longer than the record written after the cut, so that leftovers of it would show.
  ASSERT_EQ(key.SetValue("b", RegistryValue::String(std::string(40, 'b'))), RegistryStatus::Ok);
  const std::string whole = Bytes(Hklm());
  const std::size_t end = whole.size();

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  for (std::size_t cut = start; cut < end; ++cut) cases.push_back({"cut at " + std::to_string(cut), whole.substr(0, cut)});
  // The file grown without the record's bytes, and a record whose start alone arrived.
  cases.push_back({"grown by zeros", whole.substr(0, start) + std::string(end - start, '\0')});
  cases.push_back({"head only", whole.substr(0, start + 10) + std::string(end - start - 10, '\0')});
  cases.push_back({"last byte wrong", whole.substr(0, end - 1) + static_cast<char>(whole.back() ^ 1)});

  std::optional<std::size_t> clean;  // the file after the write that follows the first case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HiveStore::ForgetAll();  // as a process starting after the crash
    Put(Hklm(), c.bytes);
    auto k = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Torn", KeyAccess::ReadWrite);
    ASSERT_TRUE(k.ok()) << reg::StatusName(k.status());
    EXPECT_EQ(k.value().GetValue("a").value(), RegistryValue::DWord(1));
    EXPECT_EQ(k.value().GetValue("b").status(), RegistryStatus::NotFound);
    // The next write goes where the torn record began.
    ASSERT_EQ(k.value().SetValue("c", RegistryValue::DWord(3)), RegistryStatus::Ok);
    const std::string after = Bytes(Hklm());
    EXPECT_EQ(after.substr(0, start), whole.substr(0, start));
    if (!clean) clean = after.size();
    EXPECT_EQ(after.size(), *clean) << "bytes of the torn record were left behind";
    EXPECT_EQ(FromDisk("SOFTWARE\\Torn", "c"), RegistryValue::DWord(3));
    EXPECT_EQ(FromDisk("SOFTWARE\\Torn", "a"), RegistryValue::DWord(1));
    EXPECT_EQ(FromDisk("SOFTWARE\\Torn", "b"), std::nullopt);
  }
}

std::vector<std::string>& DamageReports() {
  static std::vector<std::string> lines;
  return lines;
}

// Damage before the end of the file: the store keeps what comes before it, sets the file
// aside and goes on, for a process that first reads and for one that first writes.
TEST_F(HiveStoreTest, ADamagedHiveKeepsWhatComesBeforeTheDamageAndIsSetAside) {
  reg::detail::Tree seed;
  auto x = std::make_unique<reg::detail::Node>();
  x->Name = "X";
  x->Id = seed.NewId();
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "s" + std::to_string(i);
    x->Values.push_back({name, name, RegistryValue::DWord(static_cast<std::uint32_t>(i))});
  }
  seed.Root.Children.emplace("x", std::move(x));
  Put(Hklm(), reg::detail::SerializeTree(seed));
  const std::string snapshot = Bytes(Hklm());
  std::vector<std::size_t> ends;  // where each record ends
  {
    auto key = Key("X");
    for (std::string_view name : {"a", "b", "c"}) {
      ASSERT_EQ(key.SetValue(name, RegistryValue::DWord(7)), RegistryStatus::Ok);
      ends.push_back(Bytes(Hklm()).size());
    }
  }
  const std::string whole = Bytes(Hklm());
  ASSERT_EQ(whole.substr(0, snapshot.size()), snapshot);
  auto flip = [&](std::size_t at) {
    std::string d = whole;
    d[at] = static_cast<char>(d[at] ^ 0x5a);
    return d;
  };
  const std::size_t s4 = snapshot.find(std::string("\x02\0\0\0s4", 6));
  ASSERT_NE(s4, std::string::npos);

  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> kept, lost;
    bool keyKept = true;
  };
  // A key is kept whole or not at all: the snapshot cut inside X's values loses X.
  const std::vector<Case> cases = {
      {"length of the second record", flip(ends[0]), {"s1", "s5", "a"}, {"b", "c"}},
      {"operations of the second record", flip(ends[0] + 12), {"s1", "s5", "a"}, {"b", "c"}},
      {"checksum of the second record", flip(ends[1] - 1), {"s1", "s5", "a"}, {"b", "c"}},
      {"operations of the first record", flip(snapshot.size() + 14), {"s1", "s5"}, {"a", "b", "c"}},
      {"bytes appended after the last record", whole + std::string(20, '\x5a'), {"s1", "s5", "a", "b", "c"}, {}},
      {"cut inside the snapshot", whole.substr(0, s4 + 3), {}, {"s1", "s2", "s3", "s4", "s5", "a"}, false},
  };
  reg::SetDamageReporter([](std::string_view line) noexcept { DamageReports().emplace_back(line); });
  for (bool readFirst : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (readFirst ? ", read first" : ", written first"));
      HiveStore::ForgetAll();
      for (const auto& e : fs::directory_iterator(Hklm().parent_path())) {
        if (e.path().filename().string().find(".damaged-") != std::string::npos) fs::remove(e.path());
      }
      Put(Hklm(), c.bytes);
      DamageReports().clear();
      if (readFirst) {
        auto k = reg::OpenKey(Hive::LocalMachine, "X", KeyAccess::Read);
        if (!c.keyKept) {
          EXPECT_EQ(k.status(), RegistryStatus::NotFound);
        } else {
          ASSERT_TRUE(k.ok()) << reg::StatusName(k.status());
        }
      }
      if (readFirst && c.keyKept) {
        auto k = reg::OpenKey(Hive::LocalMachine, "X", KeyAccess::Read);
        for (const auto& name : c.kept) EXPECT_TRUE(k.value().GetValue(name).ok()) << name;
        for (const auto& name : c.lost) EXPECT_EQ(k.value().GetValue(name).status(), RegistryStatus::NotFound) << name;
      }
      ASSERT_EQ(Key("Y").SetValue("after", RegistryValue::DWord(1)), RegistryStatus::Ok);

      // The damaged file lies beside the hive as it was; the hive holds what came before.
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(Hklm().parent_path())) {
        if (e.path().filename().string().find("HKLM.hive.damaged-") == 0) aside.push_back(e.path());
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(Bytes(aside[0]), c.bytes);
      ASSERT_EQ(DamageReports().size(), 1u);
      EXPECT_NE(DamageReports()[0].find(aside[0].filename().string()), std::string::npos) << DamageReports()[0];
      for (const auto& name : c.kept) EXPECT_TRUE(FromDisk("X", name).has_value()) << name;
      for (const auto& name : c.lost) EXPECT_EQ(FromDisk("X", name), std::nullopt) << name;
      EXPECT_EQ(FromDisk("Y", "after"), RegistryValue::DWord(1));
    }
  }
  // Damage inside the one piece of a small snapshot loses the key in it whole.
  HiveStore::ForgetAll();
  Put(Hklm(), flip(snapshot.size() / 2));
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "X", KeyAccess::Read).status(), RegistryStatus::NotFound);
  ASSERT_EQ(Key("Y").SetValue("after", RegistryValue::DWord(2)), RegistryStatus::Ok);
  EXPECT_EQ(FromDisk("Y", "after"), RegistryValue::DWord(2));
  reg::SetDamageReporter(nullptr);
}

// What a key holds, by its path from the root ("" for the root).
struct KeyState {
  std::vector<std::pair<std::string, RegistryValue>> Values;
  reg::KeyAccessList Access;
  bool operator==(const KeyState&) const = default;
};
using Flattened = std::map<std::string, KeyState>;

void PrintTo(const KeyState& k, std::ostream* out) {
  for (const auto& [name, value] : k.Values) *out << name << " = " << value.ToString() << "; ";
  *out << "access " << k.Access.DenyRead << k.Access.DenyWrite << k.Access.DenyCreateSubKey << k.Access.DenyDelete;
}

void Flatten(const reg::detail::Node& n, const std::string& path, Flattened& out) {
  KeyState& k = out[path];
  for (const auto& v : n.Values) k.Values.emplace_back(v.Name, v.Data);
  k.Access = n.Access;
  for (const auto& [folded, child] : n.Children) Flatten(*child, path.empty() ? child->Name : path + "\\" + child->Name, out);
}

// What a process that opens the hive file afresh finds in it (mending the file when damaged).
Flattened FromFile(const fs::path& hive) {
  Flattened got;
  HiveStore store(hive);
  EXPECT_EQ(store.Read([&](const reg::detail::Tree& t) {
    Flatten(t.Root, "", got);
    return RegistryStatus::Ok;
  }), RegistryStatus::Ok);
  return got;
}

std::string U64Bytes(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A hive of 10 vendors with 30 keys each, some with a subkey, about a dozen pieces in all.
reg::detail::Tree WideTree() {
  reg::detail::Tree tree;
  auto key = [&](reg::detail::Node& parent, std::string name) -> reg::detail::Node& {
    return tree.AddKey(parent, std::move(name));
  };
  auto value = [](reg::detail::Node& n, std::string name, RegistryValue v) {
    n.Values.push_back({name, reg::detail::Fold(name), std::move(v)});
  };
  value(tree.Root, "RootValue", RegistryValue::DWord(1));
  auto& software = key(tree.Root, "SOFTWARE");
  value(software, "Owner", RegistryValue::String("machine"));
  for (int p = 0; p < 10; ++p) {
    auto& vendor = key(software, "Vendor" + std::to_string(p));
    vendor.Access.DenyWrite = p == 3;
    value(vendor, "Id", RegistryValue::QWord(static_cast<std::uint64_t>(p)));
    for (int c = 0; c < 30; ++c) {
      auto& k = key(vendor, "Key" + std::to_string(p) + "-" + std::to_string(c));
      value(k, "Name", RegistryValue::String("a name of key " + std::to_string(p * 100 + c)));
      value(k, "Start", RegistryValue::DWord(static_cast<std::uint32_t>(c)));
      value(k, "Data", RegistryValue::Binary(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>('a' + c % 26))));
      if (c % 5 == 0) value(key(k, "Sub"), "Deep", RegistryValue::MultiString({"x", "", std::to_string(c)}));
    }
  }
  return tree;
}

// Where a snapshot's pieces lie, and the piece of each key's own entry (by path).
struct Span {
  std::size_t Begin, End;
};
struct Layout {
  std::vector<Span> Pieces;
  std::map<std::string, std::size_t> PieceOf;

  [[nodiscard]] bool Hit(const std::string& path, std::size_t from, std::size_t to) const {
    const Span& p = Pieces[PieceOf.at(path)];
    return p.Begin < to && from < p.End;
  }
};

Layout LayoutOf(const reg::detail::Tree& tree, const std::string& whole) {
  Layout out;
  for (std::size_t at = 20; at < whole.size();) {
    const std::size_t end = at + 12 + U32At(whole, at);
    out.Pieces.push_back({at, end});
    at = end;
  }
  struct Pending {
    const reg::detail::Node* Key;
    std::string Path;
    std::uint64_t ParentId;
  };
  std::vector<Pending> pending{{&tree.Root, "", 0}};
  while (!pending.empty()) {
    const Pending n = pending.back();
    pending.pop_back();
    const std::size_t at = whole.find(U64Bytes(n.Key->Id) + U64Bytes(n.ParentId), 20);
    EXPECT_NE(at, std::string::npos) << n.Path;
    for (std::size_t i = 0; i < out.Pieces.size(); ++i) {
      if (at >= out.Pieces[i].Begin && at < out.Pieces[i].End) out.PieceOf[n.Path] = i;
    }
    for (const auto& [folded, child] : n.Key->Children) {
      pending.push_back({child.get(), n.Path.empty() ? child->Name : n.Path + "\\" + child->Name, n.Key->Id});
    }
  }
  return out;
}

struct Damage {
  std::string name;
  std::string bytes;
  std::size_t from, to;  // the bytes damaged; a cut damages all from its place on
};

// A fixed table of damages to the snapshot at the start of `file` (`snapshot` bytes long, laid
// out as `layout` says): flips at each field of every piece, garbage, zeroed pages, and, with
// `cuts`, the file cut inside each piece. With `copies`, whole pieces copied over others,
// before and after the place of the piece copied: the damage is what the copy overwrote.
std::vector<Damage> SnapshotDamages(const std::string& file, std::size_t snapshot, const Layout& layout, bool cuts) {
  std::vector<Damage> cases;
  auto flip = [&](std::string what, std::size_t at) {
    std::string d = file;
    d[at] = static_cast<char>(d[at] ^ 0x10);
    cases.push_back({what + " flipped at " + std::to_string(at), d, at, at + 1});
  };
  auto garbage = [&](std::size_t at) {
    std::string d = file;
    const std::size_t to = std::min(snapshot, at + 64);
    for (std::size_t i = at; i < to; ++i) d[i] = static_cast<char>(i * 37 + 11);
    cases.push_back({"garbage at " + std::to_string(at), d, at, to});
  };
  for (std::size_t at : {0u, 9u, 17u}) flip("header", at);
  for (const auto& p : layout.Pieces) {
    flip("length", p.Begin);
    flip("length checksum", p.Begin + 5);
    flip("tag", p.Begin + 8);
    flip("first key", p.Begin + 14);
    flip("middle", (p.Begin + p.End) / 2);
    flip("checksum", p.End - 1);
    garbage((p.Begin + p.End) / 2);
    if (cuts) {
      for (std::size_t at : {p.Begin, p.Begin + 1, (p.Begin + p.End) / 2, p.End - 1}) {
        cases.push_back({"cut at " + std::to_string(at), file.substr(0, at), at, file.size()});
      }
    }
  }
  for (std::size_t page = 0; page < snapshot; page += 4096) {
    std::string d = file;
    const std::size_t to = std::min(snapshot, page + 4096);
    std::fill(d.begin() + static_cast<std::ptrdiff_t>(page), d.begin() + static_cast<std::ptrdiff_t>(to), '\0');
    cases.push_back({"zeroed page at " + std::to_string(page), d, page, to});
  }
  garbage(0);
  // A piece written over another place of the snapshot, whole: the last and the first piece,
  // and one in the middle, each over pieces before and after it (not over itself).
  const auto& pieces = layout.Pieces;
  const std::size_t n = pieces.size();
  for (std::size_t from : {n - 1, std::size_t{0}, n / 2}) {
    for (std::size_t over : {std::size_t{0}, std::size_t{1}, n / 2 - 1, n / 2 + 1, n - 2, n - 1}) {
      const Span& src = pieces[from];
      const std::size_t length = src.End - src.Begin;
      const std::size_t at = pieces[over].Begin;
      if (over == from || (at < src.End && src.Begin < at + length) || at + length > snapshot) continue;
      std::string d = file;
      d.replace(at, length, file, src.Begin, length);
      cases.push_back({"piece " + std::to_string(from) + " copied over piece " + std::to_string(over), d, at, at + length});
    }
  }
  return cases;
}

// Damage anywhere in a snapshot loses the keys of the pieces it hits, and only those: every
// key of a sound piece is kept with all of its values, a lost key stands bare only on the way
// to kept keys below it, and no key is ever kept with only some of its values.
TEST_F(HiveStoreTest, DamageToASnapshotLosesOnlyThePiecesItHits) {
  const reg::detail::Tree tree = WideTree();
  const std::string whole = reg::detail::SerializeTree(tree);
  Flattened original;
  Flatten(tree.Root, "", original);
  const Layout layout = LayoutOf(tree, whole);
  ASSERT_GE(layout.Pieces.size(), 8u);
  ASSERT_EQ(layout.Pieces.back().End, whole.size());
  const std::vector<Damage> cases = SnapshotDamages(whole, whole.size(), layout, true);

  fs::create_directories(Hklm().parent_path());
  int reports = 0;
  static int* counter = nullptr;
  counter = &reports;
  reg::SetDamageReporter([](std::string_view) noexcept { ++*counter; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HiveStore::ForgetAll();
    for (const auto& e : fs::directory_iterator(Hklm().parent_path())) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) fs::remove(e.path());
    }
    Put(Hklm(), c.bytes);
    reports = 0;
    const Flattened got = FromFile(Hklm());
    EXPECT_EQ(reports, 1);

    std::size_t kept = 0, sound = 0;
    for (const auto& [path, state] : original) {
      if (!layout.Hit(path, c.from, c.to)) {
        ++sound;
        const auto it = got.find(path);
        ASSERT_NE(it, got.end()) << path << " was in a sound piece";
        EXPECT_EQ(it->second, state) << path;
        kept += it->second == state;
        continue;
      }
      bool below = false;  // a key below it in a sound piece
      for (const auto& [other, s] : original) below |= other.starts_with(path + "\\") && !layout.Hit(other, c.from, c.to);
      if (path.empty() || below) {
        ASSERT_TRUE(got.contains(path)) << path << " is on the way to kept keys";
        EXPECT_TRUE(got.at(path).Values.empty()) << path << " was lost but kept values";
      } else {
        EXPECT_FALSE(got.contains(path)) << path << " was in a damaged piece";
      }
    }
    for (const auto& [path, state] : got) EXPECT_TRUE(original.contains(path)) << path << " was never written";
    EXPECT_EQ(kept, sound);

    // The mended hive opens clean and takes writes.
    HiveStore::ForgetAll();
    reports = 0;
    ASSERT_EQ(Key("After").SetValue("v", RegistryValue::DWord(1)), RegistryStatus::Ok);
    EXPECT_EQ(FromDisk("After", "v"), RegistryValue::DWord(1));
    EXPECT_EQ(reports, 0);
  }
  reg::SetDamageReporter(nullptr);
}

// Damage to a snapshot with a log behind it: every record still applies, except what names a
// key lost with the damage. Each key outside the pieces hit, and each key the log made under
// one, reads as the undamaged file gives it; a lost key kept bare holds only what the log
// wrote to it since.
TEST_F(HiveStoreTest, DamageToASnapshotKeepsTheLogBehindIt) {
  const reg::detail::Tree tree = WideTree();
  const std::string snapshot = reg::detail::SerializeTree(tree);
  const Layout layout = LayoutOf(tree, snapshot);
  Put(Hklm(), snapshot);
  HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(1u << 30);
  for (int p = 0; p < 10; ++p) {
    if (p == 3) continue;  // denies writes
    const std::string vendor = "SOFTWARE\\Vendor" + std::to_string(p) + "\\Key" + std::to_string(p) + "-";
    for (int c : {1, 14, 29}) ASSERT_EQ(Key(vendor + std::to_string(c)).SetValue("Start", RegistryValue::DWord(100u + c)), RegistryStatus::Ok);
    ASSERT_EQ(Key(vendor + "2").DeleteValue("Data"), RegistryStatus::Ok);
    ASSERT_EQ(Key(vendor + "7\\New").SetValue("Made", RegistryValue::String("by the log")), RegistryStatus::Ok);
    ASSERT_EQ(Key(vendor + "10").DeleteTree("Sub"), RegistryStatus::Ok);
    ASSERT_EQ(Key("SOFTWARE\\Vendor" + std::to_string(p)).DeleteTree("Key" + std::to_string(p) + "-20"), RegistryStatus::Ok);
  }
  ASSERT_EQ(reg::SetAccessList(Hive::LocalMachine, "SOFTWARE\\Vendor5", {false, false, true, false}), RegistryStatus::Ok);
  // A key made after the snapshot, whose subkeys come in reverse order of their names.
  for (int i = 30; i > 0; --i) ASSERT_EQ(Key("SOFTWARE\\Late\\L" + std::to_string(100 + i)).SetValue("i", RegistryValue::DWord(i)), RegistryStatus::Ok);
  HiveStore::ForgetAll();
  const std::string whole = Bytes(Hklm());
  ASSERT_EQ(whole.substr(0, snapshot.size()), snapshot);
  ASSERT_GT(whole.size(), snapshot.size() + 2000);
  Put(Hklm(), whole);
  const Flattened final = FromFile(Hklm());
  ASSERT_TRUE(final.contains("SOFTWARE\\Late\\L101"));
  Flattened original;
  Flatten(tree.Root, "", original);

  for (const auto& c : SnapshotDamages(whole, snapshot.size(), layout, false)) {
    SCOPED_TRACE(c.name);
    HiveStore::ForgetAll();
    for (const auto& e : fs::directory_iterator(Hklm().parent_path())) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) fs::remove(e.path());
    }
    Put(Hklm(), c.bytes);
    const Flattened got = FromFile(Hklm());
    for (const auto& [path, state] : final) {
      // The key itself or the nearest key above it that the snapshot held.
      std::string anchor = path;
      while (!original.contains(anchor)) {
        const auto cut = anchor.rfind('\\');
        anchor = cut == std::string::npos ? "" : anchor.substr(0, cut);
      }
      if (layout.Hit(anchor, c.from, c.to)) continue;
      const auto it = got.find(path);
      ASSERT_NE(it, got.end()) << path << " is outside the pieces hit";
      EXPECT_EQ(it->second, state) << path;
    }
    for (const auto& [path, state] : got) {
      ASSERT_TRUE(final.contains(path)) << path << " is not in the hive the log made";
      for (const auto& value : state.Values) {
        const auto& values = final.at(path).Values;
        EXPECT_NE(std::find(values.begin(), values.end(), value), values.end()) << path << "\\" << value.first;
      }
    }
  }
}

// Damage in the log keeps every record before it, whatever the kind of damage and wherever in
// a record it falls; the snapshot before it is kept whole.
TEST_F(HiveStoreTest, DamageToTheLogKeepsEveryRecordBeforeIt) {
  Put(Hklm(), reg::detail::SerializeTree(WideTree()));
  std::vector<std::size_t> ends;
  {
    auto key = Key("Log");
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(key.SetValue("v" + std::to_string(i), RegistryValue::String(std::string(30, 'l'))), RegistryStatus::Ok);
      ends.push_back(Bytes(Hklm()).size());
    }
  }
  // ends[0] is the key's creation and first value; record i > 0 sets value i.
  const std::string whole = Bytes(Hklm());
  struct Case {
    std::string name;
    std::string bytes;
    int valuesKept;
  };
  std::vector<Case> cases;
  for (std::size_t r = 1; r < ends.size(); ++r) {
    const std::size_t begin = ends[r - 1], end = ends[r];
    const int kept = static_cast<int>(r);
    for (std::size_t at : {begin, begin + 5, begin + 8, (begin + end) / 2, end - 1}) {
      std::string d = whole;
      d[at] = static_cast<char>(d[at] ^ 0x10);
      cases.push_back({"flip at " + std::to_string(at), d, kept});
      cases.push_back({"cut at " + std::to_string(at), whole.substr(0, at), kept});
      std::string g = whole;
      for (std::size_t i = at; i < std::min(whole.size(), at + 64); ++i) g[i] = static_cast<char>(i * 37 + 11);
      cases.push_back({"garbage at " + std::to_string(at), g, kept});
    }
  }
  std::string zeroed = whole;
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(ends[3]), zeroed.end(), '\0');
  cases.push_back({"zeroed from a record on", zeroed, 4});
  // Intact but naming a key none has: 0 (setting its access list).
  cases.push_back({"a record naming key 0", whole + reg::detail::EncodeRecord(std::string("\x05", 1) + std::string(9, '\0')), 12});

  const Flattened expectedSnapshot = [] {
    Flattened f;
    Flatten(WideTree().Root, "", f);
    return f;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HiveStore::ForgetAll();
    Put(Hklm(), c.bytes);
    Flattened got = FromFile(Hklm());
    ASSERT_TRUE(got.contains("Log"));
    EXPECT_EQ(static_cast<int>(got.at("Log").Values.size()), c.valuesKept);
    got.erase("Log");
    EXPECT_EQ(got, expectedSnapshot);
  }
}

// A snapshot holds every tree the reader of either format version takes: keys 512 levels deep
// (more than one piece of them), a root with values.
TEST_F(HiveStoreTest, ASnapshotReadsBackToTheTreeItWasWrittenFrom) {
  reg::detail::Tree tree;
  tree.Root.Values.push_back({"RootValue", "rootvalue", RegistryValue::QWord(~0ull)});
  reg::detail::Node* at = &tree.Root;
  for (int depth = 1; depth <= 512; ++depth) {
    auto& next = tree.AddKey(*at, "Level" + std::to_string(depth) + std::string(20, 'x'));
    next.Access.DenyDelete = depth % 7 == 0;
    next.Values.push_back({"v", "v", RegistryValue::MultiString({"", std::to_string(depth)})});
    at = &next;
  }
  const std::string once = reg::detail::SerializeTree(tree);
  reg::detail::Tree again;
  ASSERT_TRUE(reg::detail::ParseTree(once, again));
  EXPECT_EQ(reg::detail::SerializeTree(again), once);
  Flattened a, b;
  Flatten(tree.Root, "", a);
  Flatten(again.Root, "", b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.size(), 513u);
}

// Every entry's checksum is zlib's CRC-32, whatever the length, the alignment of the bytes and
// the CRC carried in from bytes before them.
TEST_F(HiveStoreTest, TheChecksumIsZlibsCrc32ForEveryLengthAndAlignment) {
  std::string bytes((1u << 20) + 64, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 7) * 7) & 0xff);
  const auto zlib = [](std::uint32_t crc, std::string_view b) {
    return static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 1025u, 4096u + 12, 65536u + 48, 1u << 20}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    for (std::size_t at = 0; at < 16; ++at) {
      const std::string_view b = std::string_view(bytes).substr(at, n);
      ASSERT_EQ(reg::detail::Crc32(0, b), zlib(0, b)) << n << " at " << at;
      ASSERT_EQ(reg::detail::Crc32(0xdeadbeef, b), zlib(0xdeadbeef, b)) << n << " at " << at;
    }
  }
  EXPECT_EQ(reg::detail::Crc32(0, "123456789"), 0xcbf43926u);
}

// A tree built whole: a name already taken under the parent, in any case, gives the key that
// has it and uses up no id.
TEST(HiveTreeTest, AddingANameAlreadyTakenGivesTheKeyThatHasIt) {
  reg::detail::Tree tree;
  auto& first = tree.AddKey(tree.Root, "Services");
  ASSERT_EQ(&tree.AddKey(tree.Root, "SERVICES"), &first);
  EXPECT_EQ(first.Name, "Services");
  EXPECT_EQ(first.Id, 2u);
  EXPECT_EQ(tree.Root.Children.size(), 1u);
  EXPECT_EQ(tree.AddKey(tree.Root, "Other").Id, 3u);
  EXPECT_EQ(tree.NextId, 4u);
}

// An index of keys by id that was moved from, by construction or assignment, is empty and
// takes keys again; the one it moved to finds the keys it had.
TEST(HiveKeyIndexTest, AnIndexMovedFromIsEmptyAndTheOneMovedToHasItsKeys) {
  reg::detail::Node a, b;
  reg::detail::KeyIndex from{{1, &a}, {2, &b}};
  reg::detail::KeyIndex to(std::move(from));
  EXPECT_EQ(from.size(), 0u);
  EXPECT_EQ(from.find(1), nullptr);
  ASSERT_NE(to.find(2), nullptr);
  EXPECT_EQ(to.find(2)->second, &b);

  from[3] = &a;
  to = std::move(from);
  EXPECT_EQ(from.size(), 0u);
  EXPECT_EQ(from.find(3), nullptr);
  EXPECT_EQ(to.size(), 1u);
  ASSERT_NE(to.find(3), nullptr);
  EXPECT_EQ(to.find(3)->second, &a);
  EXPECT_EQ(to.find(1), nullptr);
  from[1] = &b;
  EXPECT_EQ(from.find(1)->second, &b);
}

// Subkeys made in any order are kept in order of their folded names (bytes past ASCII after
// it), are each found again, and keep that order when one leaves and in a snapshot read back.
TEST_F(HiveStoreTest, SubkeysMadeInAnyOrderAreListedAndFoundInOrderOfTheirNames) {
  const std::vector<std::string> names = {"m", "B", "\xC3\xA4", "a", "Zed", "c1", "C0", "zebra", "_", "mm", "0"};
  auto parent = Key("SOFTWARE\\Order");
  for (const auto& n : names) ASSERT_TRUE(parent.CreateSubKey(n, KeyAccess::ReadWrite).ok()) << n;
  const std::vector<std::string> ordered = {"0", "_", "a", "B", "C0", "c1", "m", "mm", "zebra", "Zed", "\xC3\xA4"};
  EXPECT_EQ(parent.SubKeyNames().value(), ordered);
  for (const auto& n : names) {
    EXPECT_TRUE(reg::OpenKey(Hive::LocalMachine, "software\\order\\" + reg::detail::Fold(n), KeyAccess::Read).ok()) << n;
  }
  ASSERT_TRUE(parent.CreateSubKey("zEbRa", KeyAccess::Read).ok());  // opens "zebra": no second key
  ASSERT_EQ(parent.DeleteTree("MM"), RegistryStatus::Ok);
  ASSERT_EQ(parent.DeleteTree("0"), RegistryStatus::Ok);
  auto left = ordered;
  std::erase(left, "mm");
  std::erase(left, "0");
  EXPECT_EQ(parent.SubKeyNames().value(), left);
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Order\\mm", KeyAccess::Read).status(), RegistryStatus::NotFound);

  HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(0);
  ASSERT_EQ(parent.SetValue("v", RegistryValue::Binary(std::vector<std::uint8_t>(4096, 1))), RegistryStatus::Ok);
  ASSERT_EQ(parent.SetValue("v", RegistryValue::DWord(1)), RegistryStatus::Ok);  // compacts
  HiveStore::ForgetAll();
  EXPECT_EQ(Key("SOFTWARE\\Order").SubKeyNames().value(), left);
}

// A file whose subkeys come out of order, in its snapshot and in its log, reads to the tree in
// order: each subkey is found, listed in order, deleted and made again, and a snapshot of it
// reads back the same.
TEST_F(HiveStoreTest, SubkeysOutOfOrderInAFileAreFoundAndListedInOrder) {
  auto name = [](int i) {
    char b[8];
    std::snprintf(b, sizeof b, "K%03d", i);
    return std::string(b);
  };
  const std::vector<std::pair<std::string, std::function<int(int)>>> orders = {
      {"reversed", [](int i) { return 299 - i; }},
      {"scattered", [](int i) { return (i * 7) % 300; }},
  };
  for (const auto& [order, nth] : orders) {
    SCOPED_TRACE(order);
    HiveStore::ForgetAll();
    reg::detail::Tree tree;
    auto& many = tree.AddKey(tree.Root, "Many");
    for (int i = 0; i < 300; ++i) {
      auto key = std::make_unique<reg::detail::Node>();
      key->Name = name(nth(i));
      key->Id = tree.NewId();
      key->Values.push_back({"i", "i", RegistryValue::DWord(static_cast<std::uint32_t>(nth(i)))});
      many.Children.PushBackUnordered(reg::detail::Fold(key->Name), std::move(key));
    }
    Put(Hklm(), reg::detail::SerializeTree(tree));
    HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(1u << 30);
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) expected.push_back(name(i));
    // The log: subkeys made from the last name down, some deleted from the middle, one made again.
    auto parent = Key("Many");
    for (int i = 399; i >= 300; --i) {
      ASSERT_TRUE(parent.CreateSubKey(name(i), KeyAccess::ReadWrite).ok());
      expected.push_back(name(i));
    }
    for (int i : {0, 17, 150, 151, 298, 350, 399}) {
      ASSERT_EQ(parent.DeleteTree(name(i)), RegistryStatus::Ok) << i;
      std::erase(expected, name(i));
    }
    ASSERT_EQ(Key("Many\\" + name(150)).SetValue("again", RegistryValue::DWord(1)), RegistryStatus::Ok);
    expected.push_back(name(150));
    std::sort(expected.begin(), expected.end());

    HiveStore::ForgetAll();
    const Flattened read = FromFile(Hklm());
    EXPECT_EQ(read.size(), expected.size() + 2);
    EXPECT_EQ(Key("Many").SubKeyNames().value(), expected);
    for (const auto& n : expected) {
      auto k = reg::OpenKey(Hive::LocalMachine, "many\\" + reg::detail::Fold(n), KeyAccess::Read);
      ASSERT_TRUE(k.ok()) << n;
      const int i = std::stoi(n.substr(1));
      if (i < 300 && i != 150) EXPECT_EQ(k.value().GetValue("i").value(), RegistryValue::DWord(static_cast<std::uint32_t>(i))) << n;
    }
    EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "Many\\K017", KeyAccess::Read).status(), RegistryStatus::NotFound);
    reg::detail::Tree parsed;
    ASSERT_TRUE(reg::detail::ParseTree(Bytes(Hklm()), parsed));
    reg::detail::Tree again;
    ASSERT_TRUE(reg::detail::ParseTree(reg::detail::SerializeTree(parsed), again));
    Flattened a, b;
    Flatten(parsed.Root, "", a);
    Flatten(again.Root, "", b);
    EXPECT_EQ(a, read);
    EXPECT_EQ(b, read);
  }
}

// A log holds no key deeper than a snapshot can: a record that would make one 513 levels down
// is damage, so that whatever reads can be written back and read again.
TEST_F(HiveStoreTest, ALogMakesNoKeyDeeperThanASnapshotHolds) {
  reg::detail::Tree tree;
  reg::detail::Node* at = &tree.Root;
  for (int depth = 1; depth <= 511; ++depth) at = &tree.AddKey(*at, "L" + std::to_string(depth));
  const std::uint64_t deepest = at->Id, next = tree.NextId;
  const std::string snapshot = reg::detail::SerializeTree(tree);
  auto create = [](std::uint64_t parent, std::uint64_t id, std::string_view name) {
    return reg::detail::EncodeRecord(std::string(1, '\x01') + U64Bytes(parent) + U64Bytes(id) +
                                     std::string(1, static_cast<char>(name.size())) + std::string(3, '\0') + std::string(name));
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool intact;
    std::size_t keys;  // below the root, once read
  };
  const std::string at512 = create(deepest, next, "L512");
  const std::vector<Case> cases = {
      {"a key 512 levels down", snapshot + at512, true, 512},
      {"a key 513 levels down", snapshot + at512 + create(next, next + 1, "L513"), false, 512},
      {"513 levels down, then a sound record", snapshot + at512 + create(next, next + 1, "L513") + create(1, next + 2, "Top"), false, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg::detail::Tree t;
    EXPECT_EQ(reg::detail::ParseTree(c.bytes, t), c.intact);
    HiveStore::ForgetAll();
    Put(Hklm(), c.bytes);
    const Flattened got = FromFile(Hklm());
    EXPECT_EQ(got.size(), c.keys + 1);
    reg::detail::Tree again;
    ASSERT_TRUE(reg::detail::ParseTree(Bytes(Hklm()), again));
    Flattened a;
    Flatten(again.Root, "", a);
    EXPECT_EQ(a, got);
  }
}

// The bytes of a snapshot are the format: a tree of every value kind, access flags and keys
// over several pieces writes what the fixture holds, and the fixture reads back to that tree.
TEST_F(HiveStoreTest, ASnapshotIsWrittenByteForByteAsTheFormatSays) {
  reg::detail::Tree tree;
  tree.Root.Values.push_back({"Root", "root", RegistryValue::String("r")});
  auto add = [&tree](reg::detail::Node& parent, std::string name) -> reg::detail::Node& {
    return tree.AddKey(parent, std::move(name));
  };
  auto& kinds = add(tree.Root, "Kinds");
  kinds.Access = {true, false, true, false};
  kinds.Values = {{"Text", "text", RegistryValue::String("caf\xC3\xA9")},
                  {"Path", "path", RegistryValue::ExpandString("%SystemRoot%\\x")},
                  {"Items", "items", RegistryValue::MultiString({"", "two", ""})},
                  {"NoItems", "noitems", RegistryValue::MultiString({})},
                  {"Blob", "blob", RegistryValue::Binary({0, 0xff, 7})},
                  {"NoBlob", "noblob", RegistryValue::Binary({})},
                  {"D", "d", RegistryValue::DWord(0xfffffffful)},
                  {"Q", "q", RegistryValue::QWord(~0ull)},
                  {"", "", RegistryValue::DWord(0)}};
  for (int p = 0; p < 4; ++p) {
    auto& parent = add(tree.Root, "Parent" + std::to_string(p));
    parent.Access.DenyDelete = p == 2;
    for (int c = 0; c < 40; ++c) {
      auto& child = add(parent, "Child" + std::to_string(c));
      child.Values.push_back({"Start", "start", RegistryValue::DWord(static_cast<std::uint32_t>(c))});
      child.Values.push_back({"Name", "name", RegistryValue::String(std::string(static_cast<std::size_t>(c), 'n'))});
    }
  }
  const std::string fixture = Bytes(fs::path(VEXIL_TEST_DATA_DIR) / "platform" / "hives" / "version2.hive");
  const std::string written = reg::detail::SerializeTree(tree);
  EXPECT_EQ(written, fixture);
  EXPECT_EQ(reg::detail::SerializeTree(tree, fixture.size()), fixture);  // with room made ahead
  EXPECT_GT(fixture.size(), 2 * 4096u);  // more than one piece
  reg::detail::Tree read;
  ASSERT_TRUE(reg::detail::ParseTree(fixture, read));
  Flattened a, b;
  Flatten(tree.Root, "", a);
  Flatten(read.Root, "", b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(read.NextId, tree.NextId);
}

// A hive's first write renames its first file into place: from then on the change is made,
// whatever the folder flush that follows gives.
TEST_F(HiveStoreTest, AFailedFolderFlushAfterTheFirstWriteStillReportsTheWriteMade) {
  auto store = HiveStore::For(Hive::LocalMachine);
  store->SetFolderFlush([](const fs::path&) noexcept { return false; });
  auto key = reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\First", KeyAccess::ReadWrite);
  ASSERT_TRUE(key.ok()) << reg::StatusName(key.status());
  EXPECT_EQ(key.value().SetValue("v", RegistryValue::DWord(1)), RegistryStatus::Ok);
  EXPECT_EQ(FromDisk("SOFTWARE\\First", "v"), RegistryValue::DWord(1));
}

// --- compaction --------------------------------------------------------------------------------

TEST_F(HiveStoreTest, TheHiveIsCompactedOnlyOnceItsDeadRecordsPassTheThreshold) {
  Put(Hklm().parent_path() / "HKLM.hive.tmp-99999-1", "left by a compaction that was cut short");
  HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(64 * 1024);
  auto key = Key("SOFTWARE\\Compact");
  ASSERT_EQ(key.SetValue("small", RegistryValue::DWord(9)), RegistryStatus::Ok);

  const std::vector<std::uint8_t> big(8 * 1024, 0xab);
  std::uintmax_t previous = fs::file_size(Hklm());
  int compactedAt = 0;
  for (int i = 1; i <= 20 && compactedAt == 0; ++i) {
    auto bytes = big;
    bytes[0] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(key.SetValue("big", RegistryValue::Binary(bytes)), RegistryStatus::Ok);
    const auto size = fs::file_size(Hklm());
    if (size < previous) compactedAt = i;
    previous = size;
  }
  // Eight overwritten values of 8 KiB make 64 KiB dead: not before the ninth write.
  EXPECT_GE(compactedAt, 9);
  EXPECT_LE(compactedAt, 10);
  EXPECT_LT(fs::file_size(Hklm()), 2 * big.size());
  EXPECT_EQ(HiveStore::For(Hive::LocalMachine)->Stats().DeadBytes, 0u);
  EXPECT_TRUE(Temporaries(Hklm().parent_path()).empty());

  auto expected = big;
  expected[0] = static_cast<std::uint8_t>(compactedAt);
  EXPECT_EQ(FromDisk("SOFTWARE\\Compact", "big"), RegistryValue::Binary(expected));
  EXPECT_EQ(FromDisk("SOFTWARE\\Compact", "small"), RegistryValue::DWord(9));
  ASSERT_EQ(key.SetValue("after", RegistryValue::DWord(1)), RegistryStatus::Ok);
  EXPECT_EQ(FromDisk("SOFTWARE\\Compact", "after"), RegistryValue::DWord(1));
}

// Small overwrites, whose records carry more than the values they replace, never let the file
// grow past twice what a snapshot of the tree takes.
TEST_F(HiveStoreTest, AHiveStaysWithinTwiceItsLiveSize) {
  HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(1);
  auto key = Key("SYSTEM\\Services");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(key.SetValue("Start" + std::to_string(i), RegistryValue::DWord(3)), RegistryStatus::Ok);
  reg::detail::Tree tree;
  ASSERT_TRUE(reg::detail::ParseTree(Bytes(Hklm()), tree));
  const std::size_t live = reg::detail::SerializeTree(tree).size();
  std::uintmax_t largest = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(key.SetValue("Start" + std::to_string(i % 100), RegistryValue::DWord(i % 5)), RegistryStatus::Ok);
    largest = std::max(largest, fs::file_size(Hklm()));
  }
  EXPECT_LE(largest, 2 * live + 64) << "live " << live;
  EXPECT_EQ(FromDisk("SYSTEM\\Services", "Start99"), RegistryValue::DWord(1999 % 5));
}

// A small hive is compacted once its dead bytes pass its live bytes and a few KiB more.
TEST_F(HiveStoreTest, ASmallHiveStaysSmall) {
  auto key = Key("SYSTEM\\Small");
  ASSERT_EQ(key.SetValue("Start", RegistryValue::DWord(3)), RegistryStatus::Ok);
  reg::detail::Tree tree;
  ASSERT_TRUE(reg::detail::ParseTree(Bytes(Hklm()), tree));
  const std::size_t live = reg::detail::SerializeTree(tree).size();
  std::uintmax_t largest = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(key.SetValue("Start", RegistryValue::DWord(i % 5)), RegistryStatus::Ok);
    largest = std::max(largest, fs::file_size(Hklm()));
  }
  EXPECT_LE(largest, 2 * live + 4096 + 64) << "live " << live;
  EXPECT_EQ(FromDisk("SYSTEM\\Small", "Start"), RegistryValue::DWord(999 % 5));
}

// A file of the first format version opens as before, takes writes in its log and is
// rewritten in the current format by its next compaction.
TEST_F(HiveStoreTest, AHiveOfTheFirstFormatStillOpens) {
  const std::string old = Bytes(fs::path(VEXIL_TEST_DATA_DIR) / "platform" / "hives" / "version1.hive");
  ASSERT_EQ(old.substr(0, 8), "VXHIVE1\n");
  const std::string path = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  Put(Hklm(), old);
  EXPECT_EQ(FromDisk(path, "pv"), RegistryValue::String("2.50.6"));
  auto key = Key(path);
  ASSERT_EQ(key.SetValue("added", RegistryValue::DWord(1)), RegistryStatus::Ok);
  const std::size_t snapshot = 8 + 8 + 8 + U32At(old, 16) + 4;
  EXPECT_EQ(Bytes(Hklm()).substr(0, snapshot), old.substr(0, snapshot));
  EXPECT_EQ(FromDisk(path, "added"), RegistryValue::DWord(1));
  HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(0);
  for (std::uint32_t i = 2; i <= 40 && Bytes(Hklm()).starts_with("VXHIVE1"); ++i) {
    ASSERT_EQ(key.SetValue("added", RegistryValue::DWord(i)), RegistryStatus::Ok);
  }
  ASSERT_EQ(key.SetValue("added", RegistryValue::DWord(3)), RegistryStatus::Ok);
  EXPECT_EQ(Bytes(Hklm()).substr(0, 8), "VXHIVE2\n");
  EXPECT_EQ(FromDisk(path, "pv"), RegistryValue::String("2.50.6"));
  EXPECT_EQ(FromDisk(path, "added"), RegistryValue::DWord(3));

  // A first-version snapshot cut short keeps the keys and values before the cut, as it did.
  HiveStore::ForgetAll();
  Put(Hklm(), old.substr(0, old.find("name") + 2));
  EXPECT_EQ(FromDisk(path, "pv"), RegistryValue::String("2.50.6"));
  EXPECT_EQ(FromDisk(path, "name"), std::nullopt);
}

// A writer that renamed a compacted hive into place and died before telling the others.
TEST_F(HiveStoreTest, AHiveReplacedWithoutNoticeIsReadAgainBeforeTheNextWrite) {
  auto key = Key("SOFTWARE\\Replaced");
  ASSERT_EQ(key.SetValue("mine", RegistryValue::DWord(1)), RegistryStatus::Ok);

  reg::detail::Tree tree;
  ASSERT_TRUE(reg::detail::ParseTree(Bytes(Hklm()), tree));
  auto* node = tree.Root.Child("software")->Child("replaced");
  node->Values.push_back({"Theirs", "theirs", RegistryValue::DWord(2)});
  const auto temp = Hklm().parent_path() / "elsewhere";
  Put(temp, reg::detail::SerializeTree(tree));
  fs::rename(temp, Hklm());

  ASSERT_EQ(key.SetValue("later", RegistryValue::DWord(3)), RegistryStatus::Ok);
  EXPECT_EQ(key.GetValue("theirs").value(), RegistryValue::DWord(2));
  EXPECT_EQ(FromDisk("SOFTWARE\\Replaced", "theirs"), RegistryValue::DWord(2));
  EXPECT_EQ(FromDisk("SOFTWARE\\Replaced", "later"), RegistryValue::DWord(3));
  EXPECT_EQ(FromDisk("SOFTWARE\\Replaced", "mine"), RegistryValue::DWord(1));
}

// --- a full disk ---------------------------------------------------------------------------------

// A 1 MiB file system of its own under the test's machine root. Where mounting is not
// allowed, `reason` says why.
class SmallDisk {
public:
  explicit SmallDisk(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // Closed to others: a machine root that others may write is refused.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0) {
      mounted_ = true;
    } else {
      reason = std::string("cannot mount a small file system here: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  // Takes every free block.
  void Fill() const {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    (void)!::write(fd, block.data(), 1);
    ::close(fd);
  }
  void Free() const { fs::remove(dir_ / "filler"); }

  std::string reason;

private:
  fs::path dir_;
  bool mounted_ = false;
};

// Runs `step` in a child process standing for a new process of the program: its exit code,
// or 100 + the signal that ended it.
int InChild(const std::function<int()>& step) {
  const pid_t child = ::fork();
  if (child == 0) {
    HiveStore::ForgetAll();
    ::_exit(step());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// On a full disk every use of the registry gets an answer (a write a StoreError), never a
// crash, and a write after room is freed succeeds.
TEST_F(HiveStoreTest, AFullDiskIsAStoreErrorAndAWriteSucceedsOnceThereIsRoom) {
  SmallDisk disk(root_.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason;
  vexil::platform::SetMachineRoot(root_.path() / "disk");
  const fs::path registry = root_.path() / "disk" / "registry";
  fs::create_directories(registry);

  struct Case {
    std::string name;
    bool written;  // a value was written before the disk filled
  };
  for (const Case& c : {Case{"nothing written yet", false}, Case{"a lock file grown by an earlier build", true}}) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(registry)) fs::remove(e.path());
    if (c.written) {
      ASSERT_EQ(InChild([] {
                  auto k = reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Full", KeyAccess::ReadWrite);
                  return k.ok() && k.value().SetValue("before", RegistryValue::DWord(1)) == RegistryStatus::Ok ? 0 : 1;
                }),
                0);
      // Earlier builds grew the lock file without giving it disk space.
      fs::remove(registry / "HKLM.hive.lock");
      const int fd = ::open((registry / "HKLM.hive.lock").c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_EQ(::ftruncate(fd, 4096), 0);
      ::close(fd);
    }
    disk.Fill();
    const auto readBack = [&c] {
      auto k = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Full", KeyAccess::Read);
      if (!c.written) return k.status() == RegistryStatus::NotFound ? 0 : 1;
      return k.ok() && k.value().GetValue("before").ok() ? 0 : 2;
    };
    EXPECT_EQ(InChild([] {
                auto k = reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Full", KeyAccess::ReadWrite);
                if (!k.ok()) return k.status() == RegistryStatus::StoreError ? 0 : 1;
                return k.value().SetValue("during", RegistryValue::DWord(2)) == RegistryStatus::StoreError ? 0 : 2;
              }),
              0)
        << "a write on the full disk";
    EXPECT_EQ(InChild(readBack), 0) << "a read on the full disk";
#ifdef VEXIL_REGISTRY_TOOL
    // The registry tool tells the user why.
    vexil::platform::process::ProcessStartInfo tool;
    tool.FileName = VEXIL_REGISTRY_TOOL;
    tool.Arguments = {"set", "HKLM", "SOFTWARE\\Full", "tool", "dword", "4"};
    tool.Environment = {{"VEXIL_MACHINE_ROOT", (root_.path() / "disk").string()}};
    tool.RedirectStandardError = true;
    auto run = vexil::platform::process::Process::Start(tool);
    ASSERT_TRUE(run && run->WaitForExit());
    EXPECT_EQ(run->ExitCode(), 1);
    EXPECT_NE(run->StandardError().find("has no room"), std::string::npos) << run->StandardError();
#endif
    disk.Free();
    EXPECT_EQ(InChild([] {
                auto k = reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Full", KeyAccess::ReadWrite);
                return k.ok() && k.value().SetValue("after", RegistryValue::DWord(3)) == RegistryStatus::Ok ? 0 : 1;
              }),
              0)
        << "a write once there is room";
    EXPECT_EQ(InChild([] {
                auto k = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Full", KeyAccess::Read);
                return k.ok() && k.value().GetValue("after").ok() && !k.value().GetValue("during").ok() ? 0 : 1;
              }),
              0);
  }
  HiveStore::ForgetAll();
  vexil::platform::SetMachineRoot(root_.path());
}

// --- several processes ---------------------------------------------------------------------------

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Each side closes the end it does not use, so that a reader sees the end of a writer
  // that died instead of waiting for ever.
  void CloseEnd(int which) {
    ::close(fds[which]);
    fds[which] = -1;
  }
  void Send(std::int64_t v) const { (void)!::write(fds[1], &v, sizeof v); }
  bool Receive(std::int64_t& v) const { return ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v); }
};

int Wait(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The window and the agent each hold the hive open and read it before the other writes.
TEST_F(HiveStoreTest, TwoProcessesHoldingTheHiveOpenSeeEachOthersWrites) {
  auto key = Key("SOFTWARE\\Shared");
  ASSERT_EQ(key.SetValue("start", RegistryValue::DWord(0)), RegistryStatus::Ok);
  ASSERT_EQ(key.GetValue("start").value(), RegistryValue::DWord(0));
  Pipe toChild, toParent;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    toChild.CloseEnd(1);
    toParent.CloseEnd(0);
    // Exit codes name the step that went wrong.
    auto k = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Shared", KeyAccess::ReadWrite);
    if (!k.ok() || k.value().GetValue("start").value().Number != 0) ::_exit(1);
    if (k.value().SetValue("agent", RegistryValue::DWord(1)) != RegistryStatus::Ok) ::_exit(2);
    toParent.Send(1);
    std::int64_t step = 0;
    if (!toChild.Receive(step)) ::_exit(3);
    auto window = k.value().GetValue("window");
    if (!window.ok() || window.value().Number != 2) ::_exit(4);
    // Compact while the other side holds the old file open.
    auto store = HiveStore::For(Hive::LocalMachine);
    store->SetCompactionSlack(1);
    for (int i = 0; i < 3; ++i) {
      if (k.value().SetValue("pad", RegistryValue::Binary(std::vector<std::uint8_t>(4096, i))) != RegistryStatus::Ok) {
        ::_exit(5);
      }
    }
    if (store->Stats().DeadBytes != 0) ::_exit(6);
    if (k.value().SetValue("agent", RegistryValue::DWord(12)) != RegistryStatus::Ok) ::_exit(7);
    toParent.Send(2);
    ::_exit(0);
  }
  toChild.CloseEnd(0);
  toParent.CloseEnd(1);
  std::int64_t step = 0;
  ASSERT_TRUE(toParent.Receive(step));
  EXPECT_EQ(key.GetValue("agent").value(), RegistryValue::DWord(1));
  ASSERT_EQ(key.SetValue("window", RegistryValue::DWord(2)), RegistryStatus::Ok);
  toChild.Send(1);
  ASSERT_TRUE(toParent.Receive(step));
  ASSERT_EQ(Wait(child), 0);
  EXPECT_EQ(key.GetValue("agent").value(), RegistryValue::DWord(12));
  EXPECT_EQ(key.ValueNames().value(), (std::vector<std::string>{"start", "agent", "window", "pad"}));
  ASSERT_EQ(key.SetValue("window", RegistryValue::DWord(3)), RegistryStatus::Ok);
  EXPECT_EQ(FromDisk("SOFTWARE\\Shared", "window"), RegistryValue::DWord(3));
}

// Handles and opens by path keep to the key they found: once another process has deleted
// it (and made one of the same name), the old handle finds nothing, while keys left alone are
// still found through handles and paths remembered before.
TEST_F(HiveStoreTest, AKeyDeletedByAnotherProcessIsGoneFromHandlesOpenedBefore) {
  auto gone = Key("SOFTWARE\\Gone");
  auto kept = Key("SOFTWARE\\Kept");
  ASSERT_EQ(gone.SetValue("v", RegistryValue::DWord(1)), RegistryStatus::Ok);
  ASSERT_EQ(kept.SetValue("v", RegistryValue::DWord(2)), RegistryStatus::Ok);
  auto read = [](std::string_view path) -> reg::Result<RegistryValue> {
    auto k = reg::OpenKey(Hive::LocalMachine, path, KeyAccess::Read);
    if (!k.ok()) return k.status();
    return k.value().GetValue("v");
  };
  ASSERT_EQ(read("SOFTWARE\\Gone").value(), RegistryValue::DWord(1));
  ASSERT_EQ(read("SOFTWARE\\Kept").value(), RegistryValue::DWord(2));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (reg::RootKey(Hive::LocalMachine).DeleteTree("SOFTWARE\\Gone") != RegistryStatus::Ok) ::_exit(1);
    auto again = reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Gone", KeyAccess::ReadWrite);
    if (!again.ok() || again.value().SetValue("v", RegistryValue::DWord(3)) != RegistryStatus::Ok) ::_exit(2);
    ::_exit(0);
  }
  ASSERT_EQ(Wait(child), 0);
  EXPECT_EQ(gone.GetValue("v").status(), RegistryStatus::NotFound);
  EXPECT_EQ(gone.SetValue("v", RegistryValue::DWord(4)), RegistryStatus::NotFound);
  EXPECT_EQ(kept.GetValue("v").value(), RegistryValue::DWord(2));
  EXPECT_EQ(read("SOFTWARE\\Kept").value(), RegistryValue::DWord(2));
  EXPECT_EQ(read("software\\gone").value(), RegistryValue::DWord(3));
}

// A subtree large enough to be freed on the releasing thread: the write that deletes it is
// durable when it returns, the keys are gone at once, and a process forked after that thread
// started (a thread the child does not have) deletes and frees its own.
TEST_F(HiveStoreTest, ALargeDeletedSubtreeIsGoneAtOnceAndFreedInEveryProcess) {
  auto makeTree = [](std::string_view name, int keys) {
    return HiveStore::For(Hive::LocalMachine)->Mutate([&](reg::detail::Change& change) {
      const auto* software = change.tree().Root.Child("software");
      if (!software) software = change.CreateChild(change.tree().Root, "SOFTWARE");
      const auto* top = change.CreateChild(*software, name);
      for (int i = 0; i < keys && top; ++i) {
        const auto* key = change.CreateChild(*top, "Key" + std::to_string(i));
        if (key) change.SetValue(*key, "v", RegistryValue::DWord(static_cast<std::uint64_t>(i)));
      }
      return RegistryStatus::Ok;
    });
  };
  ASSERT_EQ(makeTree("First", 3000), RegistryStatus::Ok);
  ASSERT_EQ(makeTree("Second", 3000), RegistryStatus::Ok);
  auto kept = Key("SOFTWARE\\Kept");
  ASSERT_EQ(kept.SetValue("v", RegistryValue::DWord(7)), RegistryStatus::Ok);
  auto deep = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\First\\Key2999", KeyAccess::Read);
  ASSERT_TRUE(deep.ok());

  ASSERT_EQ(reg::RootKey(Hive::LocalMachine).DeleteTree("SOFTWARE\\First"), RegistryStatus::Ok);
  EXPECT_EQ(deep.value().GetValue("v").status(), RegistryStatus::NotFound);
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\First\\Key2999", KeyAccess::Read).status(),
            RegistryStatus::NotFound);
  EXPECT_FALSE(FromDisk("SOFTWARE\\First\\Key0", "v").has_value());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (reg::RootKey(Hive::LocalMachine).DeleteTree("SOFTWARE\\Second") != RegistryStatus::Ok) ::_exit(1);
    reg::detail::DrainReleasedKeys();  // would wait for ever on a thread left with the parent
    if (reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Second", KeyAccess::Read).status() != RegistryStatus::NotFound) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ASSERT_EQ(Wait(child), 0);
  reg::detail::DrainReleasedKeys();
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Second", KeyAccess::Read).status(), RegistryStatus::NotFound);
  EXPECT_FALSE(FromDisk("SOFTWARE\\Second\\Key0", "v").has_value());
  EXPECT_EQ(kept.GetValue("v").value(), RegistryValue::DWord(7));
  // The tree keeps working after the keys left: one of the deleted names can be made again.
  ASSERT_EQ(makeTree("First", 10), RegistryStatus::Ok);
  EXPECT_EQ(FromDisk("SOFTWARE\\First\\Key9", "v"), RegistryValue::DWord(9));
}

TEST_F(HiveStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  Key("SOFTWARE\\Both");
  constexpr int kWrites = 60;
  Pipe go;
  std::vector<pid_t> children;
  for (const char* prefix : {"window", "agent"}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      go.CloseEnd(1);
      char c;
      (void)!::read(go.fds[0], &c, 1);  // start together
      // Small compactions now and then, so that writes also meet a replaced file.
      HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(2048);
      auto key = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Both", KeyAccess::ReadWrite);
      for (int i = 0; i < kWrites; ++i) {
        if (!key.ok() || key.value().SetValue(std::string(prefix) + std::to_string(i), RegistryValue::DWord(i)) !=
                             RegistryStatus::Ok ||
            key.value().SetValue(std::string(prefix) + "Last", RegistryValue::String(std::string(200, 'x'))) !=
                RegistryStatus::Ok) {
          ::_exit(3);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  go.CloseEnd(0);
  go.CloseEnd(1);  // releases both writers
  for (pid_t c : children) EXPECT_EQ(Wait(c), 0);

  auto key = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Both", KeyAccess::Read);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value().ValueNames().value().size(), 2u * kWrites + 2);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(key.value().GetValue("window" + std::to_string(i)).value(), RegistryValue::DWord(i));
    EXPECT_EQ(key.value().GetValue("agent" + std::to_string(i)).value(), RegistryValue::DWord(i));
  }
}

// The writer is killed at points from a fixed table, counted in acknowledged writes. Every
// fourth padding write compacts the hive, so the kills fall in appends and compactions alike.
TEST_F(HiveStoreTest, AKillDuringAppendsOrCompactionLosesNoAcknowledgedWrite) {
  Key("SOFTWARE\\Crash");
  constexpr std::array<std::int64_t, 8> kKillAfter = {1, 2, 3, 5, 8, 13, 4, 7};
  std::vector<std::int64_t> acknowledged;
  for (std::size_t round = 0; round < kKillAfter.size(); ++round) {
    Pipe acks;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      acks.CloseEnd(0);
      HiveStore::For(Hive::LocalMachine)->SetCompactionSlack(96 * 1024);
      auto key = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Crash", KeyAccess::ReadWrite);
      const std::string prefix = "r" + std::to_string(round) + "_";
      for (std::int64_t i = 1;; ++i) {
        // A padding value makes each write long enough to be cut in the middle.
        if (!key.ok() ||
            key.value().SetValue("pad", RegistryValue::Binary(std::vector<std::uint8_t>(32 * 1024, i & 0xff))) !=
                RegistryStatus::Ok ||
            key.value().SetValue(prefix + std::to_string(i), RegistryValue::QWord(i)) != RegistryStatus::Ok) {
          ::_exit(3);
        }
        acks.Send(i);
      }
    }
    acks.CloseEnd(1);
    std::int64_t last = 0, v = 0;
    while (last < kKillAfter[round] && acks.Receive(v)) last = v;
    ::kill(child, SIGKILL);
    ASSERT_EQ(Wait(child), 100 + SIGKILL) << "the writer failed on its own";
    while (acks.Receive(v)) last = v;
    acknowledged.push_back(last);

    // A process starting after the kill finds every acknowledged write of every round.
    HiveStore::ForgetAll();
    for (std::size_t r = 0; r <= round; ++r) {
      for (std::int64_t i = 1; i <= acknowledged[r]; ++i) {
        const auto name = "r" + std::to_string(r) + "_" + std::to_string(i);
        ASSERT_EQ(FromDisk("SOFTWARE\\Crash", name), RegistryValue::QWord(i)) << name;
      }
    }
    auto key = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Crash", KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue("after", RegistryValue::DWord(static_cast<std::uint32_t>(round))),
              RegistryStatus::Ok);
    EXPECT_TRUE(Temporaries(Hklm().parent_path()).empty());
  }
  // Far more was written than the file holds: compaction kept it small.
  EXPECT_LT(fs::file_size(Hklm()), 512u * 1024);
}

}  // namespace
