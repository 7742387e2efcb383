/*
 * Checks how the crash log is laid out, where it is written and what is kept out of it. A test
 * makes an exception, hands it to CrashLog::Write or BuildEntry, then reads the result back as raw
 * bytes or through ParseCrashLog. The fixture gives each of its tests a machine root and resets
 * the folders and the session, which are process-wide state. One test lets two child processes and
 * four threads append to the same log; the disabled test at the end is the work those children do.
 */
#include "core/crash_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "common/temp_machine_root.h"
#include "common/wine.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "core/support/child_process.h"
#include "core/support/crash_log_reader.h"

namespace vexil::shell {
namespace {

using testing::ParseCrashLog;

// The inner throw is still being handled when throw_with_nested runs, so the new error carries
// "disk gone" inside it. The outer catch turns the pair into a pointer; the inner try always ends
// in a throw, so control never runs off the end.
std::exception_ptr Nested() {
  try {
    try {
      throw std::runtime_error("disk gone");
    } catch (...) {
      std::throw_with_nested(ArgumentError("cannot save"));
    }
  } catch (...) {
    return std::current_exception();
  }
}

// root_ is constructed before the constructor's body and destroyed after the destructor's, so both
// resets run while the root is in place. Logout keeps a token set by one test from being redacted
// in the next.
class CrashLogTest : public ::testing::Test {
protected:
  CrashLogTest() { SystemDirectories::ResetForTests(); }
  ~CrashLogTest() override {
    SystemDirectories::ResetForTests();
    SessionState::Logout();
  }
  std::filesystem::path LogPath() const { return root_.path() / "ProgramData" / "Tarvo Vexil" / "crash-log.txt"; }

  testing::TempMachineRoot root_;
};

TEST_F(CrashLogTest, EntryHasTheHeaderTheChainAndABlankLine) {
  // A fixed UTC time, so the header can be compared as a whole string.
  auto at = std::chrono::sys_days{std::chrono::year{2026} / 7 / 14} + std::chrono::hours{9} + std::chrono::minutes{15} +
            std::chrono::seconds{2};
  EXPECT_EQ(CrashLog::BuildEntry(Nested(), "Shell.Bridge", at),
            "===== 2026-07-14 09:15:02Z | 2026.714.3 | Shell.Bridge =====\r\n"
            "vexil::ArgumentError: cannot save ---> std::runtime_error: disk gone\r\n"
            "   --- End of inner exception stack trace ---\r\n\r\n");
  // With no exception the text is empty but its line stays: the three line ends close the header,
  // the empty text and the blank line.
  EXPECT_EQ(CrashLog::BuildEntry(nullptr, "Shell.SubclassProc", at),
            "===== 2026-07-14 09:15:02Z | 2026.714.3 | Shell.SubclassProc =====\r\n\r\n\r\n");
}

TEST_F(CrashLogTest, NewFileStartsWithTheByteOrderMarkAndEntriesFollowEachOther) {
  CrashLog::Write(Nested(), "Shell.Bridge");
  CrashLog::Write(std::make_exception_ptr(std::logic_error("second")), "Shell.Task");
  // The reader looks at the whole file, so a second byte-order mark or a broken joint between the
  // two entries would show here.
  auto log = ParseCrashLog(LogPath());
  EXPECT_TRUE(log.HasBom);
  EXPECT_TRUE(log.WellFormed);
  ASSERT_EQ(log.Entries.size(), 2u);
  EXPECT_EQ(log.Entries[0].Context, "Shell.Bridge");
  EXPECT_EQ(log.Entries[0].Version, "2026.714.3");
  EXPECT_EQ(log.Entries[1].Text, "std::logic_error: second");
}

// An entry cut short (a full disk) leaves its line open; the next entry, written when there
// is room again, still starts on a line of its own.
TEST_F(CrashLogTest, AnEntryCutShortLeavesTheNextOnItsOwnLine) {
  CrashLog::Write(std::make_exception_ptr(std::runtime_error("first")), "Shell.Task");
  const std::string whole = testing::ReadBytes(LogPath());
  // The whole file ends in "first" and two line ends. Taking 12 bytes off leaves
  // "std::runtime_erro"; taking 1 off leaves a carriage return without its line feed. Both count
  // as an open line.
  const struct {
    const char* Case;
    std::string Left;  // what the file holds before the next entry
    std::string Joint;  // what follows it
  } cases[] = {
      {"cut within the text", whole.substr(0, whole.size() - 12), "\r\n====="},
      {"cut within the line end", whole.substr(0, whole.size() - 1), "\r\n====="},
      {"only the mark", "\xEF\xBB\xBF", "\r\n====="},
      {"whole", whole, "====="},
  };
  for (const auto& c : cases) {
    {
      std::ofstream out(LogPath(), std::ios::binary | std::ios::trunc);
      out << c.Left;
    }
    CrashLog::Write(std::make_exception_ptr(std::runtime_error("next")), "Shell.Task");
    const std::string bytes = testing::ReadBytes(LogPath());
    // What was in the file stays byte for byte; the writer only appends.
    EXPECT_EQ(bytes.substr(0, c.Left.size()), c.Left) << c.Case;
    EXPECT_EQ(bytes.substr(c.Left.size(), c.Joint.size()), c.Joint) << c.Case;
    EXPECT_TRUE(bytes.ends_with(" | Shell.Task =====\r\nstd::runtime_error: next\r\n\r\n")) << c.Case;
    // The first "=====" after the old content must be the one that ends the joint: 2 bytes in when
    // a line end was added (7 - 5), 0 bytes in when the old entry was whole. Anything extra in
    // between would move it.
    EXPECT_EQ(bytes.find("=====", c.Left.size()), c.Left.size() + c.Joint.size() - 5) << c.Case;
  }
}

TEST_F(CrashLogTest, FileIsRestartedOnlyWhenAboveOneMebibyte) {
  struct Case {
    std::uintmax_t size;
    bool restarted;
  };
  // Exactly 1 048 576 bytes is still within the limit; one byte more starts the file afresh.
  for (const Case c : {Case{1'048'576, false}, Case{1'048'577, true}}) {
    SCOPED_TRACE(c.size);
    // The program makes its protected folder; one made by anybody else would be set aside.
    ASSERT_EQ(shell::SystemDirectories::ProtectedData(), LogPath().parent_path());
    {
      std::ofstream out(LogPath(), std::ios::binary | std::ios::trunc);
      out << std::string(c.size, 'z');
    }
    CrashLog::Write(std::make_exception_ptr(std::runtime_error("next")), "Shell.Task");
    std::string bytes = testing::ReadBytes(LogPath());
    if (c.restarted) {
      // Searching backwards from position 0 can only match at the start, so this asks whether the
      // file begins with the mark and a header.
      EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF=====", 0), 0u);
      EXPECT_EQ(ParseCrashLog(LogPath()).Entries.size(), 1u);
    } else {
      // The run of 'z' has no line end, so the writer treats it like an entry cut short and adds
      // one first.
      EXPECT_EQ(bytes.substr(0, c.size), std::string(c.size, 'z'));
      EXPECT_EQ(bytes.substr(c.size, 7), "\r\n=====") << "on a line of its own, without a second byte-order mark";
    }
  }
}

TEST_F(CrashLogTest, FallsBackToTheTemporaryFolderWhenTheProtectedOneCannotBeMade) {
  // A file where ProgramData should be: no protected data folder can exist.
  std::ofstream(root_.path() / "ProgramData") << "in the way";
  CrashLog::Write(std::make_exception_ptr(std::runtime_error("x")), "Shell.Task");
  auto temp = SystemDirectories::Temp() / "crash-log.txt";
  ASSERT_TRUE(std::filesystem::exists(temp));
  EXPECT_EQ(ParseCrashLog(temp).Entries.size(), 1u);
}

TEST_F(CrashLogTest, UnwritableOrPlantedLogNeverStopsTheCaller) {
  VEXIL_SKIP_UNDER_WINE("Wine cannot make symbolic links");
  std::filesystem::create_directories(LogPath());  // a folder where the file should be
  EXPECT_NO_THROW(CrashLog::Write(std::make_exception_ptr(std::runtime_error("x")), "Shell.Task"));
  // The empty folder has to go, or the link below could not be created at the same path.
  std::filesystem::remove(LogPath());

  // A link planted at the log's place is not written through.
  auto target = root_.path() / "elsewhere.txt";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, LogPath());
  CrashLog::Write(std::make_exception_ptr(std::runtime_error("x")), "Shell.Task");
  EXPECT_EQ(testing::ReadBytes(target), "keep");
}

TEST_F(CrashLogTest, SecretsOfTheSessionNeverReachTheLog) {
  SessionState::SetSession("tok-4f9a1c2e8b7d", std::nullopt);
  // The two secrets are found in different ways: the token because the session holds it, "abc.def"
  // only because of the header in front of it, as it was never registered.
  CrashLog::Write(std::make_exception_ptr(std::runtime_error("send failed with tok-4f9a1c2e8b7d\nAuthorization: Bearer abc.def")),
                  "Shell.Bridge");
  std::string bytes = testing::ReadBytes(LogPath());
  EXPECT_EQ(bytes.find("tok-4f9a1c2e8b7d"), std::string::npos);
  EXPECT_EQ(bytes.find("abc.def"), std::string::npos);
  EXPECT_NE(bytes.find("send failed with [redacted]"), std::string::npos) << bytes;
  // Prose that merely names a header keeps its words.
  CrashLog::Write(std::make_exception_ptr(std::runtime_error("Authorization failed for the device")), "Shell.Bridge");
  EXPECT_NE(testing::ReadBytes(LogPath()).find("Authorization failed for the device"), std::string::npos);
}

// A replacement must not be searched again: with "redacted" as the secret, a second pass would
// turn "[redacted]" into "[[redacted]]". That secret has 8 characters, the shortest length that is
// still replaced.
TEST(RedactSecrets, EverySecretGoesOnceAndTheMarkIsNeverSearchedAgain) {
  struct Case {
    const char* secret;
    const char* text;
    const char* redacted;
  } cases[] = {
      {"bt-0123456789", "token bt-0123456789 and bt-0123456789.", "token [redacted] and [redacted]."},
      {"redacted", "a redacted b", "a [redacted] b"},  // found again inside its own mark
      {"[redacted]", "[redacted][redacted]", "[redacted][redacted]"},
      {"short", "a short text", "a short text"},  // under 8 characters: no token
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    {
      // The secret is known only while this guard lives, so the inner block decides what the
      // second call sees.
      ScopedSecret held(c.secret);
      RedactSecrets(text);
    }
    EXPECT_EQ(text, c.redacted) << c.secret;
    std::string after = c.text;
    RedactSecrets(after);  // the guard is gone: the text stays
    EXPECT_EQ(after, c.text) << c.secret;
  }
}

TEST_F(CrashLogTest, ConcurrentWritersInTwoProcessesNeverInterleave) {
  VEXIL_SKIP_UNDER_WINE("Wine does not read a folder's access list back as Windows does, so each process "
                        "sets the protected folder another one made aside");
  // Two child processes and four threads here append at the same time.
  testing::ChildProcess a("AppendMany", root_.path(), "child-a");
  testing::ChildProcess b("AppendMany", root_.path(), "child-b");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        CrashLog::Write(std::make_exception_ptr(std::runtime_error(std::string(300, char('a' + t)))), "Thread");
    });
  // The log is read only after the threads are joined and both children have ended, so no writer
  // is still at work.
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.Wait().ExitCode, 0);
  EXPECT_EQ(b.Wait().ExitCode, 0);

  auto log = ParseCrashLog(LogPath());
  EXPECT_TRUE(log.WellFormed);
  std::map<std::string, int> perContext;
  for (const auto& e : log.Entries) {
    ++perContext[e.Context];
    // The letter differs from thread to thread, so only the length is checked: 20 characters of
    // type name and separator plus 300. A text mixed with another entry would not fit.
    if (e.Context == "Thread") EXPECT_EQ(e.Text.size(), std::string("std::runtime_error: ").size() + 300);
    else EXPECT_EQ(e.Text, "std::runtime_error: " + std::string(500, 'p'));
  }
  // Four threads with 50 entries each. A context missing from the map reads as 0, so lost entries
  // fail here too.
  EXPECT_EQ(perContext["Thread"], 200);
  EXPECT_EQ(perContext["child-a"], 100);
  EXPECT_EQ(perContext["child-b"], 100);
}

// The prefix keeps this out of a normal run; the test above starts it by name in a child process.
// The child's argument becomes the context, which is how the parent tells the two children's
// entries apart.
TEST(DISABLED_Child, AppendMany) {
  for (int i = 0; i < 100; ++i)
    CrashLog::Write(std::make_exception_ptr(std::runtime_error(std::string(500, 'p'))), testing::ChildArgument());
}

}  // namespace
}  // namespace vexil::shell
