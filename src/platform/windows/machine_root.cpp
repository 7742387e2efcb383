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

}  // namespace

std::filesystem::path DefaultMachineRoot() {
#ifdef VEXIL_TEST_HOOKS
  if (auto env = win32::Environment("VEXIL_MACHINE_ROOT"); env && !env->empty()) return win32::PathFrom(*env);
#endif
  return SystemRoot();
}

void CreateMachineRoot(const std::filesystem::path& root) {
  if (root == SystemRoot()) {
    // The folder holds the settings, the trust roots and the credentials: it is used only
    // once it is the program's own. A failure reaches the caller (the program stops), and
    // the next use tries again; once secured it stays so for the process.
    static std::mutex mutex;
    static bool secured = false;
    std::lock_guard lock(mutex);
    if (secured) return;
    const auto security = AdministratorsOnly();
    EnsureOwnFolder(root.parent_path(), security);
    EnsureOwnFolder(root, security);
    secured = true;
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
