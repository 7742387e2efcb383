#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/temp_machine_root.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace vexil::platform::paths {
namespace {

TEST(PathsTest, FolderVariablesExpandAndOthersStay) {
  testing::TempMachineRoot root;
  const auto temp = KnownFolderPath(KnownFolder::Temp)->string();
  const auto windows = KnownFolderPath(KnownFolder::Windows)->string();
  ::setenv("VEXIL_PATHS_TEST", "value", 1);
  struct Case {
    std::string text;
    std::string expanded;
  } cases[] = {
      {"%TEMP%\\x", temp + "\\x"},
      {"%temp%/%WinDir%", temp + "/" + windows},
      {"%SystemRoot%\\Prefetch", windows + "\\Prefetch"},
      {"%VEXIL_PATHS_TEST%", "value"},
      {"%UNDEFINED%\\x", "%UNDEFINED%\\x"},
      {"100% sure", "100% sure"},
      {"%%", "%%"},
      {"%UNDEFINED%TEMP%", "%UNDEFINED" + temp},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentVariables(c.text), c.expanded) << c.text;
  ::unsetenv("VEXIL_PATHS_TEST");
}

TEST(PathsTest, LocalAbsolutePathsNormalise) {
  struct Case {
    const char* text;
    std::optional<std::string> full;
  } cases[] = {
      {"/a/./b/../c/", "/a/c"}, {"\\a\\b", "/a/b"}, {"/a//b", "/a/b"}, {"/..", "/"},
      {"/", "/"},               {"a/b", std::nullopt}, {"//server/share", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeFullPath(c.text), c.full) << c.text;
    EXPECT_EQ(IsLocalAbsolutePath(c.text), c.full.has_value()) << c.text;
  }
}

}  // namespace
}  // namespace vexil::platform::paths
