/*
 * Checks when registry access falls back from an ordinary open to the backup-and-restore route,
 * and when it must not. Tests put a denying access list on a key, open the key through
 * SafeRegistry or PrivilegedRegistry, and read the returned key's mode to learn which route served
 * it. The two answer a wrong hive text differently: SafeRegistry returns nothing,
 * PrivilegedRegistry throws. A failed privilege request leaves the privileged route switched off,
 * so the order of steps matters in the test for it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/wine.h"
#include "platform/registry.h"
#include "support/registry_world.h"
#include "tweaks/privileged_registry.h"
#include "tweaks/safe_registry.h"
#include "tweaks/tweak_executor.h"
#include "util/error.h"

namespace vexil::tweaks {
namespace {

namespace reg = platform::registry;
using reg::Hive;
using reg::KeyAccess;
using reg::RegistryStatus;
using reg::RegistryValue;

// All four refusals are set, so a key with this list can be opened only through the
// backup-and-restore route.
const reg::KeyAccessList kDenyAll{true, true, true, true};

class RegistryAccessTest : public RegistryWorld {
protected:
  // The value is written before the list is set, since an ordinary open for writing would be
  // refused afterwards. A failed ASSERT in here leaves only this helper, and the calling test goes
  // on.
  static void Locked(std::string_view path, const reg::KeyAccessList& list = kDenyAll) {
    auto key = reg::CreateKey(Hive::LocalMachine, path, KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue("v", RegistryValue::DWord(7)), RegistryStatus::Ok);
    ASSERT_EQ(reg::SetAccessList(Hive::LocalMachine, path, list), RegistryStatus::Ok);
  }
  // Asks for the access list instead of opening the key, so a locked key still counts as existing:
  // any status other than NotFound gives true.
  static bool Exists(Hive hive, std::string_view path) {
    return reg::GetAccessList(hive, path).status() != RegistryStatus::NotFound;
  }
};

TEST_F(RegistryAccessTest, OnlyUpperCaseHiveTextsAreHives) {
  for (std::string_view hive : {"HKLM", "HKCU", "HKCR"}) {
    EXPECT_TRUE(SafeRegistry::Root(hive)) << hive;
    EXPECT_EQ(TweakExecutor::GetHive(hive).hive(), PrivilegedRegistry::HiveHandle(hive)) << hive;
  }
  // These are the numbers Windows assigns to its predefined root keys. The cast keeps the low 32
  // bits for the comparison.
  EXPECT_EQ(static_cast<std::uint32_t>(PrivilegedRegistry::HiveHandle("HKCR")), 0x80000000u);
  EXPECT_EQ(static_cast<std::uint32_t>(PrivilegedRegistry::HiveHandle("HKCU")), 0x80000001u);
  EXPECT_EQ(static_cast<std::uint32_t>(PrivilegedRegistry::HiveHandle("HKLM")), 0x80000002u);

  // Near misses are refused as they stand: there is no case folding, no trimming of the trailing
  // space and no long form of the name.
  for (std::string hive : {"hklm", "Hkcu", "HKEY_LOCAL_MACHINE", "HKLM ", ""}) {
    EXPECT_FALSE(SafeRegistry::Root(hive)) << hive;
    EXPECT_FALSE(SafeRegistry::OpenRead(hive, "SOFTWARE")) << hive;
    EXPECT_FALSE(SafeRegistry::CreateWrite(hive, "SOFTWARE")) << hive;
    EXPECT_FALSE(SafeRegistry::TryPrivileged(hive, "SOFTWARE")) << hive;
    // The unary plus turns each lambda into a plain function pointer. That gives both the same
    // type, so one list and one loop body can check the two functions.
    for (auto call : {+[](const std::string& h) { (void)TweakExecutor::GetHive(h); },
                      +[](const std::string& h) { (void)PrivilegedRegistry::HiveHandle(h); }}) {
      try {
        call(hive);
        ADD_FAILURE() << "no error for " << hive;
      } catch (const ArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown registry hive: " + hive);
      }
    }
  }
}

TEST_F(RegistryAccessTest, DeniedKeysOpenThroughTheBackupRestorePath) {
  Locked("SYSTEM\\Locked");
  EXPECT_EQ(reg::OpenKey(Hive::LocalMachine, "SYSTEM\\Locked", KeyAccess::Read).status(), RegistryStatus::AccessDenied);
  VEXIL_SKIP_ACCESS_LISTS_UNDER_WINE();

  auto read = SafeRegistry::OpenRead("HKLM", "SYSTEM\\Locked");
  ASSERT_TRUE(read);
  // The mode shows which route supplied the key. The value 7 from Locked then proves that it is
  // the existing key and not a new one.
  EXPECT_EQ(read->mode(), reg::OpenMode::BackupRestore);
  EXPECT_EQ(read->GetValue("v").value(), RegistryValue::DWord(7));

  auto write = SafeRegistry::OpenWrite("HKLM", "SYSTEM\\Locked");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->mode(), reg::OpenMode::BackupRestore);
  ASSERT_EQ(write->SetValue("v", RegistryValue::DWord(8)), RegistryStatus::Ok);
  EXPECT_EQ(SafeRegistry::OpenRead("HKLM", "SYSTEM\\Locked")->GetValue("v").value(), RegistryValue::DWord(8));

  // The list is still in place: ordinary opens stay refused.
  EXPECT_EQ(reg::GetAccessList(Hive::LocalMachine, "SYSTEM\\Locked").value(), kDenyAll);
}

TEST_F(RegistryAccessTest, CreateWriteUnderAParentThatRefusesSubkeysUsesTheBackupRestorePath) {
  VEXIL_SKIP_UNDER_WINE("Wine makes a subkey under a key whose access list refuses that, so neither the refusal nor "
                        "the backup-and-restore way past it can be seen there");
  // Only the third flag is set, the one that refuses new subkeys.
  Locked("SOFTWARE\\Parent", {false, false, true, false});
  EXPECT_EQ(reg::CreateKey(Hive::LocalMachine, "SOFTWARE\\Parent\\Child", KeyAccess::ReadWrite).status(),
            RegistryStatus::AccessDenied);
  // Neither Child nor Leaf exists yet, so the fallback has to create both levels below the
  // refusing parent.
  auto child = SafeRegistry::CreateWrite("HKLM", "SOFTWARE\\Parent\\Child\\Leaf");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->mode(), reg::OpenMode::BackupRestore);
  EXPECT_TRUE(Exists(Hive::LocalMachine, "SOFTWARE\\Parent\\Child\\Leaf"));

  // The counterpart: nothing refuses this key, so the ordinary route is enough and the privileged
  // one must not be used.
  auto plain = SafeRegistry::CreateWrite("HKCU", "Software\\Tarvo\\Vexil");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mode(), reg::OpenMode::Ordinary);
}

TEST_F(RegistryAccessTest, ReadingAMissingKeyCreatesNothing) {
  Locked("SYSTEM\\Locked");
  // The paths below the locked key are the delicate ones. Windows documents the backup-and-restore
  // option with RegCreateKeyEx, which also creates missing keys, so a careless fallback for
  // reading could leave one behind.
  for (std::string_view path : {"SYSTEM\\Missing", "SYSTEM\\Locked\\Missing", "SYSTEM\\Locked\\Missing\\Deeper"}) {
    EXPECT_FALSE(SafeRegistry::OpenRead("HKLM", path)) << path;
    EXPECT_FALSE(SafeRegistry::OpenWrite("HKLM", path)) << path;
    EXPECT_FALSE(Exists(Hive::LocalMachine, path)) << path;
  }
  // Also when the privileged path is asked directly for an existing key only.
  EXPECT_FALSE(PrivilegedRegistry::OpenExisting("HKLM", "SYSTEM\\Locked\\Gone", KeyAccess::Read));
  EXPECT_FALSE(Exists(Hive::LocalMachine, "SYSTEM\\Locked\\Gone"));
}

TEST_F(RegistryAccessTest, AFailedRestorePrivilegeDisablesThePrivilegedPathForTheProcess) {
  VEXIL_SKIP_ACCESS_LISTS_UNDER_WINE();
  Locked("SYSTEM\\Locked");
  const auto withheld = root_.path() / "registry" / "withheld-privileges";
  // The file names a privilege that the registry world then refuses to enable. It has to exist
  // before the first privileged open, because that is when the outcome is settled.
  std::ofstream(withheld) << "SeRestorePrivilege\n";

  EXPECT_FALSE(SafeRegistry::OpenRead("HKLM", "SYSTEM\\Locked"));
  EXPECT_FALSE(PrivilegedRegistry::PrivilegesEnabled());
  // The backup privilege was enabled all the same, but only the restore result counts.
  EXPECT_TRUE(reg::IsPrivilegeEnabled(reg::kBackupPrivilege));

  std::filesystem::remove(withheld);
  // The privilege is no longer withheld, yet the route stays off: the first failure is remembered
  // and enabling is not tried again.
  EXPECT_FALSE(SafeRegistry::OpenRead("HKLM", "SYSTEM\\Locked"));
  EXPECT_FALSE(SafeRegistry::TryPrivileged("HKLM", "SYSTEM\\Locked"));
  EXPECT_FALSE(PrivilegedRegistry::OpenWritable("HKLM", "SYSTEM\\Locked"));
  EXPECT_FALSE(PrivilegedRegistry::OpenWritable("bogus", "x"));  // the flag is consulted first
  EXPECT_FALSE(reg::IsPrivilegeEnabled(reg::kRestorePrivilege));
}

TEST_F(RegistryAccessTest, OpenWritableCreatesMissingKeys) {
  auto key = PrivilegedRegistry::OpenWritable("HKCU", "Software\\New\\Key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->access(), KeyAccess::ReadWrite);
  EXPECT_TRUE(Exists(Hive::CurrentUser, "Software\\New\\Key"));
  // With the route enabled, a wrong hive text throws. In the disabled state tested above, the same
  // kind of mistake just returned nothing.
  EXPECT_THROW((void)PrivilegedRegistry::OpenWritable("hkcu", "Software"), ArgumentError);
}

}  // namespace
}  // namespace vexil::tweaks
