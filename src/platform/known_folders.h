#pragma once
// The well-known folders of the machine: the Windows folder and its System32, the common
// application data folder (ProgramData), the user's local application data and temporary
// folders.
//
// Here they live in the machine root (Windows, Windows/System32, ProgramData,
// Users/<user>/AppData/Local and its Temp), so that a test's machine root holds all of them.
// The machine root is the system drive: when the Windows folder is asked for, its Program Files
// (x86) is brought in line with the web-view runtime this machine has (webview_runtime.h).

#include <filesystem>
#include <optional>

namespace vexil::platform {

enum class KnownFolder { Windows, System32, CommonAppData, LocalAppData, Temp };

// The folder's path, created when missing; none when it cannot be made. Never throws.
[[nodiscard]] std::optional<std::filesystem::path> KnownFolderPath(KnownFolder folder) noexcept;

}  // namespace vexil::platform
