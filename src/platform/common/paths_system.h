#pragma once
// The system's own half of paths.h: where a variable's value comes from and how a local
// absolute path begins. Expanding references and collapsing "." and ".." are common/paths.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::platform::paths {

// The variable from this process's environment; none when unset.
[[nodiscard]] std::optional<std::string> EnvironmentValue(std::string_view name);
// The parts of `text` from `start` on, separated by either slash, with "." dropped and ".."
// taking back the part before it (never past the root), joined after `root` by `separator`.
[[nodiscard]] std::string CollapseParts(std::string_view text, std::size_t start, std::string root, char separator);

}  // namespace vexil::platform::paths
