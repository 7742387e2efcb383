#pragma once
// What both halves of file_tree.h share: the test's step hook, the emptying entry that both
// deletions call, and the text of a removal that left entries behind.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_tree.h"

namespace vexil::platform::files {

// Calls the step set by SetWalkStepForTesting, if any, with the path about to be opened or
// deleted. Never throws: a test's failure is its own to report.
void WalkStep(const std::filesystem::path& next) noexcept;

using NameTest = std::function<bool(std::string_view name)>;

// Empties the folder as DeleteContents does; with `only`, just the regular files whose name
// it accepts go, and every folder stays. Each system's own.
[[nodiscard]] DeleteOutcome EmptyFolder(const std::filesystem::path& folder, bool recursive, const NameTest* only) noexcept;

// "Cannot remove <folder>: N entries in it could not be deleted: <the first named>".
[[nodiscard]] std::string EntriesStayed(const std::string& folder, const DeleteOutcome& out);

}  // namespace vexil::platform::files
