// Another account that keeps putting its own folder where the program keeps its protected
// data: the start stops with a box that names the cause, and no start leaves more set-aside
// copies beside the folder than the kept few, also where the program cannot remove them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/other_account.h"
#include "core/system_directories.h"
#include "platform/file_security.h"
#include "shell/program.h"
#include "support/startup_world.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
using shell::Program;
using shell::SystemDirectories;

constexpr uid_t kOther = 65534;

// The program's code as another account: 12 when it stops because its folder keeps being taken.
int AsUser(uid_t uid, const std::function<void()>& body) {
  return AsOtherUser(uid, [&] {
    try {
      body();
    } catch (const platform::FolderKeptTakenError&) {
      ::_exit(12);
    }
  });
}

std::size_t SetAsideCopies(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder.parent_path()))
    n += entry.path().filename().string().starts_with(folder.filename().string() + ".untrusted-");
  return n;
}

class StateFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
    // Every account may make folders in ProgramData, as on Windows.
    fs::create_directories(ProgramData());
    ::chmod(world_.Root().c_str(), 0755);
    ::chmod(ProgramData().c_str(), 01777);
  }
  void TearDown() override { platform::SetFolderStepHookForTests({}); }
  fs::path ProgramData() const { return world_.Root() / "ProgramData"; }
  fs::path Protected() const { return ProgramData() / "Tarvo Vexil"; }

  StartupWorld world_;
};

// The other account makes the folder again at every step where the program is about to
// make it, and wins every round.
TEST_F(StateFolderTest, AStartTheOtherAccountKeepsFromItsFolderSaysWhy) {
  platform::SetFolderStepHookForTests([&](platform::FolderStep step, const fs::path& folder) {
    if (step != platform::FolderStep::BeforeCreate || folder != Protected()) return;
    EXPECT_EQ(AsUser(kOther, [&] { fs::create_directory(Protected()); }), 0);
  });
  ::setenv("VEXIL_TOKEN_ELEVATION", "elevated", 1);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    SystemDirectories::ResetForTests();
    auto steps = shell::StartupSteps::Default();
    steps.InitializeExceptionHandler = [] {};
    std::vector<std::string> after;
    steps.AnalyticsStart = [&] { after.push_back("analytics"); };
    steps.RunWindow = [&] {
      after.push_back("window");
      return 0;
    };
    const auto boxes = world_.Boxes().size();
    EXPECT_EQ(Program::Run({}, steps), 1);
    EXPECT_TRUE(after.empty());
    ASSERT_EQ(world_.Boxes().size(), boxes + 1);
    EXPECT_EQ(world_.Boxes().back().Text.rfind(std::string(Program::kSquattedStateText) + Protected().string() + "\n\n", 0),
              0u)
        << world_.Boxes().back().Text;
    EXPECT_LE(SetAsideCopies(Protected()), platform::kSetAsideKept);
  }
  ::unsetenv("VEXIL_TOKEN_ELEVATION");
}

// Where the program cannot remove what it set aside (here it runs as an account that may
// rename the other account's folders out of the place but not empty them), it sets aside no
// more than the kept few, and says why it stops.
TEST_F(StateFolderTest, CopiesThatCannotBeRemovedAreNotAddedTo) {
  ::chmod(ProgramData().c_str(), 0777);
  // The other account (root here) is told by a pipe when to make its folder again, so each
  // round is decided by the order of the steps, never by timing.
  int ask[2], done[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(done), 0);
  const auto remake = [&] {
    fs::create_directory(Protected());
    std::ofstream(Protected() / "kept.txt") << "the other account's";
    ::chmod(Protected().c_str(), 0755);
  };
  remake();
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(ask[0]);
    ::close(done[1]);
    const int code = AsUser(kOther, [&] {
      platform::SetFolderStepHookForTests([&](platform::FolderStep step, const fs::path& folder) {
        if (step != platform::FolderStep::BeforeCreate || folder != Protected()) return;
        char c = 'm';
        if (::write(ask[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) ::_exit(13);
      });
      for (int start = 0; start < 3; ++start) {
        try {
          platform::EnsureOwnFolder(Protected(), SystemDirectories::BuildSecurity());
        } catch (const platform::FolderKeptTakenError&) {
          if (start == 2) throw;
        }
      }
    });
    ::_exit(code);
  }
  ::close(ask[1]);
  ::close(done[0]);
  std::size_t most = 0;
  for (char c; ::read(ask[0], &c, 1) == 1;) {
    most = std::max(most, SetAsideCopies(Protected()));
    if (!fs::exists(Protected())) remake();
    if (::write(done[1], &c, 1) != 1) break;
  }
  ::close(ask[0]);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 12);
  most = std::max(most, SetAsideCopies(Protected()));
  EXPECT_LE(most, platform::kSetAsideKept);
}

}  // namespace
}  // namespace vexil::testing
