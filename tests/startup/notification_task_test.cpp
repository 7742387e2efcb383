#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "backend/notification_scheduled_task.h"
#include "backend/program_copy.h"
#include "backend/protocol_registration.h"
#include "core/system_directories.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "common/signing.h"
#include "support/startup_world.h"

namespace vexil::testing {
namespace {

using backend::NotificationScheduledTask;
using backend::ProtocolRegistration;
namespace reg = platform::registry;
namespace fs = std::filesystem;

class NotificationTaskTest : public ::testing::Test {
protected:
  // The program as a user unpacks it: its file and the web view's loader, in a folder of the
  // user's own whose path has a blank; this process stands for it.
  fs::path PlaceProgram(const std::string& content = "the program, version 1") {
    const auto folder = world_->Root() / "Downloads" / "Tarvo Vexil";
    WriteFileText(folder / "tarvo-vexil", content);
    WriteFileText(folder / "WebView2Loader.dll", "the loader");
    platform::process::SetExecutablePathForTesting((folder / "tarvo-vexil").string());
    return folder / "tarvo-vexil";
  }
  static fs::path CopyFolder() { return shell::SystemDirectories::ProtectedData() / "program"; }
  static std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }
  // What the task would start, as the scheduler recorded it; none when there is no task.
  std::optional<std::string> TaskCommand() const {
    const auto file = world_->SchtasksDir() / "tasks" / "TarvoVexilNotifications";
    if (!fs::exists(file)) return std::nullopt;
    return ReadLines(file).at(0);
  }
  static std::optional<std::string> ProtocolCommand() {
    auto key =
        reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx\\shell\\open\\command", reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto value = key.value().GetValue("");
    if (!value.ok()) return std::nullopt;
    return value.value().Text;
  }

  std::optional<StartupWorld> world_{std::in_place};
};

TEST_F(NotificationTaskTest, EnableCreatesTheTaskForTheProtectedCopyWithEachArgumentSeparate) {
  PlaceProgram();
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
  EXPECT_TRUE(NotificationScheduledTask::Enable());
  EXPECT_TRUE(NotificationScheduledTask::IsEnabled());
  (void)NotificationScheduledTask::Disable();
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
  // The copy's path has a blank: it reaches schtasks as one argument.
  EXPECT_EQ(world_->SchtasksCalls(),
            (std::vector<std::string>{
                "/Query|/TN|TarvoVexilNotifications",
                "/Create|/TN|TarvoVexilNotifications|/TR|" + Quoted(CopyFolder() / "tarvo-vexil") +
                    " --notify-agent|/SC|MINUTE|/MO|30|/RL|HIGHEST|/F",
                "/Query|/TN|TarvoVexilNotifications",
                "/Delete|/TN|TarvoVexilNotifications|/F",
                "/Query|/TN|TarvoVexilNotifications",
            }));
}

// What starts the program without the user at hand (the task, with the highest rights and no
// prompt) and the protocol's command never name a file that the user's other processes can
// change: they name the copy in the protected folder, made and refreshed from the program.
TEST_F(NotificationTaskTest, TheTaskAndTheProtocolStartOnlyTheProtectedCopy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> before;  // the state the start meets
    const char* program;                                 // the program's content at the start
    bool copied;                                         // the task and the protocol name the copy
  };
  const Case cases[] = {
      {"first start", [](const fs::path&) {}, "v1", true},
      {"an older copy is refreshed",
       [](const fs::path&) {
         WriteFileText(CopyFolder() / "tarvo-vexil", "v0");
         WriteFileText(CopyFolder() / "WebView2Loader.dll", "an older loader");
       },
       "v1", true},
      {"a copy folder that others may write is set aside, never used",
       [](const fs::path&) {
         WriteFileText(CopyFolder() / "tarvo-vexil", "planted");
         fs::permissions(CopyFolder(), fs::perms::all);
       },
       "v1", true},
      {"a link in the copy folder's place is set aside, never followed",
       [](const fs::path& root) {
         const auto elsewhere = root / "Downloads" / "elsewhere";
         WriteFileText(elsewhere / "tarvo-vexil", "planted");
         fs::create_directory_symlink(elsewhere, CopyFolder());
       },
       "v1", true},
      {"a program file that cannot be read gives no task",
       [](const fs::path&) {
         platform::process::SetExecutablePathForTesting(
             (shell::SystemDirectories::ProtectedData().parent_path() / "gone" / "tarvo-vexil").string());
       },
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.reset();  // each case on a machine of its own
    world_.emplace();
    const auto program = PlaceProgram(c.program ? c.program : "v1");
    fs::create_directories(shell::SystemDirectories::ProtectedData());
    c.before(world_->Root());
    const bool enabled = NotificationScheduledTask::Enable();
    ProtocolRegistration::Register();
    EXPECT_EQ(enabled, c.copied);
    const auto copy = CopyFolder() / "tarvo-vexil";
    if (c.copied) {
      EXPECT_EQ(TaskCommand(), Quoted(copy) + " --notify-agent");
      EXPECT_EQ(ProtocolCommand(), Quoted(copy) + " \"%1\"");
      EXPECT_EQ(ReadFileText(copy), c.program);
      EXPECT_EQ(ReadFileText(CopyFolder() / "WebView2Loader.dll"), "the loader");
      EXPECT_TRUE(shell::SystemDirectories::IsOwnProtectedPath(copy));
    } else {
      EXPECT_EQ(TaskCommand(), std::nullopt);
      EXPECT_EQ(ProtocolCommand(), std::nullopt);
    }
    EXPECT_EQ(TaskCommand().value_or("").find(program.parent_path().string()), std::string::npos);
  }
}

// A start of the copy itself (the task's agent, a protocol start) refreshes nothing and names
// itself; a start of the same program again leaves the copy as it is.
TEST_F(NotificationTaskTest, TheCopyIsWrittenOnlyWhenItDiffers) {
  PlaceProgram("v1");
  ASSERT_TRUE(NotificationScheduledTask::Enable());
  const auto copy = CopyFolder() / "tarvo-vexil";
  const auto written = fs::last_write_time(copy);
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode(copy);
  ASSERT_TRUE(NotificationScheduledTask::Enable());
  EXPECT_EQ(inode(copy), first);
  EXPECT_EQ(fs::last_write_time(copy), written);

  platform::process::SetExecutablePathForTesting(copy.string());
  ASSERT_TRUE(NotificationScheduledTask::Enable());
  ProtocolRegistration::Register();
  EXPECT_EQ(inode(copy), first);
  EXPECT_EQ(TaskCommand(), Quoted(copy) + " --notify-agent");
  EXPECT_EQ(ProtocolCommand(), Quoted(copy) + " \"%1\"");

  PlaceProgram("v2");
  ASSERT_TRUE(NotificationScheduledTask::Enable());
  EXPECT_EQ(ReadFileText(copy), "v2");
}

// A file beside the program that cannot be read (here a folder in its place) is left out;
// the program is copied all the same.
TEST_F(NotificationTaskTest, ACompanionThatCannotBeReadIsLeftOut) {
  const auto program = PlaceProgram("v1");
  fs::remove(program.parent_path() / "WebView2Loader.dll");
  fs::create_directories(program.parent_path() / "WebView2Loader.dll");
  const auto copy = backend::ProgramCopy::Refresh();
  ASSERT_TRUE(copy);
  EXPECT_EQ(ReadFileText(*copy), "v1");
  EXPECT_FALSE(fs::exists(CopyFolder() / "WebView2Loader.dll"));
}

// Run by the test below in a copy of this test program, standing for the program a user
// started from a folder of their own: once it runs, its file is moved away and another put in
// its place, as any process of that user could; then it makes its protected copy.
TEST(SwappedProgramChild, DISABLED_MakesItsCopy) {
  const auto self = platform::process::CurrentExecutablePath().value();
  fs::rename(self, self + ".moved");
  WriteFileText(self, "another program");
  const auto copy = backend::ProgramCopy::Refresh();
  const char* out = std::getenv("VEXIL_TEST_SWAP_RESULT");
  ASSERT_NE(out, nullptr);
  WriteFileText(out, !copy ? "none" : ReadFileText(*copy) == ReadFileText(self + ".moved") ? "its own file" : "another");
}

TEST_F(NotificationTaskTest, AProgramFileSwappedAfterTheStartIsNeverCopied) {
  const auto program = world_->Root() / "Downloads" / "Tarvo Vexil" / "tarvo-vexil";
  fs::create_directories(program.parent_path());
  fs::copy_file("/proc/self/exe", program);
  fs::permissions(program, fs::perms::owner_all);
  platform::process::ProcessStartInfo info;
  info.FileName = program.string();
  info.Arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=SwappedProgramChild.DISABLED_MakesItsCopy"};
  const auto result = world_->Root() / "swap-result";
  info.Environment = {{"VEXIL_MACHINE_ROOT", world_->Root().string()}, {"VEXIL_TEST_SWAP_RESULT", result.string()}};
  const auto run = platform::process::Run(info, std::chrono::minutes(2));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->ExitCode, 0) << run->StandardOutput << run->StandardError;
  EXPECT_EQ(ReadFileText(result), "its own file");
  // (Compared whole: a failure would print a program.)
  EXPECT_TRUE(ReadFileText(CopyFolder() / "tarvo-vexil") == ReadFileText(program.string() + ".moved"));
}

// The program this process runs from, read through the system's own link to it.
TEST_F(NotificationTaskTest, TheRealProgramIsCopiedFromTheFileItRunsFrom) {
  platform::process::SetExecutablePathForTesting(std::nullopt);
  const auto copy = backend::ProgramCopy::Refresh();
  ASSERT_TRUE(copy);
  EXPECT_EQ(fs::file_size(*copy), fs::file_size("/proc/self/exe"));
  EXPECT_EQ(fs::path(*copy).parent_path(), CopyFolder());
}

TEST_F(NotificationTaskTest, EnableWithoutAKnownExecutableDoesNothing) {
  platform::process::SetExecutablePathForTesting("");
  (void)NotificationScheduledTask::Enable();
  EXPECT_TRUE(world_->SchtasksCalls().empty());
}

TEST_F(NotificationTaskTest, IsEnabledIsFalseWhenTheToolCannotRunOrHangs) {
  world_->InstallSchtasks({});
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
  (void)NotificationScheduledTask::Disable();  // swallowed

  // A tool that never exits within 5 s counts as "not enabled", and is left running.
  const auto bin = world_->Root() / "slow-bin";
  WriteFileText(bin / "schtasks", "#!/bin/sh\nexec /bin/sleep 7\n");
  std::filesystem::permissions(bin / "schtasks", std::filesystem::perms::owner_all);
  world_->InstallSchtasks(bin / "schtasks");
  EXPECT_FALSE(NotificationScheduledTask::IsEnabled());
}

TEST_F(NotificationTaskTest, ProtocolRegistrationWritesTheLaunchCommand) {
  PlaceProgram();
  ProtocolRegistration::Register();
  auto root = reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx", reg::KeyAccess::Read);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value().GetValue("").value(), reg::RegistryValue::String("URL:Tarvo Vexil"));
  EXPECT_EQ(root.value().GetValue("URL Protocol").value(), reg::RegistryValue::String(""));
  EXPECT_EQ(ProtocolCommand(), Quoted(CopyFolder() / "tarvo-vexil") + " \"%1\"");
}

TEST_F(NotificationTaskTest, ProtocolRegistrationWithoutAKnownExecutableWritesNothing) {
  platform::process::SetExecutablePathForTesting("");
  ProtocolRegistration::Register();
  EXPECT_EQ(reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx", reg::KeyAccess::Read).status(),
            reg::RegistryStatus::NotFound);
}

}  // namespace
}  // namespace vexil::testing
