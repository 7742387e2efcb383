#include "platform/machine_root.h"

#include <cstdlib>
#include <system_error>

#include "platform/common/machine_root_system.h"

namespace vexil::platform {

std::filesystem::path DefaultMachineRoot() {
  if (const char* env = std::getenv("VEXIL_MACHINE_ROOT"); env && *env) return env;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return std::filesystem::path(data) / "tarvo-vexil" / "machine";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share" / "tarvo-vexil" / "machine";
}

void CreateMachineRoot(const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::create_directories(root, ec)) {
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
}

}  // namespace vexil::platform
