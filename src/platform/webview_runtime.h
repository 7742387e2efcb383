#pragma once
// The web-view runtime this machine has installed. Here it is the WebKitGTK library that the
// window kit loads: when that library's file is there, the machine shows what an installed
// runtime leaves behind, made from the library itself and never written by the program:
//
// - its registration, HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\<runtime client
//   id>, with "pv" the library's own version (see registry.h: a key the machine provides);
// - its runtime file, "msedgewebview2.exe" in the system drive's folder
//   Program Files (x86)\Microsoft\EdgeWebView\Application\<version>, a link to the library
//   (see known_folders.h).
//
// A machine root that holds the file "webview-runtime/absent" has no runtime of its own (tests
// of a missing runtime set it); a runtime an installer registers there counts all the same.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace vexil::platform {

struct InstalledWebViewRuntime {
  std::string Version;            // "2.48.3", the library's own
  std::filesystem::path Library;  // the file the window kit loads
};

// The runtime, or none when the library's file is gone or the machine root says there is
// none. Reads only; never throws.
[[nodiscard]] std::optional<InstalledWebViewRuntime> FindInstalledWebViewRuntime() noexcept;

// Marks the machine root as having no runtime of its own (false), or lifts that mark (true).
[[nodiscard]] bool SetMachineWebViewRuntime(bool present) noexcept;

namespace webview_runtime {

// The runtime's registration key below HKLM, and the values it holds now; none when there is
// no runtime.
inline constexpr std::string_view kRegistrationKey =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
[[nodiscard]] std::optional<std::vector<std::pair<std::string, registry::RegistryValue>>> RegistrationValues() noexcept;

// Makes the runtime file below the system drive `drive` match the runtime: the link to the
// library for its version, no links for other versions or when there is none. Files that are
// no links of this kind (an installer's) are left alone. Never throws.
void LayOutRuntimeFile(const std::filesystem::path& drive) noexcept;

}  // namespace webview_runtime
}  // namespace vexil::platform
