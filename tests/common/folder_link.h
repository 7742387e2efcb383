#pragma once
// A link to a folder as each system makes one: a symbolic link here, a junction (a mount
// point reparse point, which Wine also makes) on the target system.
#include <filesystem>

namespace vexil::testing {

// Makes `link` (which must not exist) lead to the folder `target`. Fails the test on error.
void MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace vexil::testing
