// The machine root as a release build has it: this program compiles the machine root's own
// source without the test option, so VEXIL_MACHINE_ROOT must not move the program's state,
// its known folders or its registry into another folder.
#include <gtest/gtest.h>

#include <shlobj.h>
#include <windows.h>

#include "platform/common/machine_root_system.h"
#include "platform/known_folders.h"
#include "platform/machine_root.h"
#include "platform/windows/win32.h"

namespace vexil::platform {
namespace {

std::filesystem::path Shell(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) out = raw;
  ::CoTaskMemFree(raw);
  return out;
}

TEST(ReleaseMachineRoot, TheVariableIsNotHonoured) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VEXIL_MACHINE_ROOT", L"C:\\vexil-stand-in-root"));
  EXPECT_EQ(DefaultMachineRoot(), Shell(FOLDERID_ProgramData) / L"Tarvo Vexil" / L"machine");
  // The registry writes to the machine's own keys and the known folders are the system's.
  EXPECT_FALSE(win32::MachineRootStandsIn());
  EXPECT_EQ(KnownFolderPath(KnownFolder::System32), Shell(FOLDERID_System));
  EXPECT_EQ(KnownFolderPath(KnownFolder::CommonAppData), Shell(FOLDERID_ProgramData));
  ::SetEnvironmentVariableW(L"VEXIL_MACHINE_ROOT", nullptr);
}

}  // namespace
}  // namespace vexil::platform
