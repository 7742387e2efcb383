/*
 * Checks what happens to an exception that was handled, that escaped from pool work, or that
 * nobody caught: the payload built from it, the log entry, the report and the error box. The tests
 * for the first two run in this process and collect reports through ReportSink, which takes the
 * place of the real sender. An uncaught exception ends the process, so those tests start a
 * disabled test from the end of the file as a child and judge it by its exit code, its error
 * output and the files it leaves in the machine root.
 */
#include "core/exception_handler.h"

#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

#include "common/temp_machine_root.h"
#include "core/crash_log.h"
#include "core/native_dialog.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "shell/shell_bridge.h"
#include "json/vexil_json_context.h"
#include "core/support/child_process.h"
#include "core/support/crash_log_reader.h"
#include "util/thread_pool.h"

namespace vexil::shell {
namespace {

using testing::ParseCrashLog;

std::filesystem::path LogIn(const std::filesystem::path& root) {
  return root / "ProgramData" / "Tarvo Vexil" / "crash-log.txt";
}

// An exception nested `depth` times: level0 outermost ... level<depth> innermost.
std::exception_ptr Chain(int depth) {
  // A std::function, because the lambda has to call itself by name. The calls go down to the
  // deepest level, which throws first; each level above then wraps what it catches, so Chain(12)
  // gives level0 with 12 exceptions inside it.
  std::function<void(int)> thrower = [&](int level) {
    if (level == depth) throw std::runtime_error("level" + std::to_string(level));
    try {
      thrower(level + 1);
    } catch (...) {
      std::throw_with_nested(InvalidOperationError("level" + std::to_string(level)));
    }
  };
  try {
    thrower(0);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Hides the given exception beneath an ordinary runtime_error, to show that the whole chain is
// searched and not just its outermost part.
std::exception_ptr Wrapped(std::exception_ptr inner) {
  try {
    try {
      std::rethrow_exception(inner);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Collects what the sender hook receives.
class ReportSink {
public:
  ReportSink() {
    // The hook is called on pool threads, hence the mutex. It holds a pointer to this object, so
    // the destructor has to take it out again before the members go.
    ExceptionHandler::SetReportSender([this](const ExceptionPayload& p) {
      std::lock_guard lock(mutex_);
      reports_.push_back(p);
      return true;
    });
  }
  ~ReportSink() { ExceptionHandler::SetReportSender(nullptr); }
  std::vector<ExceptionPayload> Reports() {
    // The wait comes before the lock: a report still under way in the pool needs the same mutex,
    // and holding it here while waiting would leave both stuck.
    ThreadPool::Shared().WaitIdle();
    std::lock_guard lock(mutex_);
    return reports_;
  }

private:
  std::mutex mutex_;
  std::vector<ExceptionPayload> reports_;
};

class ExceptionHandlerTest : public ::testing::Test {
protected:
  // The handler counts its reports and stops after fifty, so without a reset the tests of one
  // process could use up each other's share.
  ExceptionHandlerTest() {
    SystemDirectories::ResetForTests();
    ExceptionHandler::ResetForTests();
  }
  ~ExceptionHandlerTest() override {
    ExceptionHandler::ResetForTests();
    SystemDirectories::ResetForTests();
    SessionState::Logout();
  }
  testing::TempMachineRoot root_;
};

TEST_F(ExceptionHandlerTest, PayloadListsAtMostTenInnerExceptionsOutermostFirst) {
  // Twelve inner exceptions go in, level1 to level12; the ten outermost are kept, so level11 and
  // level12 are dropped.
  auto payload = ExceptionHandler::BuildExceptionDetails(Chain(12), "Shell.Bridge");
  EXPECT_EQ(payload.Type, "vexil::InvalidOperationError");
  EXPECT_EQ(payload.Source, "Shell.Bridge");
  EXPECT_EQ(payload.Message, "level0");
  ASSERT_TRUE(payload.InnerExceptions);
  ASSERT_EQ(payload.InnerExceptions->size(), 10u);
  EXPECT_EQ(payload.InnerExceptions->front().Message, "level1");
  EXPECT_EQ(payload.InnerExceptions->back().Message, "level10");

  auto single = ExceptionHandler::BuildExceptionDetails(std::make_exception_ptr(std::out_of_range("idx")), "Shell.Task");
  // Inner exceptions and a stack trace that are absent are left out of the JSON altogether, not
  // written as null.
  EXPECT_EQ(json::VexilJsonContext::Default().Serialize(single),
            R"({"type":"std::out_of_range","source":"Shell.Task","message":"idx"})");
}

// Only stack traces are cut: a message of any length, outer or inner, is sent whole.
TEST_F(ExceptionHandlerTest, MessagesOfAnyLengthAreSentWhole) {
  const std::string inner(20000, 'i');
  // Both messages are longer than the 16 384 characters at which a stack trace is cut. This one
  // ends in a two-byte character, so a loss at its very end would show as well.
  const std::string outer = std::string(100000, 'o') + "\xC3\xA9";
  std::exception_ptr error;
  try {
    try {
      throw std::runtime_error(inner);
    } catch (...) {
      std::throw_with_nested(std::runtime_error(outer));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const auto payload = ExceptionHandler::BuildExceptionDetails(error, "Shell.Bridge");
  EXPECT_EQ(payload.Message, outer);
  ASSERT_TRUE(payload.InnerExceptions);
  ASSERT_EQ(payload.InnerExceptions->size(), 1u);
  EXPECT_EQ(payload.InnerExceptions->front().Message, inner);
}

// Length is counted in UTF-16 units, not bytes, and the mark comes on top of the limit: 16 385
// characters become 16 384 plus the 18 of the mark.
TEST_F(ExceptionHandlerTest, StackTracesAreCutAt16384Characters) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::string limit(16384, 's');
  const std::string e = "\xC3\xA9";              // one character in two bytes
  const std::string grin = "\xF0\x9F\x98\x80";    // two characters (a surrogate pair) in four
  std::string accents;
  for (int i = 0; i < 16384; ++i) accents += e;
  const std::string cut = "\n--- truncated ---";
  // The pair of "grin" needs two units. After 16 383 others it would end at 16 385, so it goes
  // entirely and 16 383 remain; after 16 382 it ends exactly at the limit and nothing is cut. An
  // accent needs one unit, so it still fits after 16 383.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {limit, limit},
      {limit + "t", limit + cut},
      {std::string(20000, 'u'), std::string(16384, 'u') + cut},
      {accents, accents},  // 32 768 bytes, but 16 384 characters
      {accents + e, accents + cut},
      {std::string(16383, 's') + grin, std::string(16383, 's') + cut},  // the pair is not split
      {std::string(16382, 's') + grin, std::string(16382, 's') + grin},
      {std::string(16383, 's') + e + "x", std::string(16383, 's') + e + cut},
  };
  for (const auto& c : cases) {
    // A missing trace stays missing and does not become an empty string. The message on failure is
    // the input's size, as the texts themselves are far too long to print.
    EXPECT_EQ(ExceptionHandler::Truncate(c.in), c.out) << (c.in ? c.in->size() : 0);
  }
}

TEST_F(ExceptionHandlerTest, CancellationsAnywhereInTheChainAreNeitherLoggedNorReported) {
  ReportSink sink;
  auto cancel = std::make_exception_ptr(OperationCanceledError("stop"));
  // The kit's name is in lower case here and in mixed case in the child scenario below; both have
  // to be recognised.
  auto missingKit = std::make_exception_ptr(NativeLibraryNotFoundError("Unable to load photino.native.so"));
  for (const auto& error : {cancel, Wrapped(cancel), missingKit, Wrapped(missingKit)}) {
    EXPECT_TRUE(ExceptionHandler::IsNonReportable(error));
    ExceptionHandler::ReportHandled(error, "Shell.Bridge");
  }
  // Not even an empty log may be created, so the file's absence is checked, not its entries.
  EXPECT_FALSE(std::filesystem::exists(LogIn(root_.path())));
  EXPECT_TRUE(sink.Reports().empty());
  // Only that exact kind naming the kit counts; another missing library is reported.
  EXPECT_FALSE(ExceptionHandler::IsNonReportable(std::make_exception_ptr(NativeLibraryNotFoundError("libfoo.so"))));
  // The name alone is not enough: in an exception of another type it is an ordinary failure.
  EXPECT_FALSE(ExceptionHandler::IsNonReportable(std::make_exception_ptr(std::runtime_error("Photino.Native"))));
  EXPECT_FALSE(ExceptionHandler::IsNonReportable(nullptr));
}

TEST_F(ExceptionHandlerTest, HandledExceptionsAreLoggedAndTheFirstFiftyReported) {
  ReportSink sink;
  // Counting from 1 to 51 puts exactly one error past the limit. The limit applies to reports
  // only; the log gets all 51.
  for (int i = 1; i <= 51; ++i)
    ExceptionHandler::ReportHandled(std::make_exception_ptr(std::runtime_error("n" + std::to_string(i))), "Shell.Bridge");
  auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 50u);
  EXPECT_EQ(reports.front().Source, "Shell.Bridge");
  // Reports pass through the pool, so the test looks for the missing one by its message and does
  // not rely on their order.
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.Message == "n51"; }), 0);
  auto log = ParseCrashLog(LogIn(root_.path()));
  ASSERT_EQ(log.Entries.size(), 51u);
  EXPECT_EQ(log.Entries.back().Text, "std::runtime_error: n51");
}

TEST_F(ExceptionHandlerTest, UnobservedBackgroundFailureIsWrappedAndReportedAsTask) {
  ReportSink sink;
  // Observed wraps the work itself, so its failures are caught even though the handler is not
  // installed yet. The cancellation in the next line must leave no trace, which is why two reports
  // are expected from three tasks.
  ThreadPool::Shared().Submit(ExceptionHandler::Observed([] { throw std::length_error("too long"); }));
  ThreadPool::Shared().Submit(ExceptionHandler::Observed([] { throw OperationCanceledError("quiet"); }));
  // Once the handler is installed, plain pool work that lets a failure escape is caught too.
  ExceptionHandler::Initialize();
  ThreadPool::Shared().Submit([] { throw std::length_error("escaped"); });
  // The escaping task has to finish before the handler is taken out in the next line, or its
  // failure could find nobody to catch it.
  ThreadPool::Shared().WaitIdle();
  ThreadPool::SetUnobservedHandler(nullptr);
  auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 2u);
  // The two failures may arrive in either order, so their messages are compared as a set.
  std::set<std::string> inner;
  for (const auto& r : reports) {
    EXPECT_EQ(r.Type, "vexil::shell::UnobservedTaskError");
    EXPECT_EQ(r.Source, "Shell.Task");
    ASSERT_TRUE(r.InnerExceptions);
    EXPECT_EQ(r.InnerExceptions->at(0).Type, "std::length_error");
    inner.insert(r.InnerExceptions->at(0).Message);
  }
  EXPECT_EQ(inner, (std::set<std::string>{"too long", "escaped"}));
  EXPECT_EQ(ParseCrashLog(LogIn(root_.path())).Entries.at(0).Context, "Shell.Task");
}

TEST_F(ExceptionHandlerTest, ReportsCarryNoSessionSecrets) {
  ReportSink sink;
  // The session must hold the token before the report is built, since that is how the bare mention
  // of it is recognised.
  SessionState::SetSession("tok-91c0ffee5a", std::nullopt);
  ExceptionHandler::ReportHandled(std::make_exception_ptr(std::runtime_error("reply for tok-91c0ffee5a: X-Session-Token: tok-91c0ffee5a")),
                                  "Shell.Bridge");
  auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Message, "reply for [redacted]: X-Session-Token: [redacted]");
}

TEST_F(ExceptionHandlerTest, BridgeHandlerFailuresAreLoggedAndReportedAsBridge) {
  ReportSink sink;
  // The first callback takes the bridge's outgoing messages, which are dropped here; the second is
  // where it passes a handler's exception. Neither exception may leave OnWebMessageReceived, or
  // the test itself would fail.
  ShellBridge bridge({[](const std::string&) {}, &ExceptionHandler::ReportHandled});
  bridge.Register("getSession", [](const Payload&) -> HandlerResult { throw std::domain_error("no session"); });
  bridge.Register("getTweaks", [](const Payload&) -> HandlerResult { throw OperationCanceledError("closed"); });
  bridge.OnWebMessageReceived(R"({"type":"getSession","requestId":"r1"})");
  bridge.OnWebMessageReceived(R"({"type":"getTweaks","requestId":"r2"})");
  auto reports = sink.Reports();
  // Both handlers threw, but the cancellation is filtered out by ReportHandled, so one report and
  // one log entry remain.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Type, "std::domain_error");
  EXPECT_EQ(reports[0].Source, "Shell.Bridge");
  auto log = ParseCrashLog(LogIn(root_.path()));
  ASSERT_EQ(log.Entries.size(), 1u);
  EXPECT_EQ(log.Entries[0].Context, "Shell.Bridge");
  EXPECT_EQ(log.Entries[0].Text, "std::domain_error: no session");
}

// --- the fatal path, each in its own process ---

struct FatalCase {
  const char* scenario;
  bool box;       // the error box (on stderr without a display)
  bool reported;  // the sender hook received the payload
  // The start the entry's text must have; what comes after it, such as the stack frames, is not
  // compared.
  const char* logged;
  bool sentLine = false;  // the box says a report was sent
};

// Needs no resets, unlike the fixture above: the code under test runs in a child that starts with
// fresh state.
class FatalPathTest : public ::testing::TestWithParam<FatalCase> {
protected:
  testing::TempMachineRoot root_;
};

TEST_P(FatalPathTest, EndsWithExitCodeOneAfterOneLogEntry) {
  const auto& c = GetParam();
  auto result = testing::RunChild(c.scenario, root_.path());
  EXPECT_EQ(result.ExitCode, 1) << result.Stderr;
  auto log = ParseCrashLog(LogIn(root_.path()));
  ASSERT_EQ(log.Entries.size(), 1u) << result.Stderr;
  EXPECT_EQ(log.Entries[0].Context, "Shell.AppDomain");
  EXPECT_EQ(log.Entries[0].Text.rfind(c.logged, 0), 0u) << log.Entries[0].Text;
  const std::string box = std::string("Tarvo Vexil: An error has occurred, please try again later.\n\nError Type: "
                                      "ArgumentError") +
                          (c.sentLine ? "\n\nAn error report has been sent to Tarvo.\n" : "\n");
  auto boxAt = result.Stderr.find(box);
  EXPECT_EQ(boxAt != std::string::npos, c.box) << result.Stderr;
  // Looks for a second copy just past the first. This matters for TwoThreadsAtOnce, where both
  // threads fail but only one may speak.
  if (c.box) { EXPECT_EQ(result.Stderr.find(box, boxAt + 1), std::string::npos) << "one box only"; }
  auto report = root_.path() / "report.json";
  EXPECT_EQ(std::filesystem::exists(report), c.reported);
  if (c.reported) {
    // Reading the file back as a payload also shows that the child's JSON is complete and can be
    // parsed.
    auto payload = json::VexilJsonContext::Default().Deserialize<ExceptionPayload>(testing::ReadBytes(report));
    EXPECT_EQ(payload.Type, "vexil::ArgumentError");
    EXPECT_EQ(payload.Source, "Shell.AppDomain");
    EXPECT_EQ(payload.Message, "boom");
    ASSERT_TRUE(payload.StackTrace);
    EXPECT_NE(payload.StackTrace->find("   at "), std::string::npos);
  }
}

// In HangingReport the sender never returns and writes no file, yet the child must still show its
// box and exit, so the handler may not wait for the sender without end. WindowKitMissing has no
// box here because its message is a different one, which FatalPathBox checks.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, FatalPathTest,
    ::testing::Values(FatalCase{"ThrowFromThread", true, true, "vexil::ArgumentError: boom\r\n   at ", true},
                      FatalCase{"TwoThreadsAtOnce", true, true, "vexil::ArgumentError: boom", true},
                      FatalCase{"HangingReport", true, false, "vexil::ArgumentError: boom"},
                      FatalCase{"Cancelled", false, false, "vexil::OperationCanceledError: stop"},
                      FatalCase{"WindowKitMissing", false, false, "vexil::shell::NativeLibraryNotFoundError"}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST(FatalPathLog, FolderFailureThatNobodyCatchesIsLoggedInTheTemporaryFolder) {
  // The failure escapes while the folder's lock is held; the crash log asks for the same
  // folder on the same thread and must fall back rather than wait for itself.
  testing::TempMachineRoot root;
  std::ofstream(root.path() / "ProgramData") << "in the way";
  auto result = testing::RunChild("FolderFailureEscapes", root.path());
  EXPECT_EQ(result.ExitCode, 1) << result.Stderr;
  auto temp = root.path() / "Users";
  std::vector<std::filesystem::path> logs;
  std::error_code ec;
  // The error code makes a missing folder end the loop instead of throwing, so the count below
  // reports the failure.
  for (auto it = std::filesystem::recursive_directory_iterator(temp, ec); !ec && it != decltype(it){}; it.increment(ec))
    if (it->path().filename() == "crash-log.txt") logs.push_back(it->path());
  // The exact temporary folder is not assumed, only that there is one log somewhere below Users.
  ASSERT_EQ(logs.size(), 1u);
  auto log = ParseCrashLog(logs[0]);
  ASSERT_EQ(log.Entries.size(), 1u);
  EXPECT_EQ(log.Entries[0].Context, "Shell.AppDomain");
  EXPECT_EQ(log.Entries[0].Text.rfind("std::system_error: Cannot find the common application data folder", 0), 0u)
      << log.Entries[0].Text;
}

TEST(FatalPathBox, MissingWindowKitExplainsItselfWithTheSiteAndSendsNothing) {
  testing::TempMachineRoot root;
  auto result = testing::RunChild("WindowKitMissing", root.path());
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Stderr.find("Tarvo Vexil: Tarvo Vexil couldn't start because a required component failed to load "
                               "(Photino.Native).\n\nThis usually means the installation is incomplete or is running "
                               "in an unsupported environment. Reinstalling from https://tarvovexil.invalid normally "
                               "fixes it.\n\nIf you're on a normal PC and reinstalling doesn't help, please send a "
                               "screenshot of this message to support.\n"),
            std::string::npos)
      << result.Stderr;
}

// Child scenarios: the sender writes the payload it gets into the machine root.
void InstallFileSender(bool hang = false) {
  // The flag is captured by value because the hook lives on after this function has returned.
  ExceptionHandler::SetReportSender([hang](const ExceptionPayload& payload) {
    if (hang) {
      std::mutex m;
      std::condition_variable never;
      std::unique_lock lock(m);
      // The condition is never true, so a spurious wake-up only leads back to waiting.
      never.wait(lock, [] { return false; });
    }
    auto root = std::filesystem::path(std::getenv("VEXIL_MACHINE_ROOT"));
    // The stream is a temporary, closed at the end of this statement and so before the rename. The
    // rename makes report.json appear whole, so a process that ends halfway leaves no partial
    // report under that name.
    std::ofstream(root / "report.json.tmp") << json::VexilJsonContext::Default().Serialize(payload);
    std::filesystem::rename(root / "report.json.tmp", root / "report.json");
    return true;
  });
}

// Keeps a scenario from returning. A child whose test body came to its end would exit as a passed
// test with code 0, while the parent expects 1 from the fatal path.
[[noreturn]] void ParkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(DISABLED_Child, ThrowFromThread) {
  ExceptionHandler::Initialize();
  InstallFileSender();
  // An exception that leaves a thread's function calls std::terminate, which is the path under
  // test. A throw in the test body would be caught by GoogleTest instead.
  std::thread([] { throw ArgumentError("boom"); }).join();
  ParkForever();
}

TEST(DISABLED_Child, TwoThreadsAtOnce) {
  ExceptionHandler::Initialize();
  InstallFileSender();
  // Releases both threads together, so that the second failure is likely to come while the first
  // is still being dealt with.
  std::barrier start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    throw ArgumentError("boom");
  });
  std::thread b([&] {
    start.arrive_and_wait();
    throw ArgumentError("boom");
  });
  a.join();
  b.join();
  ParkForever();
}

TEST(DISABLED_Child, HangingReport) {
  ExceptionHandler::Initialize();
  InstallFileSender(true);
  std::thread([] { throw ArgumentError("boom"); }).join();
  ParkForever();
}

TEST(DISABLED_Child, Cancelled) {
  ExceptionHandler::Initialize();
  InstallFileSender();
  // A cancellation nobody catches still ends the process and is logged; the parent expects only
  // the box and the report to be missing.
  std::thread([] { throw OperationCanceledError("stop"); }).join();
  ParkForever();
}

TEST(DISABLED_Child, FolderFailureEscapes) {
  ExceptionHandler::Initialize();
  // The parent has put a file where ProgramData should be, so this call throws. No sender is
  // installed, as the parent looks only at the exit code and the log.
  std::thread([] { (void)SystemDirectories::WebView2Data(); }).join();
  ParkForever();
}

TEST(DISABLED_Child, WindowKitMissing) {
  ExceptionHandler::Initialize();
  InstallFileSender();
  std::thread([] { throw NativeLibraryNotFoundError("Unable to load shared library 'Photino.Native'"); }).join();
  ParkForever();
}

}  // namespace
}  // namespace vexil::shell
