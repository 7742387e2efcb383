#pragma once
// The system's own half of machine_root.h: where the root lies when nobody set one, and how
// its folder is made. The override and its generation are common/machine_root.cpp.
#include <filesystem>

namespace vexil::platform {

[[nodiscard]] std::filesystem::path DefaultMachineRoot();
// Makes the folder when it is missing; errors are left to the first use of the root.
void CreateMachineRoot(const std::filesystem::path& root);
// True when SetMachineRoot stands another root in.
[[nodiscard]] bool MachineRootOverridden();

}  // namespace vexil::platform
