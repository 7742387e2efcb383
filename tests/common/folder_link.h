#pragma once
// A link to a folder as each system makes one: a symbolic link here, a junction (a mount
// point reparse point, which Wine also makes) on the target system.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vexil::testing {

// Makes `link` (which must not exist) lead to the folder `target`. Gives the reason when this
// system cannot make one at all (Wine 8 answers the junction request with "not supported");
// any other failure fails the test.
[[nodiscard]] std::optional<std::string> MakeFolderLink(const std::filesystem::path& target,
                                                        const std::filesystem::path& link);

}  // namespace vexil::testing

// In a test: makes the link, or skips the test with the reason when no link can be made.
#define VEXIL_MAKE_FOLDER_LINK_OR_SKIP(target, link)                                  \
  do {                                                                                \
    if (auto whyNot = ::vexil::testing::MakeFolderLink(target, link)) GTEST_SKIP() << *whyNot; \
  } while (0)
