#pragma once
// What both systems' folder security shares: the tests' hook at each step of making a folder,
// and the random part of the names it makes.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_security.h"

namespace vexil::platform {

// Runs the tests' hook for the step, when one is set.
void FolderStepReached(FolderStep step, const std::filesystem::path& folder);

// 16 hexadecimal digits from the system's random source, for a name nobody can guess; none
// when the source cannot be read.
[[nodiscard]] std::optional<std::string> RandomNameSuffix() noexcept;

}  // namespace vexil::platform
