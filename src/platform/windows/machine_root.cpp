#include "platform/machine_root.h"
#include "platform/windows/win32.h"

#include <system_error>

#include "platform/common/machine_root_system.h"

namespace vexil::platform {

std::filesystem::path DefaultMachineRoot() {
  if (auto env = win32::Environment("VEXIL_MACHINE_ROOT"); env && !env->empty()) return win32::PathFrom(*env);
  auto local = win32::Environment("LOCALAPPDATA");
  if (!local || local->empty()) local = win32::Environment("TEMP");
  return win32::PathFrom(local.value_or("C:\\")) / L"Tarvo Vexil" / L"machine";
}

void CreateMachineRoot(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
}

namespace win32 {
bool MachineRootStandsIn() {
  if (MachineRootOverridden()) return true;
  auto env = Environment("VEXIL_MACHINE_ROOT");
  return env && !env->empty();
}
}  // namespace win32

}  // namespace vexil::platform
