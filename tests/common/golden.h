#pragma once
// Golden wire texts under tests/golden/: the host's tests write them, the page tests read
// them, so both sides hold to one contract. VEXIL_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vexil::testing {

inline void ExpectGolden(const std::string& relativePath, const std::string& actual) {
  const std::filesystem::path path = std::filesystem::path(VEXIL_SOURCE_DIR) / "tests" / "golden" / relativePath;
  if (const char* update = std::getenv("VEXIL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual << "\n";
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string expected = ss.str();
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(actual, expected) << "golden " << relativePath;
}

}  // namespace vexil::testing
