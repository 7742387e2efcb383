#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/temp_machine_root.h"
#include "platform/shell_execute.h"

namespace {

namespace fs = std::filesystem;

// Puts a folder of stand-in programs first on the search path for one test.
class OpenerOnPath {
public:
  explicit OpenerOnPath(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~OpenerOnPath() { setenv("PATH", old_.c_str(), 1); }

private:
  std::string old_;
};

// The stand-ins write their record beside the file and rename it into place, so a record
// that exists is complete. The opener is not waited for, so neither is it here, for long.
std::string WaitForFile(const fs::path& file) {
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShellExecute, HandsTheTargetToTheOpenerAsOneArgument) {
  vexil::testing::TempMachineRoot root;
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = root.path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record.string() << ".part' && mv '" << record.string()
           << ".part' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  OpenerOnPath path(bin);

  // Shell metacharacters stay inside the one argument: no shell ever sees them.
  const std::string target = "https://example.com/a?b=1&c=$(touch pwned);d";
  const auto result = vexil::platform::ShellExecuteOpen(target);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(WaitForFile(record), "1|" + target + "|");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(ShellExecute, RunsTheOpenerAsTheUserBehindARaisedProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs raised rights";
  vexil::testing::TempMachineRoot root;
  const fs::path bin = root.path() / "bin";
  const fs::path drop = root.path() / "drop";
  fs::create_directories(bin);
  fs::create_directories(drop);
  fs::permissions(root.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(drop, fs::perms::all);
  const fs::path record = drop / "who.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nid -u > '" << record.string() << ".part' && mv '" << record.string() << ".part' '"
           << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                        fs::perms::group_read | fs::perms::group_exec);
  OpenerOnPath path(bin);
  setenv("SUDO_UID", "65534", 1);
  const auto result = vexil::platform::ShellExecuteOpen("https://example.com");
  unsetenv("SUDO_UID");
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(WaitForFile(record), "65534\n");
}

TEST(ShellExecute, AMissingOpenerIsAnErrorNotASilentSuccess) {
  vexil::testing::TempMachineRoot root;
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (root.path() / "empty").c_str(), 1);
  const auto result = vexil::platform::ShellExecuteOpen("https://example.com");
  setenv("PATH", old.c_str(), 1);
  EXPECT_FALSE(result.Started);
  EXPECT_EQ(result.Error, "Could not start the desktop opener: No such file or directory");
}

}  // namespace
