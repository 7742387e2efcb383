/*
 * Drives Program::Run from start to end and compares the order of its steps with an expected list.
 * The fixture wraps the default StartupSteps so that each logs its name, and puts in analytics and
 * an agent that log to the same Recorder, which gives one sequence for all of them. Most wrapped
 * steps still do their real work, against the machine that StartupWorld simulates, so a gate's
 * answer decides which steps follow. Separate tests cover the agent flag, the background refresh
 * and the update hooks.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "features/gpu/gpu_presence_service.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "platform/update_kit.h"
#include "platform/webview_runtime.h"
#include "shell/program.h"
#include "common/signing.h"
#include "support/startup_world.h"
#include "util/thread_pool.h"

namespace vexil::testing {
namespace {

namespace reg = platform::registry;
using shell::Program;
using shell::StartupSteps;
using Args = std::vector<std::string>;

// An ordered log that several threads may add to; the mutex guards each access to the list.
class Recorder {
public:
  void Add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy made under the lock, so a caller can compare it while other threads go on
  // adding.
  Args Steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

private:
  mutable std::mutex mutex_;
  Args steps_;
};

// Keeps a reference to the recorder, so it must not be called after the fixture's log is gone;
// TearDown takes it out of Program before that.
class RecordingAnalytics : public shell::StartupAnalytics {
public:
  explicit RecordingAnalytics(Recorder& r) : r_(r) {}
  void Start() override { r_.Add("analytics.start"); }
  void Track(const std::string& name) override { r_.Add("track " + name); }
  void Shutdown() override { r_.Add("analytics.shutdown"); }

private:
  Recorder& r_;
};

class RecordingAgent : public shell::StartupAgent {
public:
  RecordingAgent(Recorder& r, bool fail) : r_(r), fail_(fail) {}
  std::future<void> RunAsync() override {
    r_.Add("agent");
    // The outcome is set before the future is handed out, so nobody waits. A failure is stored in
    // the future and is thrown only when the caller fetches the result, not by RunAsync itself.
    std::promise<void> done;
    if (fail_) done.set_exception(std::make_exception_ptr(std::runtime_error("poll failed")));
    else done.set_value();
    return done.get_future();
  }

private:
  Recorder& r_;
  bool fail_;
};

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    Program::SetAnalytics(std::make_shared<RecordingAnalytics>(log_));
    Program::SetNotificationAgent(std::make_shared<RecordingAgent>(log_, false));
    // Installer links lead nowhere: a gate that tries to download fails at once.
    ::setenv("VEXIL_WEBVIEW_LINK_HOST", "https://127.0.0.1:1", 1);
  }
  void TearDown() override {
    // Program keeps these objects beyond a single test, and both refer to log_, which is destroyed
    // with the fixture.
    Program::SetAnalytics(nullptr);
    Program::SetNotificationAgent(nullptr);
  }

  // The program's own steps, each recorded; the window and the exception handlers (which
  // would take over this test process) are recorded only.
  StartupSteps Steps() {
    auto steps = StartupSteps::Default();
    // Takes a copy of the real step, so assigning the wrapper over the same member does not make
    // it call itself. The name is logged before the call, so a step that fails or refuses still
    // shows up, and the real return value is passed on for Run to act on.
    auto wrap = [this](const char* name, auto real) {
      return [this, name, real](auto&&... a) {
        log_.Add(name);
        return real(std::forward<decltype(a)>(a)...);
      };
    };
    steps.RunUpdateKit = wrap("update-kit", steps.RunUpdateKit);
    steps.InitializeExceptionHandler = [this] { log_.Add("exception-handler"); };
    steps.EnsureElevation = wrap("elevation-gate", steps.EnsureElevation);
    steps.EnsureStateFolder = wrap("state-folder", steps.EnsureStateFolder);
    steps.ConnectServices = wrap("services", steps.ConnectServices);
    steps.StartBackgroundRefresh = wrap("background-refresh", steps.StartBackgroundRefresh);
    steps.FinishBackgroundRefresh = wrap("background-refresh-wait", steps.FinishBackgroundRefresh);
    steps.EnsureWebViewRuntime = wrap("webview-gate", steps.EnsureWebViewRuntime);
    steps.RunWindow = [this] {
      log_.Add("window");
      return 0;
    };
    return steps;
  }

  StartupWorld world_;
  Recorder log_;
};

TEST(ProgramArgs, NotifyAgentFlagMatchesExactlyAnywhere) {
  struct Case {
    Args args;
    bool agent;
  } cases[] = {
      {{"--notify-agent"}, true},
      {{"a", "b", "--notify-agent"}, true},
      {{"--elevated-relaunch", "--notify-agent", "x"}, true},
      {{}, false},
      {{"--Notify-Agent"}, false},
      {{"--NOTIFY-AGENT"}, false},
      {{"--notify-agent=1"}, false},
      {{"--notify-agent "}, false},
      {{"-notify-agent"}, false},
      {{"x--notify-agent"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make a trailing blank visible in a failure message, as in [--notify-agent ].
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(Program::IsNotifyAgent(c.args), c.agent) << shown;
  }
}

TEST_F(ProgramTest, WindowedRunFollowsTheStartUpOrder) {
  EXPECT_EQ(Program::Run({"tarvovx:update"}, Steps()), 0);
  // The close event and the analytics shutdown come before the wait for the background work, not
  // after it.
  EXPECT_EQ(log_.Steps(), (Args{"update-kit", "exception-handler", "elevation-gate", "state-folder", "services",
                                "analytics.start", "track app_opened", "background-refresh", "webview-gate", "window",
                                "track app_closed", "analytics.shutdown", "background-refresh-wait"}));
  EXPECT_TRUE(world_.Boxes().empty());
  // The background step ran on the pool, and start-up waited for it before returning.
  EXPECT_TRUE(reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx", reg::KeyAccess::Read).ok());
}

TEST_F(ProgramTest, AgentRunRunsNeitherGateAndTracksNothing) {
  world_.SetElevated(false);  // a gate would show a box or relaunch
  EXPECT_EQ(Program::Run({"x", "--notify-agent"}, Steps()), 0);
  // No background-refresh-wait appears, because this path never starts the refresh.
  EXPECT_EQ(log_.Steps(), (Args{"update-kit", "exception-handler", "state-folder", "agent"}));
  EXPECT_TRUE(world_.Boxes().empty());
  EXPECT_FALSE(world_.ElevatedCopyStart(false));
  EXPECT_TRUE(world_.SchtasksCalls().empty());
}

TEST_F(ProgramTest, AgentFailureIsRaisedOnTheMainThread) {
  Program::SetNotificationAgent(std::make_shared<RecordingAgent>(log_, true));
  // The agent's error sits in its future, so it can only surface here if Run fetches the result
  // instead of dropping it.
  EXPECT_THROW((void)Program::Run({"--notify-agent"}, Steps()), std::runtime_error);
}

TEST_F(ProgramTest, RelaunchingRunTracksNothingAndTheCopyGetsTheArguments) {
  world_.SetElevated(false);
  EXPECT_EQ(Program::Run({"A", "B"}, Steps()), 0);
  EXPECT_EQ(log_.Steps(), (Args{"update-kit", "exception-handler", "elevation-gate"}));
  // If no copy was started, value_or gives an empty list and the comparison fails with a readable
  // difference.
  EXPECT_EQ(world_.ElevatedCopyStart().value_or(Args{}),
            (Args{"--elevated-relaunch", "A", "B", "elevation=elevated"}));
  EXPECT_TRUE(world_.Boxes().empty());
}

TEST_F(ProgramTest, FailedWebViewGateTracksOpenedButNeverClosed) {
  ASSERT_TRUE(platform::SetMachineWebViewRuntime(false));
  world_.AnswerBoxes({platform::MessageBoxResult::No});
  EXPECT_EQ(Program::Run({}, Steps()), 0);
  // Neither the window nor app_closed nor the analytics shutdown is reached, yet the refresh that
  // was already started is still waited for.
  EXPECT_EQ(log_.Steps(), (Args{"update-kit", "exception-handler", "elevation-gate", "state-folder", "services",
                                "analytics.start", "track app_opened", "background-refresh", "webview-gate",
                                "background-refresh-wait"}));
  EXPECT_EQ(world_.Boxes().size(), 2u);  // the prompt and the final box
}

// A state folder that cannot be made safe (here: one every account may write) is met only
// after the hook, the handlers and the gate: a start without elevation relaunches without a
// word about it, and a run that would use it stops with the state-folder box, having touched
// nothing of the machine (no display adapters seeded, nothing tracked, no agent pass).
TEST_F(ProgramTest, TheStateFolderIsMetOnlyAfterTheHookTheHandlersAndTheGate) {
  struct Case {
    const char* name;
    Args args;
    bool elevated;
    int code;
    Args steps;
    bool box;
  };
  const Case cases[] = {
      {"a start without elevation", {"A"}, false, 0, {"update-kit", "exception-handler", "elevation-gate"}, false},
      {"an elevated start", {}, true, 1, {"update-kit", "exception-handler", "elevation-gate", "state-folder"}, true},
      {"an agent run", {"--notify-agent"}, false, 1, {"update-kit", "exception-handler", "state-folder"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One recorder serves all rows, so the steps of the row before must go first.
    log_.Clear();
    std::filesystem::permissions(world_.Root(), std::filesystem::perms::all);
    // The token is read from the environment here: the machine root cannot be.
    ::setenv("VEXIL_TOKEN_ELEVATION", c.elevated ? "elevated" : "limited", 1);
    // Boxes pile up over the rows; only those from this index on belong to the current run.
    const auto boxesBefore = world_.Boxes().size();
    const int code = Program::Run(c.args, Steps());
    ::unsetenv("VEXIL_TOKEN_ELEVATION");
    // replace sets exactly owner-only access, 0700, before the checks and the next row.
    std::filesystem::permissions(world_.Root(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(log_.Steps(), c.steps);
    // (The gate's own box may show here, where the shell's elevation prompt is read from the
    // machine root too.)
    std::size_t stateBoxes = 0;
    const auto boxes = world_.Boxes();
    for (auto i = boxesBefore; i < boxes.size(); ++i) {
      // rfind with position 0 can only match at the very start, so this tests for a prefix.
      if (boxes[i].Text.rfind(std::string(Program::kUnsafeStateText) + "\n\n", 0) == 0) ++stateBoxes;
    }
    EXPECT_EQ(stateBoxes, c.box ? 1u : 0u);
    EXPECT_FALSE(reg::OpenKey(reg::Hive::LocalMachine, features::GpuPresenceService::kDisplayClassKey,
                              reg::KeyAccess::Read)
                     .ok());
  }
}

TEST_F(ProgramTest, BackgroundRefreshRecreatesAnExistingTaskAndAlwaysRegistersTheProtocol) {
  Program::BackgroundRefresh();
  // With no task present the refresh only asks for it and creates nothing.
  EXPECT_EQ(world_.SchtasksCalls(), Args{"/Query|/TN|TarvoVexilNotifications"});
  EXPECT_TRUE(reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx", reg::KeyAccess::Read).ok());

  WriteFileText(world_.SchtasksDir() / "tasks" / "TarvoVexilNotifications", "old command\n");
  Program::BackgroundRefresh();
  const auto calls = world_.SchtasksCalls();
  // The list keeps the query of the first refresh, so one old call plus a query and a create make
  // three.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "/Query|/TN|TarvoVexilNotifications");
  EXPECT_TRUE(calls[2].starts_with("/Create|/TN|TarvoVexilNotifications|")) << calls[2];
}

TEST(UpdateKitHook, OnlyAHookArgumentInFirstPlaceIsHandled) {
  TempMachineRoot root;
  const auto app = platform::update_kit::UpdateKitApp::Build();
  EXPECT_FALSE(app.HandleHook({}));
  EXPECT_FALSE(app.HandleHook({"--notify-agent"}));
  EXPECT_FALSE(app.HandleHook({"A", "--updatekit-install"}));
  EXPECT_FALSE(app.HandleHook({"--UPDATEKIT-INSTALL"}));
  for (auto hook : platform::update_kit::kHooks) EXPECT_EQ(app.HandleHook({std::string(hook), "1.2.3"}), 0) << hook;
  // Four lines in all, from the accepted hooks; the refused calls above must not have logged.
  EXPECT_EQ(ReadLines(root.path() / "update-kit" / "hooks.log").size(), 4u);
  app.Run({"--notify-agent"});  // an ordinary start returns
}

}  // namespace
}  // namespace vexil::testing
