/*
 * Checks, on a real file system under a temporary machine root, how the program's protected folder
 * is created, tightened, replaced and judged, and then how native dialogs behave. The folder tests
 * prepare a state by hand, call SystemDirectories, and inspect owner, mode and contents with Stat
 * and SetAsideCopies. Tests that need a second account run parts of their work through AsOtherUser
 * and are skipped, or cut short, without root. The dialog tests replace the message box with a
 * lambda or take the display away and capture standard error.
 */
#include "core/system_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "common/other_account.h"
#include "common/temp_machine_root.h"
#include "core/native_dialog.h"
#include "platform/process.h"

namespace vexil::shell {
namespace {

// Uses lstat so that a link is reported as itself and not as its target. A failure is recorded but
// does not stop the test, and the caller then sees zeros.
struct stat Stat(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class SystemDirectoriesTest : public ::testing::Test {
protected:
  // Resetting on both sides keeps results remembered for one machine root from reaching the next
  // test. The member root_ is built before this body and destroyed after the destructor's body, so
  // it exists during both resets.
  SystemDirectoriesTest() { SystemDirectories::ResetForTests(); }
  ~SystemDirectoriesTest() override { SystemDirectories::ResetForTests(); }
  // Only computes the path; tests that need the folder must create it or call ProtectedData.
  std::filesystem::path Protected() const { return root_.path() / "ProgramData" / "Tarvo Vexil"; }
  testing::TempMachineRoot root_;
};

// The web view's profile decides what the elevated page loads: like the protected folder
// itself, only the program's account may write it, and each logon session has its own.
TEST_F(SystemDirectoriesTest, TheProtectedAndTheWebViewFoldersAreTheProgramsAccountsOnly) {
  // This call also creates the folder, which the mkdir below depends on.
  EXPECT_EQ(SystemDirectories::ProtectedData(), Protected());
  // As an earlier start left it: open to the group.
  ASSERT_EQ(::mkdir((Protected() / "WebView2").c_str(), 0770), 0);
  // The umask can strip the group's write bit from mkdir's mode, so the mode is set again
  // explicitly.
  ASSERT_EQ(::chmod((Protected() / "WebView2").c_str(), 0770), 0);
  const auto session = "session-" + std::to_string(platform::process::LogonSessionId());
  EXPECT_EQ(SystemDirectories::WebView2Data(), Protected() / "WebView2" / session);
  for (const auto& folder : {Protected(), Protected() / "WebView2", Protected() / "WebView2" / session}) {
    const auto st = Stat(folder);
    // The mask 07777 includes the setuid, setgid and sticky bits, so an extra special bit fails
    // the check too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
  }
  EXPECT_EQ(SystemDirectories::System32(), root_.path() / "Windows" / "System32");
  EXPECT_TRUE(std::filesystem::is_directory(SystemDirectories::Temp()));

  const auto list = SystemDirectories::BuildSecurity();
  EXPECT_EQ(list.Owner, "S-1-5-32-544");
  // Vector equality compares element by element, so the order of the entries is part of what is
  // checked.
  EXPECT_EQ(list.Entries, (std::vector<platform::FolderAccessEntry>{{"S-1-5-18", 0x1F01FF, true},
                                                                     {"S-1-5-32-544", 0x1F01FF, true}}));
}

using testing::AsOtherUser;

// Must differ from root's 0, or the ownership checks could not tell the two accounts apart.
constexpr uid_t kOther = 65534;

// Finds siblings whose names begin with the folder's own name plus ".untrusted-". Directory order
// is unspecified, so callers look at the count or sort first. The parent folder must exist,
// otherwise the iterator throws.
std::vector<std::filesystem::path> SetAsideCopies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path())) {
    if (entry.path().filename().string().starts_with(folder.filename().string() + ".untrusted-"))
      found.push_back(entry.path());
  }
  return found;
}

// A folder of the program's own that others could only read is tightened in place: 0755 becomes
// 0700, the file survives and no copy appears beside it.
TEST_F(SystemDirectoriesTest, OwnClosedFolderIsReSecuredAndKeepsItsFiles) {
  std::filesystem::create_directories(Protected());
  std::ofstream(Protected() / "analytics-outbox.json") << "[]";
  ::chmod(Protected().c_str(), 0755);  // nobody else could write into it
  (void)SystemDirectories::ProtectedData();
  EXPECT_EQ(Stat(Protected()).st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(Protected() / "analytics-outbox.json"));
  EXPECT_TRUE(SetAsideCopies(Protected()).empty());
}

// With 0777 anybody could have put files inside, so tightening the mode is not enough. The old
// folder moves aside with its contents and an empty one takes its place.
TEST_F(SystemDirectoriesTest, FolderOthersCouldWriteIsSetAsideAndMadeAnew) {
  std::filesystem::create_directories(Protected() / "programs" / "latencyMon");
  std::ofstream(Protected() / "programs" / "latencyMon" / "latmon.exe") << "planted";
  ::chmod(Protected().c_str(), 0777);
  (void)SystemDirectories::ProtectedData();
  EXPECT_EQ(Stat(Protected()).st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(Protected() / "programs"));
  auto aside = SetAsideCopies(Protected());
  ASSERT_EQ(aside.size(), 1u);
  // Finding the file in the copy shows that the old tree was moved and not deleted.
  EXPECT_TRUE(std::filesystem::exists(aside[0] / "programs" / "latencyMon" / "latmon.exe"));
}

TEST_F(SystemDirectoriesTest, FolderAnotherUserMadeIsSetAsideNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // ProgramData lets every user make folders; a second user makes ours first and fills it.
  std::filesystem::create_directories(Protected().parent_path());
  ::chmod(Protected().parent_path().c_str(), 01777);
  // The other user leaves the folder at 0700, the very mode the program wants, so only the owner
  // can give it away. A result of 0 means the work done as that user succeeded.
  ASSERT_EQ(AsOtherUser(kOther, [&] {
              std::filesystem::create_directories(Protected() / "programs" / "latencyMon");
              std::ofstream(Protected() / "programs" / "latencyMon" / "latmon.exe") << "planted";
              std::ofstream(Protected() / "programs" / "latencyMon" / ".cache-key") << "key";
              ::chmod(Protected().c_str(), 0700);
            }),
            0);
  (void)SystemDirectories::ProtectedData();
  auto st = Stat(Protected());
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(Protected() / "programs"));
  auto aside = SetAsideCopies(Protected());
  ASSERT_EQ(aside.size(), 1u);
  // The copy still belongs to the other user, so it was renamed without being taken over.
  EXPECT_EQ(Stat(aside[0]).st_uid, kOther);
}

TEST_F(SystemDirectoriesTest, PlantedLinkIsReplacedWithoutTouchingItsTarget) {
  auto outside = root_.path() / "outside";
  std::filesystem::create_directories(outside / "deep");
  std::ofstream(outside / "deep" / "precious.txt") << "keep";
  std::filesystem::create_directories(Protected().parent_path());
  // The link stands exactly where the protected folder belongs, so following it would apply the
  // program's changes to the outside folder.
  std::filesystem::create_directory_symlink(outside, Protected());

  (void)SystemDirectories::ProtectedData();
  EXPECT_FALSE(std::filesystem::is_symlink(Protected()));
  // is_directory follows links, so it proves a real folder only together with the is_symlink check
  // before it.
  EXPECT_TRUE(std::filesystem::is_directory(Protected()));
  EXPECT_TRUE(std::filesystem::exists(outside / "deep" / "precious.txt"));

  // A link inside a folder that must be removed is unlinked, not followed.
  platform::RemoveFolderTree(Protected());
  std::filesystem::create_directories(Protected());
  std::filesystem::create_directory_symlink(outside, Protected() / "link");
  // The tree now holds a link to a filled folder; the file checked below would be gone if removal
  // descended through it.
  platform::RemoveFolderTree(Protected());
  EXPECT_FALSE(std::filesystem::exists(Protected()));
  EXPECT_TRUE(std::filesystem::exists(outside / "deep" / "precious.txt"));
}

TEST_F(SystemDirectoriesTest, FolderTheProgramCannotTakeIsSetAsideAndMadeAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // Made by root and left open; then the program runs as another user, who cannot take it.
  std::filesystem::create_directories(Protected());
  std::ofstream(Protected() / "planted.exe") << "x";
  // The whole path is opened because renaming the folder needs write access to its parent. The
  // mode has no sticky bit, which would stop the second user from moving root's folder.
  for (const auto& p : {root_.path(), Protected().parent_path(), Protected()})
    std::filesystem::permissions(p, std::filesystem::perms::all);
  ASSERT_EQ(AsOtherUser(kOther, [&] {
              SystemDirectories::EnsureSecuredDirectory(Protected(), SystemDirectories::BuildSecurity());
            }),
            0);
  auto st = Stat(Protected());
  // Here the program acts as the second user, so the new folder must belong to that account and
  // not to root.
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(Protected() / "planted.exe"));
  EXPECT_EQ(SetAsideCopies(Protected()).size(), 1u);
}

TEST_F(SystemDirectoriesTest, FailureReachesTheCallerAndIsRetriedLater) {
  // A regular file where a parent folder is needed makes creation fail whatever rights the account
  // has, so this works without a second user.
  std::ofstream(root_.path() / "ProgramData") << "a file in the way";
  EXPECT_THROW((void)SystemDirectories::ProtectedData(), std::system_error);
  std::filesystem::remove(root_.path() / "ProgramData");
  // No reset comes between the two calls, so success here shows that the failure was not
  // remembered.
  EXPECT_EQ(SystemDirectories::ProtectedData(), Protected());
}

// A second user keeps a filled copy ready in a world-writable ProgramData and renames it
// into the protected folder's place at each step of making it, once per round; the program
// must end every round with a new, empty folder of its own, and a planted file is never
// trusted.
TEST_F(SystemDirectoriesTest, ARivalRenamingItsCopyIntoPlaceLosesEveryRound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const auto programData = Protected().parent_path();
  std::filesystem::create_directories(programData);
  ::chmod(root_.path().c_str(), 0755);
  ::chmod(programData.c_str(), 01777);
  // Kept relative so that the same tail can be joined to the decoy and to the protected folder.
  const auto planted = std::filesystem::path("programs") / "tool" / "tool.exe";
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SystemDirectories::ResetForTests();
    // Removes what the last round made, so that each round begins with the place free.
    platform::RemoveFolderTree(Protected());
    // A fresh name per round, because the previous decoy has been renamed away.
    const auto decoy = programData / ("decoy-" + std::to_string(round));
    ASSERT_EQ(AsOtherUser(kOther, [&] {
                std::filesystem::create_directories(decoy / planted.parent_path());
                std::ofstream(decoy / planted) << "planted";
                std::ofstream(decoy / "programs" / "tool" / ".cache-key") << "key";
                ::chmod(decoy.c_str(), 0755);
              }),
              0);
    // The rival acts at one step a round, in turn. On some rounds a folder that is not the
    // program's stands at the place first (the rival's own, or one left open to others), so
    // setting it aside comes before.
    const auto step = round % 2 == 0 ? platform::FolderStep::BeforeCreate : platform::FolderStep::BeforePlace;
    if (round % 3 == 1) {
      ASSERT_EQ(AsOtherUser(kOther, [&] { std::filesystem::create_directories(Protected() / "programs"); }), 0);
    } else if (round % 3 == 2) {
      std::filesystem::create_directories(Protected() / "state");
      ::chmod(Protected().c_str(), 0777);
    }
    bool raced = false;
    platform::SetFolderStepHookForTests([&](platform::FolderStep at, const std::filesystem::path& folder) {
      // Lets the rival strike once, at the chosen step and for this folder only; a repeated
      // attempt by the program then runs undisturbed.
      if (raced || at != step || folder != Protected()) return;
      raced = true;
      // The rename itself must succeed, or the round would prove nothing.
      EXPECT_EQ(AsOtherUser(kOther, [&] { std::filesystem::rename(decoy, Protected()); }), 0);
    });
    std::filesystem::path made;
    EXPECT_NO_THROW(made = SystemDirectories::ProtectedData());
    // The hook refers to this round's local variables, so it must be cleared before they go out of
    // scope.
    platform::SetFolderStepHookForTests({});
    // Guards against an empty pass, where the chosen step was never reached.
    EXPECT_TRUE(raced);
    EXPECT_EQ(made, Protected());
    const auto st = Stat(Protected());
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(Protected() / "programs"));
    EXPECT_FALSE(SystemDirectories::IsOwnProtectedPath(Protected() / planted));
    // Copies build up over the rounds, so this also checks that old ones are pruned along the way.
    EXPECT_LE(SetAsideCopies(Protected()).size(), platform::kSetAsideKept);
    // One broken round is enough to diagnose; stopping avoids repeating the same failure up to 200
    // times.
    if (::testing::Test::HasFailure()) break;
  }
}

// Only a file whose every folder from the protected one down is the program's own, closed
// to others and no link, is trusted from the cache.
TEST_F(SystemDirectoriesTest, ACachedFileIsTrustedOnlyThroughFoldersOfItsOwn) {
  const auto data = SystemDirectories::ProtectedData();
  const auto tool = data / "programs" / "tool";
  std::filesystem::create_directories(tool);
  std::ofstream(tool / "tool.exe") << "cached";
  // The positive checks come first: without them, the refusals below could come from a function
  // that always says no.
  EXPECT_TRUE(SystemDirectories::IsOwnProtectedPath(tool / "tool.exe"));
  EXPECT_TRUE(SystemDirectories::IsOwnProtectedPath(tool));
  auto outside = root_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "tool.exe") << "elsewhere";
  std::filesystem::create_directory_symlink(outside, data / "programs" / "linked");
  // Each case changes one thing, expects a refusal and puts it back, so the cases stay
  // independent. The "out of the folder" path climbs two levels from the protected folder to the
  // root and reaches outside/tool.exe, which exists, so its refusal is not due to a missing file.
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::function<void()> arrange;
    std::function<void()> undo;
  } cases[] = {
      {"folder others may write", tool / "tool.exe", [&] { ::chmod(tool.c_str(), 0777); }, [&] { ::chmod(tool.c_str(), 0755); }},
      {"file the group may write", tool / "tool.exe", [&] { ::chmod((tool / "tool.exe").c_str(), 0664); },
       [&] { ::chmod((tool / "tool.exe").c_str(), 0644); }},
      {"through a link", data / "programs" / "linked" / "tool.exe", [] {}, [] {}},
      {"out of the folder", data / ".." / ".." / "outside" / "tool.exe", [] {}, [] {}},
      {"outside it altogether", outside / "tool.exe", [] {}, [] {}},
      {"missing", tool / "missing.exe", [] {}, [] {}},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_FALSE(SystemDirectories::IsOwnProtectedPath(c.path)) << c.name;
    c.undo();
  }
  // Accepted again after the undo steps, so the refusals came from the arranged changes and not
  // from lasting damage.
  EXPECT_TRUE(SystemDirectories::IsOwnProtectedPath(tool / "tool.exe"));

  // Changing owners needs root. A plain return is used instead of a skip because the checks above
  // have already run.
  if (::geteuid() != 0) return;
  // What a rival left in an earlier race: a folder of its own inside the program's.
  ::chown((data / "programs").c_str(), kOther, kOther);
  // The tool's own folder and file are unchanged; a foreign owner higher up the path is enough for
  // a refusal.
  EXPECT_FALSE(SystemDirectories::IsOwnProtectedPath(tool / "tool.exe"));
  ::chown((data / "programs").c_str(), 0, 0);
  ::chown((tool / "tool.exe").c_str(), kOther, kOther);
  // The folder is root's again by now, so this refusal rests on the file's owner alone.
  EXPECT_FALSE(SystemDirectories::IsOwnProtectedPath(tool / "tool.exe"));
}

// Set-aside copies pile up at every start where the folder cannot be kept: only the newest
// few stay, and copies named the older way go first.
TEST_F(SystemDirectoriesTest, OnlyTheNewestSetAsideCopiesAreKept) {
  std::filesystem::create_directories(Protected().parent_path());
  // Its name sorts among the set-aside copies by prefix, so SetAsideCopies would list it if it
  // survived.
  const auto legacy = Protected().string() + ".untrusted-0123456789abcdef";
  std::filesystem::create_directories(legacy);
  std::vector<std::filesystem::path> made;
  for (int i = 0; i < 5; ++i) {
    std::filesystem::create_directories(Protected() / "state");
    std::ofstream(Protected() / "state" / "n.txt") << i;
    // SetAside moves the folder away, so the next pass builds a new one at the same path. The
    // paths are stored oldest first.
    made.push_back(SystemDirectories::SetAside(Protected()));
  }
  auto kept = SetAsideCopies(Protected());
  std::sort(kept.begin(), kept.end());
  // Takes the last kSetAsideKept paths, which are the newest. The constant must not exceed the 5
  // copies made, or the range would begin before the vector does.
  std::vector<std::filesystem::path> newest(made.end() - platform::kSetAsideKept, made.end());
  // Both lists are sorted because directory order is unspecified, while the comparison below
  // depends on order.
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
  EXPECT_FALSE(std::filesystem::exists(legacy));
}

TEST(NativeDialogTest, ShowAddsTheForegroundFlagAndReturnsTheAnswer) {
  std::uint32_t seen = 0;
  // The lambda stands in for the real box, so no window opens and the flags that reach it can be
  // inspected.
  NativeDialog::SetBoxForTests([&](void* owner, std::string_view, std::string_view caption, std::uint32_t flags) {
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(caption, "Tarvo Vexil");
    seen = flags;
    return platform::MessageBoxResult::No;
  });
  EXPECT_EQ(NativeDialog::Show("Create a restore point?", "Tarvo Vexil", platform::MessageBoxFlags::YesNo,
                               platform::MessageBoxFlags::IconQuestion),
            platform::MessageBoxResult::No);
  // The style and icon passed in account for 0x24; the remaining 0x10000 is the foreground flag
  // that Show adds by itself.
  EXPECT_EQ(seen, 0x10024u);
  // The lambda refers to the local variable seen, so it must be removed before this test returns.
  NativeDialog::SetBoxForTests(nullptr);
}

TEST(NativeDialogTest, WithoutADisplayTheTextGoesToStandardErrorWithTheDefaultAnswer) {
  const char* display = std::getenv("DISPLAY");
  // Copied before unsetenv, which may invalidate the pointer that getenv returned.
  std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  using namespace platform::MessageBoxFlags;
  // The expected answer is the number of the default button. YesNo alone gives 6 for Yes, its
  // first button; adding DefaultButton2 gives 7 for No, and YesNoCancel with DefaultButton3 gives
  // 2 for Cancel.
  struct Case {
    std::uint32_t flags;
    int answer;
  };
  for (const Case c : {Case{Ok | IconError, 1}, Case{YesNo | IconQuestion, 6}, Case{YesNo | DefaultButton2, 7},
                       Case{OkCancel | DefaultButton2, 2}, Case{YesNoCancel | DefaultButton3, 2}}) {
    ::testing::internal::CaptureStderr();
    int answer = NativeDialog::MessageBoxW(nullptr, "Line one\nline two", "Tarvo Vexil", c.flags);
    // The caption, a colon and a space come before the text, inner line breaks are kept, and one
    // newline ends the message.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tarvo Vexil: Line one\nline two\n");
    EXPECT_EQ(answer, c.answer) << std::hex << c.flags;
  }
  // An empty string means there was nothing to restore, so the variable stays unset.
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace vexil::shell
