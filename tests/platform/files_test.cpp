#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/temp_machine_root.h"
#include "platform/files.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

// Every byte as it is (NULs, CR LF, no text translation), past the size of one read, and
// nothing for what is no readable file.
TEST(ReadWholeFile, ReadsEveryByteOrNothing) {
  testing::TempMachineRoot root;
  std::string large(200 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 256);
  struct Case {
    std::string label;
    std::optional<std::string> content;  // none: a folder stands at the path
    std::optional<std::string> expected;
  } cases[] = {
      {"empty", std::string(), std::string()},
      {"text", std::string("a\r\nb\x1a\nc"), std::string("a\r\nb\x1a\nc")},
      {"embedded NUL", std::string("x\0y", 3), std::string("x\0y", 3)},
      {"larger than a read", large, large},
      {"folder", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = root.path() / c.label;
    if (c.content) {
      std::ofstream(file, std::ios::binary) << *c.content;
    } else {
      fs::create_directories(file);
    }
    const auto read = ReadWholeFile(file);
    EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.label;
    if (read && c.expected) {
      EXPECT_TRUE(*read == *c.expected) << c.label << ": " << read->size() << " bytes";
    }
  }
  EXPECT_EQ(ReadWholeFile(root.path() / "missing"), std::nullopt);
  EXPECT_EQ(ReadWholeFile(root.path() / "missing" / "below"), std::nullopt);
}

}  // namespace
}  // namespace vexil::platform
