#include <gtest/gtest.h>

#include <string>

#include "features/downloads/download_paths.h"

namespace vexil::features {
namespace {

// Every name the server sends that becomes a path: as a single name (ids, file names,
// archive and companion names) and as a relative path (inner executables, extraction
// targets, archive entries).
TEST(DownloadPaths, NamesStayInsideTheirFolder) {
  struct Case {
    std::string name;
    bool asName;
    bool asPath;
  } cases[] = {
      {"latmon.exe", true, true},
      {"nvidiaProfileInspector", true, true},
      {"v1.2 beta (x64).zip", true, true},
      {"\xC3\xA9t\xC3\xA9.exe", true, true},  // UTF-8 is kept
      {"bin/tool.exe", false, true},
      {"bin\\tool.exe", false, true},
      {"a/b/c/d.exe", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../evil.exe", false, false},
      {"..\\evil.exe", false, false},
      {"bin/../../evil.exe", false, false},
      {"bin/./tool.exe", false, false},
      {"/etc/passwd", false, false},
      {"\\Windows\\System32\\evil.dll", false, false},
      {"C:\\evil.exe", false, false},
      {"C:evil.exe", false, false},
      {"tool.exe:stream", false, false},
      {"\\\\server\\share\\x.exe", false, false},
      {"bin//tool.exe", false, false},
      {"bin/", false, false},
      {".cache-key", false, false},  // our own working names start with a dot
      {"tool.exe.", false, false},    // Windows drops the trailing dot: two names, one file
      {"tool.exe ", false, false},
      {"CON", false, false},
      {"nul.txt", false, false},
      {"bin/COM1.exe", false, false},
      {"LPT9", false, false},
      // The console's own devices, and the ports Windows also names with superscript digits.
      {"CONIN$", false, false},
      {"conout$.txt", false, false},
      {"bin/CONIN$ .log", false, false},
      {"COM\xC2\xB9", false, false},
      {"com\xC2\xB2.exe", false, false},
      {"LPT\xC2\xB3", false, false},
      {"lpt\xC2\xB9.dll", false, false},
      {"COM\xC2\xB4", true, true},  // no port has a fourth
      {"CONIN", true, true},
      {"console.exe", true, true},
      {"a\x01" "b", false, false},
      {"a*b", false, false},
      {"a?b", false, false},
      {"a|b", false, false},
      {"a\"b", false, false},
      {"a<b>", false, false},
      {std::string(256, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeFileName(c.name), c.asName) << c.name;
    EXPECT_EQ(IsSafeRelativePath(c.name), c.asPath) << c.name;
    EXPECT_EQ(JoinSafe("/base", c.name).has_value(), c.asPath) << c.name;
  }
  // Archive entries: folders end with one separator, and dotted names are ordinary files.
  // "." parts name the folder itself, as archivers given "." write them.
  for (std::string entry : {"bin/", "bin\\sub\\", ".gitignore", "tool/.config/x", "latmon.exe", "./", "./a",
                            ".\\bin\\x.exe"})
    EXPECT_TRUE(IsSafeArchiveEntry(entry)) << entry;
  for (std::string entry : {"../", "/", "", "a/../b", "./../a", "C:/x", "a//b", "CON", "./C:x", "bin/CONOUT$",
                            "./COM\xC2\xB3.txt"})
    EXPECT_FALSE(IsSafeArchiveEntry(entry)) << entry;
  EXPECT_EQ(JoinSafe("/base", "a\\b/c.exe"), std::filesystem::path("/base/a/b/c.exe"));
}

}  // namespace
}  // namespace vexil::features
