/*
 * Exercises the registry interface from single values up to threads competing for one key. Each
 * test starts with its own temporary machine root and with privileges reset, makes its keys
 * through MustCreate or CreateKey, and then checks statuses and contents through fresh opens or
 * handles kept from before. Where hives are files, some tests also read the file through a second
 * store or change the store directly. Tests that need access lists to be bypassed by privileges
 * stop early under Wine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_machine_root.h"
#include "common/wine.h"
#include "platform/registry.h"
#ifndef _WIN32
// The Linux registry keeps its hives in files: what a separate reader finds there is checked too.
#include "platform/linux/registry_store.h"
// Defined only off Windows; it guards the helpers and tests that reach into HiveStore, which the
// Windows build does not include.
#define VEXIL_HIVE_FILES 1
#endif

namespace reg = vexil::platform::registry;
using reg::Hive;
using reg::KeyAccess;
using reg::OpenMode;
using reg::RegistryStatus;
using reg::RegistryValue;

namespace {

// Enabled privileges outlive a single key handle, so they are reset on both sides of a test: one
// left on would let a later test pass an access list that should refuse it. GoogleTest builds a
// new fixture for each test, so root_ is new each time too and outlives TearDown.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override { reg::ResetPrivileges(); }
  void TearDown() override { reg::ResetPrivileges(); }

#ifdef VEXIL_HIVE_FILES
  std::filesystem::path HiveFile(std::string_view name) const { return root_.path() / "registry" / name; }

  // The hive as a separate reader finds it on disk, without this process's copy in memory.
  std::optional<RegistryValue> ReadFromDisk(std::string_view hiveFile, const std::vector<std::string>& path,
                                            std::string_view name) const {
    // A store built here on the same file can only know what was written out, so a value that had
    // stayed in the other store's memory would be missed.
    reg::detail::HiveStore fresh(HiveFile(hiveFile));
    std::optional<RegistryValue> out;
    auto s = fresh.Read([&](const reg::detail::Tree& t) {
      // Walks down from the root one name at a time, folding each as the lookup expects. A missing
      // key ends the read with NotFound, which fails the check below; a missing value leaves the
      // status Ok and the result empty, so the caller's comparison reports it.
      const reg::detail::Node* n = &t.Root;
      for (const auto& p : path) {
        n = n->Child(reg::detail::Fold(p));
        if (!n) return RegistryStatus::NotFound;
      }
      // The value is copied out, because the tree belongs to the local store and ends with it.
      if (auto* v = n->FindValue(reg::detail::Fold(name))) out = v->Data;
      return RegistryStatus::Ok;
    });
    EXPECT_EQ(s, RegistryStatus::Ok);
    return out;
  }
#endif

  vexil::testing::TempMachineRoot root_;
};

// Creates the key, or opens it if it exists, and hands its handle to the caller. The check is
// EXPECT because GoogleTest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
reg::RegistryKey MustCreate(Hive hive, std::string_view path) {
  auto k = reg::CreateKey(hive, path, KeyAccess::ReadWrite);
  EXPECT_TRUE(k.ok()) << path << ": " << reg::StatusName(k.status());
  return std::move(k).value();
}

TEST_F(RegistryTest, EveryValueKindSurvivesTheFileExactly) {
  // The edges of each kind: a text with a zero byte inside, whose length 3 is given because the
  // literal would otherwise end after "a"; empty texts, bytes and lists, which must not come back
  // as missing; an empty item in the middle of a list; and the largest numbers.
  const std::vector<std::pair<std::string, RegistryValue>> cases = {
      {"text", RegistryValue::String("plain")},
      {"nul", RegistryValue::String(std::string("a\0b", 3))},
      {"empty", RegistryValue::String("")},
      {"expand", RegistryValue::ExpandString("%SystemRoot%\\x")},
      {"bytes", RegistryValue::Binary({0x00, 0xff, 0x10})},
      {"nobytes", RegistryValue::Binary({})},
      {"dword", RegistryValue::DWord(0xffffffffu)},
      {"qword", RegistryValue::QWord(std::numeric_limits<std::uint64_t>::max())},
      {"multi", RegistryValue::MultiString({"a", "", "c"})},
      {"nomulti", RegistryValue::MultiString({})},
  };
  auto key = MustCreate(Hive::LocalMachine, "SOFTWARE\\Kinds");
  // Everything is written before anything is read, so a write that damaged an earlier value would
  // show.
  for (const auto& [name, value] : cases) ASSERT_EQ(key.SetValue(name, value), RegistryStatus::Ok) << name;
  for (const auto& [name, value] : cases) {
    auto read = key.GetValue(name);
    ASSERT_TRUE(read.ok()) << name;
    EXPECT_EQ(read.value(), value) << name;
#ifdef VEXIL_HIVE_FILES
    EXPECT_EQ(ReadFromDisk("HKLM.hive", {"SOFTWARE", "Kinds"}, name), value) << name;
#endif
  }
  EXPECT_EQ(key.GetValue("absent").status(), RegistryStatus::NotFound);
  EXPECT_EQ(RegistryValue::DWord(1).ToString(), "1 (DWord)");
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirSpelling) {
  auto key = MustCreate(Hive::CurrentUser, "Software\\Tarvo\\Vexil");
  ASSERT_EQ(key.SetValue("Zeta", RegistryValue::DWord(1)), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue("alpha", RegistryValue::DWord(2)), RegistryStatus::Ok);
  // Finds the value "Zeta" by its folded name and replaces both its kind and its data. The list
  // below must still hold two names, with the first spelling.
  ASSERT_EQ(key.SetValue("ZETA", RegistryValue::String("replaced")), RegistryStatus::Ok);
  // Wine lists values by name rather than in the order they were first written.
  if (vexil::testing::UnderWine()) {
    EXPECT_EQ(key.ValueNames().value(), (std::vector<std::string>{"alpha", "Zeta"}));
  } else {
    EXPECT_EQ(key.ValueNames().value(), (std::vector<std::string>{"Zeta", "alpha"}));
  }
  EXPECT_EQ(key.GetValue("zeta").value(), RegistryValue::String("replaced"));

  // Each part of this path but the last matches an existing key in another case, so only "beta" is
  // new. A second "software" beside the first would show in the root's list below.
  MustCreate(Hive::CurrentUser, "software\\TARVO\\vexil\\beta");
  MustCreate(Hive::CurrentUser, "Software\\Tarvo\\Vexil\\Alpha");
  // Subkeys are listed by name: "Alpha" comes first although "beta" was made before it.
  EXPECT_EQ(key.SubKeyNames().value(), (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(reg::RootKey(Hive::CurrentUser).SubKeyNames().value(), std::vector<std::string>{"Software"});
}

TEST_F(RegistryTest, NonAsciiNamesAndTextsRoundTrip) {
  // Key names, value names and texts cross the system's boundary in another encoding.
  const std::string name = "K\xC3\xA4ytt\xC3\xA4j\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\xAE";
  // The name holds UTF-8 sequences of two, three and four bytes; the four-byte one becomes a pair
  // of units in UTF-16.
  auto key = MustCreate(Hive::CurrentUser, "Software\\" + name);
  const auto text = RegistryValue::String("\xE6\xBC\xA2\xE5\xAD\x97 \xC3\xB8");
  const auto items = RegistryValue::MultiString({name, "\xCE\xB1\xCE\xB2"});
  ASSERT_EQ(key.SetValue(name, text), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue("list", items), RegistryStatus::Ok);
  EXPECT_EQ(reg::OpenKey(Hive::CurrentUser, "Software", KeyAccess::Read).value().SubKeyNames().value(),
            std::vector<std::string>{name});
  auto again = reg::OpenKey(Hive::CurrentUser, "Software\\" + name, KeyAccess::Read);
  ASSERT_TRUE(again.ok());
  // The order written is also the order by name, since K comes before l, so this list holds under
  // Wine as well.
  EXPECT_EQ(again.value().ValueNames().value(), (std::vector<std::string>{name, "list"}));
  EXPECT_EQ(again.value().GetValue(name).value(), text);
  EXPECT_EQ(again.value().GetValue("list").value(), items);
}

TEST_F(RegistryTest, MalformedPathsAreRefused) {
  // Short and long names: a path is checked eight bytes at a time where it can be.
  const std::string nul("Sixteen.Letters\0Nul", 19);
  for (std::string_view path : std::initializer_list<std::string_view>{"\\Lead", "Trail\\", "Double\\\\Slash", "\\",
                                                                      "Longer.Than.Eight\\\\Double",
                                                                      "Trailing.Long.Name\\", nul}) {
    EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, path, KeyAccess::ReadWrite).status(), RegistryStatus::InvalidArgument)
        << path;
  }
  // One more than the 255 characters a name may have. Opening checks this too: the answer is
  // InvalidArgument, not the NotFound that a missing key would give.
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, std::string(256, 'k'), KeyAccess::Read).status(),
            RegistryStatus::InvalidArgument);
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "Short\\" + std::string(256, 'k'), KeyAccess::Read).status(),
            RegistryStatus::InvalidArgument);
  // A refused path must leave nothing behind, not even its valid beginning, such as "Double" from
  // the path with two separators.
  EXPECT_TRUE(reg::RootKey(Hive::LocalMachine).SubKeyNames().value().empty());
}

#ifdef _WIN32
// Windows limits a key name to 255 UTF-16 units, however many UTF-8 bytes they take.
TEST_F(RegistryTest, KeyNamesAreLimitedByUtf16Units) {
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string_view han = "\xE6\xBC\xA2";       // one unit, three bytes
  const std::string_view game = "\xF0\x9F\x8E\xAE";  // two units, four bytes
  // Each limit is tried from both sides. 255 three-byte characters fit although they take 765
  // bytes; 127 pairs and one letter make 254 + 1 = 255 units and fit, while 128 pairs make 256 and
  // do not.
  const struct {
    std::string name;
    bool fits;
  } cases[] = {
      {repeat(han, 100), true},  {repeat(han, 255), true}, {repeat(han, 256), false},
      {repeat(game, 127) + "k", true}, {repeat(game, 128), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = "Software\\" + c.name;
    const auto created = reg::CreateKey(Hive::CurrentUser, path, KeyAccess::ReadWrite);
    if (!c.fits) {
      EXPECT_EQ(created.status(), RegistryStatus::InvalidArgument);
      continue;
    }
    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(reg::OpenKey(Hive::CurrentUser, path, KeyAccess::Read).ok());
    const auto names = reg::OpenKey(Hive::CurrentUser, "Software", KeyAccess::Read).value().SubKeyNames().value();
    // Searched for rather than compared with the whole list, because the keys of earlier cases are
    // still there.
    EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end());
  }
}
#endif

TEST_F(RegistryTest, AccessListsRefuseOrdinaryOpensAndBackupRestorePassesWithPrivileges) {
  auto key = MustCreate(Hive::LocalMachine, "SYSTEM\\Locked");
  ASSERT_EQ(key.SetValue("v", RegistryValue::DWord(5)), RegistryStatus::Ok);
  // With all four flags set, ordinary opens for reading and for writing are both refused, and
  // writing the path in another case does not get round the list.
  ASSERT_EQ(reg::SetAccessList(Hive::LocalMachine, "SYSTEM\\Locked", {true, true, true, true}), RegistryStatus::Ok);

  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SYSTEM\\Locked", KeyAccess::Read).status(), RegistryStatus::AccessDenied);
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "system\\locked", KeyAccess::Write).status(), RegistryStatus::AccessDenied);
  // Without the privileges a backup-and-restore open is checked like any other.
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SYSTEM\\Locked", KeyAccess::Read, OpenMode::BackupRestore).status(),
            RegistryStatus::AccessDenied);

  VEXIL_SKIP_ACCESS_LISTS_UNDER_WINE();
  // The backup privilege opens the key for reading only. Asking for write access as well still
  // fails until the restore privilege is enabled too.
  ASSERT_TRUE(reg::EnablePrivilege(reg::kBackupPrivilege));
  auto readable = reg::OpenKey(Hive::LocalMachine, "SYSTEM\\Locked", KeyAccess::Read, OpenMode::BackupRestore);
  ASSERT_TRUE(readable.ok());
  EXPECT_EQ(readable.value().GetValue("v").value(), RegistryValue::DWord(5));
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SYSTEM\\Locked", KeyAccess::ReadWrite, OpenMode::BackupRestore).status(),
            RegistryStatus::AccessDenied);
  // The handle keeps the access it was opened with, so a write through it is refused.
  EXPECT_EQ(readable.value().SetValue("v", RegistryValue::DWord(6)), RegistryStatus::AccessDenied);

  ASSERT_TRUE(reg::EnablePrivilege(reg::kRestorePrivilege));
  auto writable = reg::CreateKey(Hive::LocalMachine, "SYSTEM\\Locked\\Child", KeyAccess::ReadWrite,
                                 OpenMode::BackupRestore);
  ASSERT_TRUE(writable.ok());
  // The new child opens without the backup-and-restore mode although its parent denies reading:
  // the parent's list does not apply to it.
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SYSTEM\\Locked\\Child", KeyAccess::Read).status(), RegistryStatus::Ok);
  EXPECT_FALSE(reg::EnablePrivilege("SeDebugPrivilege"));
}

TEST_F(RegistryTest, WithheldPrivilegesCannotBeEnabled) {
  // An output stream does not create folders, so the one for the settings file has to exist first.
  std::filesystem::create_directories(root_.path() / "registry");
  // The stream is a temporary that closes at the end of this statement, so the line is in the file
  // before the first privilege is asked for.
  std::ofstream(root_.path() / "registry" / "withheld-privileges") << "SeRestorePrivilege\n";
  EXPECT_TRUE(reg::EnablePrivilege(reg::kBackupPrivilege));
  EXPECT_FALSE(reg::EnablePrivilege(reg::kRestorePrivilege));
  EXPECT_FALSE(reg::IsPrivilegeEnabled(reg::kRestorePrivilege));
}

TEST_F(RegistryTest, DeleteTreeIsAllOrNothingAndNeverTakesAnEmptyPath) {
  auto root = reg::RootKey(Hive::LocalMachine);
  MustCreate(Hive::LocalMachine, "SOFTWARE\\Tree\\A\\Deep");
  MustCreate(Hive::LocalMachine, "SOFTWARE\\Tree\\B");
  ASSERT_EQ(MustCreate(Hive::LocalMachine, "SOFTWARE\\Keep").SetValue("x", RegistryValue::DWord(1)),
            RegistryStatus::Ok);

  // An empty path would name the key itself. It is refused both at the hive's root and at an
  // ordinary key, and the two subkeys stay.
  EXPECT_EQ(root.DeleteTree(""), RegistryStatus::InvalidArgument);
  auto tree = MustCreate(Hive::LocalMachine, "SOFTWARE\\Tree");
  EXPECT_EQ(tree.DeleteTree(""), RegistryStatus::InvalidArgument);
  EXPECT_EQ(tree.SubKeyNames().value().size(), 2u);

  // Opened before the deletion is tried, to show afterwards that the refused attempt left this
  // very key alive.
  auto a = MustCreate(Hive::LocalMachine, "SOFTWARE\\Tree\\A");
  ASSERT_EQ(reg::SetAccessList(Hive::LocalMachine, "SOFTWARE\\Tree\\A\\Deep", {false, false, false, true}),
            RegistryStatus::Ok);
  // The key that denies lies two levels below the one named. The whole tree must be checked before
  // the first key goes, or "B" or "A" could be lost by the time "Deep" refuses.
  EXPECT_EQ(root.DeleteTree("SOFTWARE\\Tree"), RegistryStatus::AccessDenied);
  EXPECT_TRUE(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Tree\\B", KeyAccess::Read).ok());
  // A key met on the way to the one that denies is untouched too, and a handle to it still works.
  EXPECT_EQ(a.SetValue("kept", RegistryValue::DWord(2)), RegistryStatus::Ok);
  EXPECT_EQ(a.SubKeyNames().value(), std::vector<std::string>{"Deep"});

  EXPECT_EQ(root.DeleteTree("SOFTWARE\\Tree\\B"), RegistryStatus::Ok);
  // Deleting what is already gone is reported as NotFound, not as success.
  EXPECT_EQ(root.DeleteTree("SOFTWARE\\Tree\\B"), RegistryStatus::NotFound);
  EXPECT_EQ(tree.SubKeyNames().value(), std::vector<std::string>{"A"});
  EXPECT_TRUE(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Keep", KeyAccess::Read).ok());

  // The restore privilege deletes a tree whatever its keys deny.
  VEXIL_SKIP_ACCESS_LISTS_UNDER_WINE();
  ASSERT_TRUE(reg::EnablePrivilege(reg::kRestorePrivilege));
  // The tree is deleted through a handle opened in backup-and-restore mode, with "Tree" relative
  // to it. "Deep" still has the list that stopped the ordinary deletion.
  auto privileged = reg::OpenKey(Hive::LocalMachine, "SOFTWARE", KeyAccess::ReadWrite, OpenMode::BackupRestore);
  ASSERT_TRUE(privileged.ok());
  EXPECT_EQ(privileged.value().DeleteTree("Tree"), RegistryStatus::Ok);
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Tree\\A\\Deep", KeyAccess::Read).status(),
            RegistryStatus::NotFound);
  // The handle that survived the refused deletion now belongs to a deleted key, so writing through
  // it fails.
  EXPECT_EQ(a.SetValue("kept", RegistryValue::DWord(3)), RegistryStatus::NotFound);
}

TEST_F(RegistryTest, AKeyOpenedBeforeIsFoundAgainInAnyCaseAndOnlyWhileItExists) {
  // Only ASCII letters fold: "\xC3" and "\xE3" name different keys.
  const std::string path = "SOFTWARE\\Mixed.Case.Vendor\\Product Name\\\xC3\x84pfel.und.Birnen";
  const std::string otherCase = "software\\MIXED.case.VENDOR\\product NAME\\\xC3\x84PFEL.UND.birnen";
  ASSERT_EQ(MustCreate(Hive::LocalMachine, path).SetValue("v", RegistryValue::DWord(1)), RegistryStatus::Ok);
  // Opens anew on each call and asks for "V" where "v" was stored, so the value's name has to
  // match without case as well. A failed open passes its status on.
  auto read = [](std::string_view at) -> reg::Result<RegistryValue> {
    auto key = reg::OpenKey(Hive::LocalMachine, at, KeyAccess::Read);
    if (!key.ok()) return key.status();
    return key.value().GetValue("V");
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second open finds the key by its path
    EXPECT_EQ(read(path).value(), RegistryValue::DWord(1));
    EXPECT_EQ(read(otherCase).value(), RegistryValue::DWord(1));
  }
  // The bytes C3 and E3 differ only by 0x20, the same bit that separates upper-case from
  // lower-case ASCII letters. Folding that set this bit in bytes outside A to Z would take the two
  // names for one.
  EXPECT_EQ(read("SOFTWARE\\Mixed.Case.Vendor\\Product Name\\\xE3\x84pfel.und.Birnen").status(), RegistryStatus::NotFound);
  auto vendor = reg::OpenKey(Hive::LocalMachine, "Software\\mixed.case.vendor", KeyAccess::Read);
  ASSERT_TRUE(vendor.ok());
  // The same match has to work for a path relative to an open key, not only for one from the
  // hive's root.
  EXPECT_EQ(vendor.value().OpenSubKey("PRODUCT name\\\xC3\x84pfel.UND.Birnen", KeyAccess::Read).value().GetValue("v").value(),
            RegistryValue::DWord(1));

  // Deleting a key above must also end what is remembered for the paths below it. The key is then
  // made again in the other spelling with the value 2, so an answer of 1 would come from the old
  // key.
  ASSERT_EQ(reg::RootKey(Hive::LocalMachine).DeleteTree("SOFTWARE\\Mixed.Case.Vendor"), RegistryStatus::Ok);
  EXPECT_EQ(read(otherCase).status(), RegistryStatus::NotFound);
  ASSERT_EQ(MustCreate(Hive::LocalMachine, otherCase).SetValue("v", RegistryValue::DWord(2)), RegistryStatus::Ok);
  EXPECT_EQ(read(path).value(), RegistryValue::DWord(2));

  // A path too long to be remembered is walked each time.
  std::string deep = "SOFTWARE";
  // Adds five names of 250 letters, a to e, each with a separator: 8 + 5 * 251 = 1263 characters
  // in all, while each name stays within 255.
  for (char c = 'a'; c < 'f'; ++c) deep += "\\" + std::string(250, c);
  ASSERT_EQ(MustCreate(Hive::LocalMachine, deep).SetValue("v", RegistryValue::DWord(3)), RegistryStatus::Ok);
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(read(deep).value(), RegistryValue::DWord(3));
}

#ifdef VEXIL_HIVE_FILES
// More keys than the remembered paths start with: every one is found again, in any case,
// until it is deleted.
TEST_F(RegistryTest, ThousandsOfKeysOpenedBeforeAreFoundAgainAsTheyAre) {
  constexpr int kKeys = 9000;
  // Made in one change: one durable write instead of thousands.
  ASSERT_EQ(reg::detail::HiveStore::For(Hive::LocalMachine)->Mutate([&](reg::detail::Change& change) {
    const auto* software = change.CreateChild(change.tree().Root, "SOFTWARE");
    const auto* many = software ? change.CreateChild(*software, "Many") : nullptr;
    // If either parent could not be made, many is null, the loop does not run and the change ends
    // as StoreError.
    for (int i = 0; many && i < kKeys; ++i) {
      const auto* key = change.CreateChild(*many, "Key" + std::to_string(i));
      if (!key) return RegistryStatus::StoreError;
      change.SetValue(*key, "N", RegistryValue::DWord(static_cast<std::uint32_t>(i)));
    }
    return many ? RegistryStatus::Ok : RegistryStatus::StoreError;
  }), RegistryStatus::Ok);

  auto read = [](const std::string& path) -> reg::Result<RegistryValue> {
    auto key = reg::OpenKey(Hive::LocalMachine, path, KeyAccess::Read);
    if (!key.ok()) return key.status();
    return key.value().GetValue("n");
  };
  // The first round opens each key, the second asks in another case, and the third returns to the
  // first spelling, so 27000 opens must each give the number of their own key.
  for (const char* prefix : {"SOFTWARE\\Many\\Key", "software\\MANY\\key", "SOFTWARE\\Many\\Key"}) {
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(read(prefix + std::to_string(i)).value(), RegistryValue::DWord(static_cast<std::uint32_t>(i))) << prefix << i;
    }
  }
  // Deletes nine keys, 0 to 8000 in steps of 1000. Key2000 is then made again with the value 1, so
  // the last loop expects 1 there, NotFound for the other eight and the old number everywhere
  // else.
  for (int i = 0; i < kKeys; i += 1000) {
    ASSERT_EQ(reg::RootKey(Hive::LocalMachine).DeleteTree("SOFTWARE\\Many\\Key" + std::to_string(i)), RegistryStatus::Ok);
  }
  ASSERT_EQ(MustCreate(Hive::LocalMachine, "SOFTWARE\\Many\\Key2000").SetValue("n", RegistryValue::DWord(1)),
            RegistryStatus::Ok);
  for (int i = 0; i < kKeys; ++i) {
    const auto got = read("software\\many\\key" + std::to_string(i));
    if (i == 2000) {
      EXPECT_EQ(got.value(), RegistryValue::DWord(1));
    } else if (i % 1000 == 0) {
      EXPECT_EQ(got.status(), RegistryStatus::NotFound) << i;
    } else {
      ASSERT_EQ(got.value(), RegistryValue::DWord(static_cast<std::uint32_t>(i))) << i;
    }
  }
}
#endif

// A handle stands for the key it was opened on, not for its path: a new key with the same path
// does not bring it back to life.
TEST_F(RegistryTest, AHandleToADeletedKeyDoesNotReachItsSuccessor) {
  auto old = MustCreate(Hive::LocalMachine, "SOFTWARE\\Gone");
  ASSERT_EQ(reg::RootKey(Hive::LocalMachine).DeleteTree("SOFTWARE\\Gone"), RegistryStatus::Ok);
  MustCreate(Hive::LocalMachine, "SOFTWARE\\Gone");
  EXPECT_EQ(old.SetValue("x", RegistryValue::DWord(1)), RegistryStatus::NotFound);
  EXPECT_EQ(old.GetValue("x").status(), RegistryStatus::NotFound);
}

// Opens and reads while another thread deletes and makes the key again: each read finds the
// key of its open with its value, or nothing once that key is gone, never a deleted key.
TEST_F(RegistryTest, ReadsWhileTheKeyIsDeletedAndMadeAgainFindALiveKeyOrNothing) {
  ASSERT_EQ(MustCreate(Hive::LocalMachine, "SOFTWARE\\Churn").SetValue("v", RegistryValue::DWord(7)), RegistryStatus::Ok);
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 300; ++i) {
        auto key = reg::OpenKey(Hive::LocalMachine, "software\\CHURN", KeyAccess::Read);
        if (!key.ok()) {
          EXPECT_EQ(key.status(), RegistryStatus::NotFound);
          continue;
        }
        // The key may be deleted between the open and this read, so NotFound is a valid answer
        // even after a successful open. It also covers the moment when the key has been made again
        // but its value is not yet set.
        const auto v = key.value().GetValue("v");
        if (v.ok()) {
          EXPECT_EQ(v.value(), RegistryValue::DWord(7));
        } else {
          EXPECT_EQ(v.status(), RegistryStatus::NotFound);
        }
      }
    });
  }
  auto root = reg::RootKey(Hive::LocalMachine);
  for (int i = 0; i < 20; ++i) {
    // Deletion and creation are separate steps, leaving a gap in which the readers find no key at
    // all; 20 rounds give them many chances to meet it.
    ASSERT_EQ(root.DeleteTree("SOFTWARE\\Churn"), RegistryStatus::Ok);
    ASSERT_EQ(MustCreate(Hive::LocalMachine, "SOFTWARE\\Churn").SetValue("v", RegistryValue::DWord(7)), RegistryStatus::Ok);
  }
  for (auto& th : readers) th.join();
}

TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  MustCreate(Hive::LocalMachine, "SOFTWARE\\Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own handle and its own value names, such as "t3_19", so no write
    // replaces another. A change built on an outdated copy of the key would drop a neighbour's
    // value.
    threads.emplace_back([t] {
      auto key = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Threads", KeyAccess::ReadWrite);
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(key.value().SetValue("t" + std::to_string(t) + "_" + std::to_string(i), RegistryValue::DWord(i)),
                  RegistryStatus::Ok);
      }
    });
  }
  for (auto& th : threads) th.join();
#ifdef VEXIL_HIVE_FILES
  // The last write of the fourth thread must have reached the file, not just the copy in memory.
  EXPECT_EQ(ReadFromDisk("HKLM.hive", {"SOFTWARE", "Threads"}, "t3_19"), RegistryValue::DWord(19));
#endif
  auto key = reg::OpenKey(Hive::LocalMachine, "SOFTWARE\\Threads", KeyAccess::Read);
  // Four threads with 20 values each make 80; a single lost write would lower the count.
  EXPECT_EQ(key.value().ValueNames().value().size(), 80u);
}

}  // namespace
