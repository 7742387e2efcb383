// The Windows state folder below ProgramData: used only once it is the program's own, and
// kept from one start to the next.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/temp_machine_root.h"
#include "common/wine.h"
#include "core/system_directories.h"
#include "platform/common/machine_root_system.h"
#include "platform/file_security.h"
#include "platform/machine_root.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

// The list of the program's protected folders, which the state folder shares.
FolderSecurity AdministratorsOnly() { return shell::SystemDirectories::BuildSecurity(); }

struct ScopedVariable {
  const wchar_t* name;
  ScopedVariable(const wchar_t* n, const wchar_t* value) : name(n) { ::SetEnvironmentVariableW(name, value); }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name, nullptr); }
};

// Something in the way that can be neither set aside nor removed: the state folder cannot be
// made safe, so the machine root is refused, never handed out unsecured. Once it can be
// made, it is.
TEST(WindowsMachineRoot, AStateFolderThatCannotBeMadeSafeIsNeverUsed) {
  ::SetEnvironmentVariableW(L"VEXIL_MACHINE_ROOT", nullptr);
  SetMachineRoot({});
  const auto root = DefaultMachineRoot();
  const auto parent = root.parent_path();
  fs::create_directories(parent.parent_path());
  std::error_code ec;
  RemoveFolderTree(parent);
  std::ofstream(parent) << "in the way";
  // Held open without sharing its deletion: it cannot be renamed or deleted.
  HANDLE held = ::CreateFileW(parent.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW((void)MachineRoot(), std::system_error);
  ::CloseHandle(held);
  ScopedVariable lists(L"VEXIL_TEST_NO_ACCESS_LISTS", testing::UnderWine() ? L"1" : nullptr);
  EXPECT_EQ(MachineRoot(), root);
  EXPECT_TRUE(fs::is_directory(root));
}

// A folder the program made is its own at the next start too: its content stays and
// nothing is set aside (under Wine, which keeps no access lists, with the test setting that
// takes that as given).
TEST(WindowsMachineRoot, AFolderTheProgramMadeLastsFromOneStartToTheNext) {
  testing::TempMachineRoot temp;
  ScopedVariable lists(L"VEXIL_TEST_NO_ACCESS_LISTS", testing::UnderWine() ? L"1" : nullptr);
  const auto folder = temp.path() / "Tarvo Vexil";
  EnsureOwnFolder(folder, AdministratorsOnly());
  std::ofstream(folder / "settings.json") << "{}";
  EnsureOwnFolder(folder, AdministratorsOnly());
  EXPECT_TRUE(fs::exists(folder / "settings.json"));
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(temp.path()))
    aside += entry.path().filename().wstring().starts_with(L"Tarvo Vexil.untrusted-");
  EXPECT_EQ(aside, 0u);
  // What stands in the way and is no folder of the program's is set aside, and only the
  // newest few such copies stay.
  for (int i = 0; i < 5; ++i) {
    RemoveFolderTree(folder);
    std::ofstream(folder) << "a file in the way";
    EnsureOwnFolder(folder, AdministratorsOnly());
    EXPECT_TRUE(fs::is_directory(folder));
  }
  aside = 0;
  for (const auto& entry : fs::directory_iterator(temp.path()))
    aside += entry.path().filename().wstring().starts_with(L"Tarvo Vexil.untrusted-");
  EXPECT_EQ(aside, kSetAsideKept);
}

}  // namespace
}  // namespace vexil::platform
#endif
