#pragma once
// What both halves of file_tree.h share: the test's step hook.
#include <filesystem>

namespace vexil::platform::files {

// Calls the step set by SetWalkStepForTesting, if any, with the path about to be opened or
// deleted. Never throws: a test's failure is its own to report.
void WalkStep(const std::filesystem::path& next) noexcept;

}  // namespace vexil::platform::files
