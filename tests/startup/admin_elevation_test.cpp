/*
 * Checks how a start ends with and without administrator rights. AdminElevation::Ensure returns
 * true in an elevated process; otherwise it returns false after starting an elevated copy or
 * showing a message box. The tests set the token state in a StartupWorld, call Ensure, then read
 * back the boxes and the recorded start. The relaunch flag among the arguments, a refused prompt
 * or an unusable executable path leads to the box, so a copy that is still not elevated can't
 * start another.
 */
#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "platform/process.h"
#include "shell/admin_elevation.h"
#include "common/signing.h"
#include "support/startup_world.h"

namespace vexil::testing {
namespace {

using shell::AdminElevation;
using Args = std::vector<std::string>;

// Compared as a whole with the shown text, so a change to the wording, the blank lines or the
// dashes must be made here too.
const std::string kMustRunAsAdmin =
    "Tarvo Vexil must run as administrator \u2014 its tweaks change protected system settings that a standard user "
    "can't write.\n\nIt launched without administrator rights. Right-click the app and choose \"Run as "
    "administrator\", and make sure User Account Control (UAC) is enabled.\n\nIf you've set a \"Run this program as "
    "an administrator\" compatibility option or a RUNASINVOKER tweak on the executable, remove it \u2014 that "
    "overrides the app's own request to elevate.";

class AdminElevationTest : public ::testing::Test {
protected:
  // The ASSERT leaves just this helper when the count is wrong, which keeps boxes[0] from being
  // read out of an empty list; the calling test still runs on.
  void ExpectOnlyTheMustRunBox() {
    auto boxes = world_.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, kMustRunAsAdmin);
    EXPECT_EQ(boxes[0].Caption, "Tarvo Vexil");
    EXPECT_EQ(boxes[0].Flags, 0x10010u);
  }
  StartupWorld world_;
};

TEST_F(AdminElevationTest, ElevatedGoesOnWithoutBoxOrProcess) {
  EXPECT_TRUE(AdminElevation::IsElevated());  // a fresh machine root is elevated
  EXPECT_TRUE(AdminElevation::Ensure({"A", "B"}));
  EXPECT_TRUE(world_.Boxes().empty());
  EXPECT_FALSE(world_.ElevatedCopyStart(false));
}

TEST_F(AdminElevationTest, ElevationReadsTheToken) {
  struct Case {
    const char* file;
    bool elevated;
  } cases[] = {{"elevated\n", true}, {"limited\n", false}, {"garbled\n", false}, {"", false}};
  for (const auto& c : cases) {
    // The file is rewritten between calls in one process, so an answer kept from the first case
    // (true) would fail the second (false).
    WriteFileText(world_.Root() / "tokens" / "elevation", c.file);
    EXPECT_EQ(AdminElevation::IsElevated(), c.elevated) << c.file;
  }
}

TEST_F(AdminElevationTest, NotElevatedStartsTheElevatedCopyWithTheFlagFirstAndEndsTheRun) {
  world_.SetElevated(false);
  struct Case {
    Args args;
    Args copy;  // what the elevated copy receives
  } cases[] = {
      {{}, {"--elevated-relaunch"}},
      {{"A", "B"}, {"--elevated-relaunch", "A", "B"}},
      // Arguments are never re-parsed: blanks, quotes and would-be flags stay one argument.
      {{"tarvovx:update", "a \"b\" --notify-agent", ""}, {"--elevated-relaunch", "tarvovx:update", "a \"b\" --notify-agent", ""}},
      // Texts that only resemble the flag are ordinary arguments, forwarded as given.
      {{"--Elevated-Relaunch", "--elevated-relaunch=1", " --elevated-relaunch"},
       {"--elevated-relaunch", "--Elevated-Relaunch", "--elevated-relaunch=1", " --elevated-relaunch"}},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left behind, so the start read below belongs to this case.
    std::filesystem::remove_all(world_.Root() / "stand-in");
    EXPECT_FALSE(AdminElevation::Ensure(c.args));
    auto start = world_.ElevatedCopyStart();
    ASSERT_TRUE(start);
    Args expected = c.copy;
    // The recorded start ends with the copy's own elevation state after its arguments: for {"A",
    // "B"} the whole record is --elevated-relaunch, A, B, elevation=elevated.
    expected.push_back("elevation=elevated");
    EXPECT_EQ(*start, expected);
  }
  EXPECT_TRUE(world_.Boxes().empty());
}

TEST_F(AdminElevationTest, RelaunchedCopyWithoutElevationShowsTheBoxAndNeverLoops) {
  world_.SetElevated(false);
  // The relaunched copy that still is not elevated never relaunches again, wherever the
  // flag stands among its arguments.
  const Args cases[] = {{"--elevated-relaunch", "A"}, {"A", "B C", "--elevated-relaunch"}, {"A", "--elevated-relaunch", "B"}};
  for (const auto& args : cases) {
    EXPECT_FALSE(AdminElevation::Ensure(args)) << args.size();
  }
  auto boxes = world_.Boxes();
  // One box for each of the three calls: boxes add up within a test, so a silent refusal would
  // show as a lower count.
  ASSERT_EQ(boxes.size(), 3u);
  for (const auto& b : boxes) EXPECT_EQ(b.Text, kMustRunAsAdmin);
  EXPECT_FALSE(world_.ElevatedCopyStart(false));
}

TEST_F(AdminElevationTest, RefusedPromptShowsTheBox) {
  world_.SetElevated(false);
  // The process isn't elevated and carries no relaunch flag, so Ensure gets as far as the prompt,
  // and the denial is what leads to the box.
  WriteFileText(world_.Root() / "tokens" / "elevation-prompt", "deny\n");
  EXPECT_FALSE(AdminElevation::Ensure({"A"}));
  ExpectOnlyTheMustRunBox();
  EXPECT_FALSE(world_.ElevatedCopyStart(false));
}

TEST_F(AdminElevationTest, UnknownOrMissingExecutableShowsTheBox) {
  world_.SetElevated(false);
  for (const std::string path : {"", "/nonexistent/tarvo-vexil"}) {
    platform::process::SetExecutablePathForTesting(path);
    world_.AnswerBoxes({});
    EXPECT_FALSE(AdminElevation::Ensure({"A"})) << path;
  }
  auto boxes = world_.Boxes();
  // Both paths must end in a box of their own.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].Text, kMustRunAsAdmin);
}

}  // namespace
}  // namespace vexil::testing
