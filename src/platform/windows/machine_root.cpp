#include "platform/machine_root.h"
#include "platform/windows/win32.h"

#include <shlobj.h>

#include <mutex>
#include <string>
#include <system_error>

#include "platform/common/machine_root_system.h"
#include "platform/file_security.h"

namespace vexil::platform {
namespace {

std::filesystem::path ProgramData() {
  PWSTR raw = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw)) && raw) out = raw;
  ::CoTaskMemFree(raw);
  if (out.empty()) out = win32::PathFrom(win32::Environment("ProgramData").value_or("C:\\ProgramData"));
  return out;
}

// The elevated program's state and settings: below ProgramData, in a folder that only the
// administrators and the system may change, never in a folder of the user's own.
std::filesystem::path SystemRoot() { return ProgramData() / L"Tarvo Vexil" / L"machine"; }

FolderSecurity AdministratorsOnly() {
  FolderSecurity security;
  security.Owner = kTrusteeAdministrators;
  security.Entries.push_back({kTrusteeLocalSystem, kRightsFullControl, true});
  security.Entries.push_back({kTrusteeAdministrators, kRightsFullControl, true});
  return security;
}

// A folder that was there before and is not ours (any user may make folders in
// ProgramData) is renamed, never trusted, and made anew with the list.
void Secure(const std::filesystem::path& folder, const FolderSecurity& security) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
    if (IsOwnFolder(folder, security)) {
      try {
        ApplyFolderSecurity(folder, security);
        return;
      } catch (const std::system_error&) {
      }
    }
    auto aside = folder;
    aside += L".untrusted-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    std::filesystem::rename(folder, aside, ec);
    if (ec) RemoveFolderTree(folder);
  }
  CreateSecuredFolder(folder, security);
}

}  // namespace

std::filesystem::path DefaultMachineRoot() {
#ifdef VEXIL_TEST_HOOKS
  if (auto env = win32::Environment("VEXIL_MACHINE_ROOT"); env && !env->empty()) return win32::PathFrom(*env);
#endif
  return SystemRoot();
}

void CreateMachineRoot(const std::filesystem::path& root) {
  if (root == SystemRoot()) {
    // Once per process: the folders are ours from then on.
    static std::once_flag secured;
    std::call_once(secured, [&] {
      try {
        const auto security = AdministratorsOnly();
        Secure(root.parent_path(), security);
        Secure(root, security);
      } catch (...) {
        // Left as it is: the next process tries again.
      }
    });
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
}

namespace win32 {
bool MachineRootStandsIn() {
  if (MachineRootOverridden()) return true;
#ifdef VEXIL_TEST_HOOKS
  auto env = Environment("VEXIL_MACHINE_ROOT");
  return env && !env->empty();
#else
  return false;
#endif
}
}  // namespace win32

}  // namespace vexil::platform
