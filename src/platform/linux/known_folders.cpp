/*
 * Maps the known folders to a Windows-like tree below the machine root and creates the one asked
 * for if it is missing. Per-user folders go below the name of the effective user and are open to
 * their owner only, while the others can be read by everyone.
 */
#include "platform/known_folders.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/linux/users.h"
#include "platform/machine_root.h"
#include "platform/webview_runtime.h"

namespace vexil::platform {
namespace {

std::string UserName() {
  if (auto user = linux_users::LookUp(::geteuid()); user && !user->Name.empty()) return user->Name;
  return "user";
}

// An existing folder is returned as it is; the mode is set only on the last folder of a path that
// had to be created.
std::optional<std::filesystem::path> Ensure(const std::filesystem::path& path, std::filesystem::perms perms) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path;
  std::filesystem::create_directories(path, ec);
  // An error doesn't matter if the folder is there by now, for instance because another process
  // made it meanwhile.
  if (ec && !std::filesystem::is_directory(path)) return std::nullopt;
  std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace, ec);
  return path;
}

}  // namespace

std::optional<std::filesystem::path> KnownFolderPath(KnownFolder folder) noexcept {
  try {
    using std::filesystem::perms;
    const auto root = MachineRoot();
    const auto shared = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                        perms::others_exec;
    const auto local = root / "Users" / UserName() / "AppData" / "Local";
    switch (folder) {
      case KnownFolder::Windows: {
        auto windows = Ensure(root / "Windows", shared);
        // The system drive shows the web-view runtime's file as this machine has it.
        if (windows) webview_runtime::LayOutRuntimeFile(root);
        return windows;
      }
      case KnownFolder::System32: return Ensure(root / "Windows" / "System32", shared);
      case KnownFolder::CommonAppData: return Ensure(root / "ProgramData", shared);
      case KnownFolder::LocalAppData: return Ensure(local, perms::owner_all);
      case KnownFolder::Temp: return Ensure(local / "Temp", perms::owner_all);
    }
  } catch (...) {
  }
  // Reached after an exception or for a value the switch doesn't list.
  return std::nullopt;
}

}  // namespace vexil::platform
