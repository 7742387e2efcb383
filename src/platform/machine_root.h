#pragma once
// The machine root: the one folder that stands for this machine's system state (the registry
// store, the known folders, credentials, settings).
//
// It is VEXIL_MACHINE_ROOT when that is set, otherwise "tarvo-vexil/machine" under the user's
// data folder ($XDG_DATA_HOME, or ~/.local/share). On Windows, where the program runs
// elevated and an ordinary user must not reach its settings, it is "%ProgramData%\Tarvo
// Vexil\machine", both folders made with an access list of Administrators and SYSTEM only
// (an existing one of other ownership is renamed aside, never trusted), and the variable
// counts only in a build made with the test option. Tests give every case its own folder.

#include <cstdint>
#include <filesystem>

namespace vexil::platform {

// The machine root, created (owner-only) on first use.
[[nodiscard]] std::filesystem::path MachineRoot();

// Points the machine root somewhere else for the rest of the process (tests), or back to
// the default with an empty path.
void SetMachineRoot(const std::filesystem::path& root);

// Moves on with every SetMachineRoot, so that what is kept per root (open hives) knows when
// to look the root up again without touching the file system on every use.
[[nodiscard]] std::uint64_t MachineRootGeneration() noexcept;

}  // namespace vexil::platform
