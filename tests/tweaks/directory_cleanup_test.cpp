#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/system_directories.h"
#include "platform/known_folders.h"
#include "platform/machine_root.h"
#include "platform/paths.h"
#include "common/folder_link.h"
#include "common/stand_in_world.h"
#include "tweaks/tweak_executor.h"

namespace vexil::tweaks {
namespace {

namespace fs = std::filesystem;
const std::string kEllipsis = "\xE2\x80\xA6";

// Creates missing parent folders first. The stream is a temporary, so it is flushed and closed
// when the statement ends and the size is on disk before a cleanup starts. With n = 0 the file
// exists but is empty.
void WriteBytes(const fs::path& file, std::size_t n) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(n, 'x');
}

// A path written with "/" as this machine writes it.
std::string Native(std::string path) {
  // Works on the by-value copy. Backslashes already in the path are left alone, and where the
  // separator is "/" nothing changes.
  for (auto& c : path)
    if (c == '/') c = platform::paths::Separator();
  return path;
}

class DirectoryCleanupTest : public ::testing::Test {
protected:
  void SetUp() override {
    local_ = platform::KnownFolderPath(platform::KnownFolder::LocalAppData)->string();
    common_ = platform::KnownFolderPath(platform::KnownFolder::CommonAppData)->string();
    windows_ = platform::KnownFolderPath(platform::KnownFolder::Windows)->string();
    temp_ = platform::KnownFolderPath(platform::KnownFolder::Temp)->string();
    // Both callbacks hold this, which works because services_ is a member and does not outlive the
    // fixture.
    services_.EmitProgress = [this](const std::string& line) { lines_.push_back(line); };
    services_.RecordFreed = [this](std::int64_t bytes) { recorded_.push_back(bytes); };
  }
  void Clean(const std::string& path, bool recursive = true) {
    DeleteDirectoryAction action;
    action.Path = path;
    action.Recursive = recursive;
    // Emptied before the run, so a test that calls Clean several times compares the output of the
    // latest call alone.
    lines_.clear();
    recorded_.clear();
    TweakExecutor::ExecuteDeleteDirectory(action, services_);
  }

  // Declared first, so it is built before the other members and before SetUp asks for the known
  // folders, and it is destroyed last.
  testing::StandInWorld world_;
  std::string local_, common_, windows_, temp_;
  TweakExecutor::Services services_;
  std::vector<std::string> lines_;
  std::vector<std::int64_t> recorded_;
};

TEST_F(DirectoryCleanupTest, TheSafetyRule) {
  // The first two reasons point in opposite directions. The LocalAppData folder and its parent are
  // refused by this one, yet its Temp subfolder is accepted; Microsoft below it is refused both as
  // itself and for what it holds.
  const std::string protectedDir = "target is or contains a protected directory";
  const std::string inside = "target is inside a protected directory";
  const std::string outside = "outside the allowed cleanup locations";
  const std::string notLocal = "not a local absolute path";
  const std::string unexpanded = "unexpanded environment variable in path";
  // Accepted paths come back normalised: "Temp/../Temp/./Sub" becomes "Temp/Sub", and a trailing
  // separator is dropped. Dots are resolved before judging, so "Temp/../Microsoft/Edge" counts as
  // inside Microsoft. The NUL case passes a length of 8 because a plain literal would stop at
  // "/tmp/a".
  struct Case {
    std::string path;
    std::string reason;  // empty: accepted
    // Expected normalised path; it is compared only for accepted cases.
    std::string full = {};
  } cases[] = {
      {local_, protectedDir},
      {common_, protectedDir},
      {local_ + "/", protectedDir},
      {local_ + "/Temp", "", Native(local_ + "/Temp")},
      {temp_ + "/", "", temp_},
      {windows_ + "/Temp/../Temp/./Sub", "", Native(windows_ + "/Temp/Sub")},
      {windows_ + "\\Prefetch", "", Native(windows_ + "/Prefetch")},
      {windows_ + "/SoftwareDistribution/Download", "", Native(windows_ + "/SoftwareDistribution/Download")},
      {windows_ + "/SoftwareDistribution", outside},
      {local_ + "/Microsoft", protectedDir},
      {local_ + "/Microsoft/Edge/Cache", inside},
      {local_ + "/Packages/App/LocalCache", inside},
      {common_ + "/Microsoft/Windows/WER", inside},
      {common_ + "/Tarvo Vexil", protectedDir},
      {common_ + "/Tarvo Vexil/downloads", inside},
      {local_ + "/Temp/../Microsoft/Edge", inside},
      {local_ + "/..", protectedDir},
      {common_ + "/Vendor/Cache", "", Native(common_ + "/Vendor/Cache")},
      {world_.root().string() + "/Users", protectedDir},
      {world_.root().string() + "/Other", outside},
#ifndef _WIN32
      // POSIX path forms: a case-sensitive file system and its root.
      {windows_ + "/temp", outside},
      {"/", outside},
#endif
      {"", unexpanded},
      {"   ", unexpanded},
      {"%UNDEFINED%/x", unexpanded},
      {"relative/dir", notLocal},
      {"//server/share", notLocal},
      {"\\\\server\\share", notLocal},
#ifndef _WIN32
      {std::string("/tmp/a\0b", 8), "invalid path"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = TweakExecutor::IsSafeCleanupTarget(c.path);
    EXPECT_EQ(result.Accepted, c.reason.empty());
    EXPECT_EQ(result.Reason, c.reason);
    // A refusal must leave FullPath empty, so no usable path accompanies it.
    EXPECT_EQ(result.FullPath, c.reason.empty() ? c.full : "");
  }
}

// The comparison ignores letter case and a trailing separator, but matches whole components:
// "/a/bc" shares the text "/a/b" without being under it. An empty second path matches nothing
// here.
TEST_F(DirectoryCleanupTest, PathComparisons) {
  EXPECT_TRUE(TweakExecutor::IsEqualOrUnder("/a/B/c", "/a/b"));
  EXPECT_TRUE(TweakExecutor::IsEqualOrUnder("/a/b", "/a/b/"));
  EXPECT_FALSE(TweakExecutor::IsEqualOrUnder("/a/bc", "/a/b"));
  EXPECT_FALSE(TweakExecutor::IsEqualOrUnder("/a/b", ""));
  EXPECT_FALSE(TweakExecutor::IsEqualOrUnder("/a", "/"));  // a root keeps its separator
  // The arguments are reversed from IsEqualOrUnder: here the possible ancestor comes first.
  EXPECT_TRUE(TweakExecutor::IsEqualOrAncestorOf("/a", "/A/b/"));
  EXPECT_FALSE(TweakExecutor::IsEqualOrAncestorOf("/a/b", "/a"));
  EXPECT_FALSE(TweakExecutor::IsEqualOrAncestorOf("/a", ""));
  EXPECT_TRUE(TweakExecutor::IsEqualOrAncestorOf("C:\\Users", "c:\\users\\me\\AppData\\Local"));
  EXPECT_FALSE(TweakExecutor::IsEqualOrAncestorOf("C:\\", "C:\\Users"));
}

TEST_F(DirectoryCleanupTest, EmptiesTheFolderAndCountsWhatWasFreed) {
  const fs::path junk = fs::path(temp_) / "Junk";
  // The sizes add up to 1000 + 536 + 0 = 1536 bytes, which is exactly 1.50 KB. The empty dot file
  // adds nothing to the total but must still be gone for the folder to be empty.
  WriteBytes(junk / "a.tmp", 1000);
  WriteBytes(junk / "sub" / "deeper" / "b.tmp", 536);
  WriteBytes(junk / ".hidden", 0);
  Clean("%TEMP%/Junk");
  const auto folder = junk.string();
  EXPECT_EQ(lines_, (std::vector<std::string>{"Scanning " + folder + kEllipsis, "Deleting " + folder + kEllipsis,
                                              "Freed 1.50 KB from " + folder}));
  EXPECT_EQ(recorded_, (std::vector<std::int64_t>{1536}));
  // The contents go, but the folder itself stays.
  EXPECT_TRUE(fs::is_directory(junk));
  EXPECT_TRUE(fs::is_empty(junk));

  Clean("%TEMP%/Junk");  // nothing left to free
  EXPECT_EQ(lines_.back(), "Freed 0 B from " + folder);
  // A total of zero is announced in the last line but not passed to RecordFreed.
  EXPECT_TRUE(recorded_.empty());
}

// Each of these outcomes is a single line, with no scanning or deleting announced. A known
// variable is shown expanded, while a path with an unknown one is echoed exactly as given.
TEST_F(DirectoryCleanupTest, RefusedAndAbsentFolders) {
  Clean("%LOCALAPPDATA%");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Refused to clean " + local_ + ": target is or contains a protected directory"}));
  Clean("%NOPE%\\x");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Refused to clean %NOPE%\\x: unexpanded environment variable in path"}));
  Clean("%TEMP%\\NotThere");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Skipped (not present): " + Native(temp_ + "/NotThere")}));
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(DirectoryCleanupTest, NonRecursiveKeepsSubfolders) {
  const fs::path junk = fs::path(windows_) / "Temp";
  WriteBytes(junk / "top.log", 10);
  WriteBytes(junk / "keep" / "inner.log", 20);
  // Only the 10 bytes directly in the folder may count; a total of 30 would mean the subfolder had
  // been entered.
  Clean(junk.string(), false);
  EXPECT_FALSE(fs::exists(junk / "top.log"));
  EXPECT_TRUE(fs::exists(junk / "keep" / "inner.log"));
  EXPECT_EQ(recorded_, (std::vector<std::int64_t>{10}));
}

TEST_F(DirectoryCleanupTest, LinksAreRemovedNeverFollowed) {
  VEXIL_SKIP_UNDER_WINE("Wine cannot make symbolic links");
  const fs::path junk = fs::path(temp_) / "Junk";
  const fs::path elsewhere = world_.root() / "Precious";
  WriteBytes(elsewhere / "keep.doc", 4096);
  WriteBytes(elsewhere / "nested" / "keep2.doc", 100);
  WriteBytes(junk / "real.tmp", 7);
  // The subfolder has to exist before a link can be placed in it.
  fs::create_directories(junk / "sub");
  fs::create_directory_symlink(elsewhere, junk / "dir-link");            // a link to a folder
  fs::create_directory_symlink(elsewhere / "nested", junk / "sub" / "junction");  // one level down
  fs::create_symlink(elsewhere / "keep.doc", junk / "file-link");
  // The target does not exist, so a check that follows links would report this entry as absent.
  // The is_empty test below sees the link itself if it is left behind.
  fs::create_symlink(world_.root() / "absent", junk / "dangling");
  Clean(junk.string());
  EXPECT_EQ(recorded_, (std::vector<std::int64_t>{7}));  // the links' targets were never counted
  EXPECT_TRUE(fs::is_empty(junk));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.doc"));
  EXPECT_TRUE(fs::exists(elsewhere / "nested" / "keep2.doc"));
}

// A symbolic link here, a junction on the target system.
TEST_F(DirectoryCleanupTest, AFolderReachedThroughALinkIsRefused) {
  const fs::path elsewhere = world_.root() / "Precious";
  WriteBytes(elsewhere / "sub" / "keep.doc", 10);
  fs::create_directories(temp_);
  VEXIL_MAKE_FOLDER_LINK_OR_SKIP(elsewhere, fs::path(temp_) / "via");
  // The link is the last component in the first path and a middle one in the second. Both are
  // spelled as if they lay under the temporary folder, so the spelling alone does not reveal where
  // they lead.
  for (const auto& path : {temp_ + "/via", temp_ + "/via/sub"}) {
    SCOPED_TRACE(path);
    Clean(path);
    // Stops here on a wrong count, because the next line indexes the first entry.
    ASSERT_EQ(lines_.size(), 1u);
    // rfind with position 0 is a "starts with" test, leaving the end of the message free to vary.
    EXPECT_EQ(lines_[0].rfind("Refused to clean " + path + ": target is or goes through a link", 0), 0u) << lines_[0];
  }
  EXPECT_TRUE(fs::exists(elsewhere / "sub" / "keep.doc"));
}

#ifndef _WIN32
// Runs `step` in a child process, as the unprivileged `uid` when the test runs as root, and
// gives back what it wrote to the pipe; "exit <n>" is added when it ended badly.
std::string InChild(uid_t uid, const std::function<std::string()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The user id goes last: once it is dropped, the process may no longer change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root. When not run
    // as root, uid is ignored.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(2);
    }
    // The step changes the child's copy of memory, so whatever the parent needs must be in the
    // returned string. Leaving through _exit skips destructors, so the child does not tear down
    // the fixture the parent still uses.
    const std::string out = step();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reading ends when no write end is open, which is why the parent closed its own first. It also
  // comes before waitpid: a child with more output than the pipe holds would otherwise block while
  // the parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The number is the raw wait status, so on Linux an exit code of 2 appears as 512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "exit " + std::to_string(status);
  return out;
}

// Used as user id and group id alike. When the test runs as root, this id needs a password entry,
// whose name becomes the home folder's name.
constexpr uid_t kNobody = 65534;

// What can be deleted is, what cannot is counted and named, and nothing is guessed: run as
// an ordinary user, who cannot open the locked folder.
TEST_F(DirectoryCleanupTest, AnUnreadableFolderIsCountedAndNamedAndTheRestDeleted) {
  fs::path temp = temp_;
  const fs::path machineRoot = vexil::platform::MachineRoot();
  std::vector<fs::path> own;  // what the ordinary user owns
  if (::geteuid() == 0) {
    // The ordinary user's own temporary folder, beside root's.
    const passwd* pw = ::getpwuid(kNobody);
    ASSERT_NE(pw, nullptr);
    // Four steps up lead from a user's AppData/Local/Temp to the folder that holds the homes.
    fs::path home = fs::path(temp_).parent_path().parent_path().parent_path().parent_path() / pw->pw_name;
    temp = home / "AppData" / "Local" / "Temp";
    own = {home, home / "AppData", home / "AppData" / "Local", temp};
  }
  const fs::path junk = temp / "Junk";
  WriteBytes(junk / "a.tmp", 5);
  WriteBytes(junk / "c.tmp", 7);
  WriteBytes(junk / "locked" / "b.tmp", 5);
  if (::geteuid() == 0) {
    // The locked folder stays root's.
    // The machine root is the ordinary user's own too while it runs: the program refuses a
    // state folder of another account.
    own.insert(own.end(), {junk, junk / "a.tmp", junk / "c.tmp", machineRoot});
    // Done after the files are created, since chown needs them to exist. The locked folder is left
    // out of the list on purpose.
    for (const auto& p : own) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  // Without any permission bits even an owner cannot list the folder. Root would get in
  // regardless, hence the child running as an ordinary user.
  fs::permissions(junk / "locked", fs::perms::none);
  const std::string line = InChild(kNobody, [&] {
    Clean(junk.string());
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    for (auto r : recorded_) out += "recorded " + std::to_string(r) + "\n";
    return out;
  });
  // Access is restored so that the check for b.tmp below can look inside.
  fs::permissions(junk / "locked", fs::perms::owner_all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(machineRoot.c_str(), 0, 0), 0);
  }
  const auto folder = junk.string();
  // The total is 5 + 7 = 12. The 5 bytes in the locked folder are not added, and the folder counts
  // as one entry whatever it contains.
  EXPECT_EQ(line, "Scanning " + folder + kEllipsis + "\nDeleting " + folder + kEllipsis + "\nFreed 12 B from " + folder +
                      " (1 entry could not be deleted: " + folder + "/locked)\nrecorded 12\n");
  EXPECT_FALSE(fs::exists(junk / "a.tmp"));
  EXPECT_FALSE(fs::exists(junk / "c.tmp"));
  EXPECT_TRUE(fs::exists(junk / "locked" / "b.tmp"));
}

// A tree far deeper than the files a process may hold open is emptied all the same.
TEST_F(DirectoryCleanupTest, DepthCostsNoOpenFilesBeyondASmallBound) {
  const fs::path junk = fs::path(temp_) / "Junk";
  fs::path deep = junk;
  // With 200 levels against a limit of 64 descriptors, holding one open per level would run out.
  for (int i = 0; i < 200; ++i) deep /= "d";
  WriteBytes(deep / "bottom.tmp", 3);
  WriteBytes(junk / "d" / "d" / "top.tmp", 4);
  // The limit is lowered in a child because an ordinary process cannot raise its hard limit again.
  // Passing the current user id keeps the same user.
  const std::string out = InChild(::geteuid(), [&] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("no limit");
    Clean(junk.string());
    return lines_.empty() ? std::string() : lines_.back();
  });
  EXPECT_EQ(out, "Freed 7 B from " + junk.string());
  EXPECT_TRUE(fs::is_empty(junk));
}

// Data that another link still holds stays on disk, so it is not freed.
TEST_F(DirectoryCleanupTest, AFileCountsAsFreedOnlyWhenItsLastLinkGoes) {
  const fs::path junk = fs::path(temp_) / "Junk";
  const fs::path kept = world_.root() / "kept.bin";
  WriteBytes(kept, 1000);
  WriteBytes(junk / "own.tmp", 10);
  WriteBytes(junk / "twice.tmp", 20);
  fs::create_directories(junk / "sub");
  fs::create_hard_link(kept, junk / "shared.tmp");
  fs::create_hard_link(junk / "twice.tmp", junk / "sub" / "twice-again.tmp");
  // The expected 30 is 10 for own.tmp plus 20 for twice.tmp, counted once although both its names
  // are deleted. The 1000 bytes of shared.tmp are left out because kept.bin still holds them.
  Clean(junk.string());
  EXPECT_EQ(recorded_, (std::vector<std::int64_t>{30}));
  EXPECT_TRUE(fs::is_empty(junk));
  EXPECT_EQ(fs::file_size(kept), 1000u);
}
#endif

TEST(FormatBytesTest, UnitsAndRounding) {
  constexpr std::int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
  // From KB upwards the text shows two decimals below 10, one below 100 and none beyond, as in
  // 1.50, 10.3 and 150. Negative sizes read as zero. TB is the largest unit, so 1024 TB is not
  // promoted, and the largest 64-bit value rounds to 2^23 TB.
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1152, "1.13 KB"},  // 1.125: the half rounds away from zero, as on the page
      {1126, "1.10 KB"},
      {1536, "1.50 KB"},
      {10496, "10.3 KB"},  // 10.25
      {10 * MiB, "10.0 MB"},
      {150 * MiB, "150 MB"},
      {1023 * GiB, "1023 GB"},
      {TiB, "1.00 TB"},
      {1024 * TiB, "1024 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8388608 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(TweakExecutor::FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace vexil::tweaks
