#pragma once
// What both systems' folder security shares: the tests' hook at each step of making a folder.
#include <filesystem>

#include "platform/file_security.h"

namespace vexil::platform {

// Runs the tests' hook for the step, when one is set.
void FolderStepReached(FolderStep step, const std::filesystem::path& folder);

}  // namespace vexil::platform
