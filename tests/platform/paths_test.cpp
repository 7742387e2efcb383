/*
 * Tests variable expansion, known-folder lookup and path normalising through the public functions.
 * Expected texts that depend on the machine are built from KnownFolderPath rather than written
 * out, so the expansion table holds wherever Temp and Windows lie. The normalising table has one
 * set of cases for Windows and one for other systems.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "common/temp_machine_root.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace vexil::platform::paths {
namespace {

TEST(PathsTest, FolderVariablesExpandAndOthersStay) {
  testing::TempMachineRoot root;
  const auto temp = KnownFolderPath(KnownFolder::Temp)->string();
  const auto windows = KnownFolderPath(KnownFolder::Windows)->string();
  // The variable belongs to the whole process, so the test removes it again at its end.
  testing::SetVariable("VEXIL_PATHS_TEST", "value");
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
  // An unknown name gives up only its opening percent sign: in "%UNDEFINED%TEMP%" the second sign
  // stays free to open "%TEMP%", which is then expanded.
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentVariables(c.text), c.expanded) << c.text;
  testing::UnsetVariable("VEXIL_PATHS_TEST");
}

// The user's folders name the user, whose entry every thread may look up at once.
TEST(PathsTest, FoldersLookedUpOnSeveralThreadsAtOnceAgree) {
  testing::TempMachineRoot root;
  const auto expected = KnownFolderPath(KnownFolder::LocalAppData);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  // Four threads make 50 lookups each and count differences here without a lock, hence the atomic.
  std::atomic<int> differing{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (KnownFolderPath(KnownFolder::LocalAppData) != expected) ++differing;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST(PathsTest, LocalAbsolutePathsNormalise) {
  struct Case {
    const char* text;
    std::optional<std::string> full;
  } cases[] = {
#ifdef _WIN32
      // A drive, a colon and a separator; the drive letter is written upper-case.
      {"C:\\a\\.\\b\\..\\c\\", "C:\\a\\c"}, {"c:/a/b", "C:\\a\\b"}, {"C:\\a\\\\b", "C:\\a\\b"},
      {"C:\\..", "C:\\"}, {"C:\\", "C:\\"}, {"a\\b", std::nullopt}, {"C:a", std::nullopt},
      {"\\a", std::nullopt}, {"\\\\server\\share", std::nullopt}, {"", std::nullopt},
#else
      {"/a/./b/../c/", "/a/c"}, {"\\a\\b", "/a/b"}, {"/a//b", "/a/b"}, {"/..", "/"},
      {"/", "/"},               {"a/b", std::nullopt}, {"//server/share", std::nullopt}, {"", std::nullopt},
#endif
  };
  // Both functions must agree: a path counts as local and absolute exactly when it normalises.
  // ".." at the root stays at the root.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeFullPath(c.text), c.full) << c.text;
    EXPECT_EQ(IsLocalAbsolutePath(c.text), c.full.has_value()) << c.text;
  }
}

}  // namespace
}  // namespace vexil::platform::paths
