/*
 * Runs the real window host against a recording window kit, so start, reveal, page requests and
 * failures can be checked without a display. The host runs on one thread, which becomes the UI
 * thread once it enters WaitForClose; the test thread queues page messages and window events there
 * and reads back the recorded calls and sent messages. Start must have returned before a test uses
 * the kit, because it waits for the creation step to finish. The failure tests run the host on the
 * test thread instead and compare the exit code, error output and boxes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_machine_root.h"
#include "core/exception_handler.h"
#include "core/native_dialog.h"
#include "core/system_directories.h"
#include "shell/shell_window.h"
#include "shell/window_ready.h"
#include "util/thread_pool.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vexil::platform::KitWindow;
using vexil::platform::KitWindowOptions;
using vexil::platform::WindowEdge;
using vexil::platform::WindowRect;

// A window kit without a display: it runs queued work on its own UI thread (the thread of
// WaitForClose) and records every window call.
class FakeKit final : public KitWindow {
public:
  FakeKit(KitWindowOptions options, Events events) : Options(std::move(options)), events_(std::move(events)) {}

  // Test side.
  KitWindowOptions Options;
  // Stands for a window that was created; a test sets 0 to play one that was not.
  vexil::platform::WindowHandle NativeHandle = 0x1234;
  std::function<void()> BeforeCreated;  // runs on the UI thread before the creation step

  // Work posted before the loop starts stays in the queue and runs right after the creation step.
  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_all();
  }
  // Runs `fn` on the UI thread and waits for it.
  template <class F>
  auto OnUi(F fn) {
    // The task lives in this stack frame and is queued by reference; waiting for the result keeps
    // the frame alive until it has run. Called on the UI thread this would wait for itself for
    // ever, and so would a call made after the loop has ended.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }
  // Returns after the page handler has returned, so a reply sent from inside the handler is
  // already in the record.
  void Page(const std::string& text) {
    OnUi([&] {
      events_.WebMessageReceived(text);
      return 0;
    });
  }
  // Raises the event on the calling thread, for code that already is on the UI thread and has no
  // running loop to queue to, such as BeforeCreated.
  void RaiseNow(std::function<void()> Events::*event) { (events_.*event)(); }
  void FailDocument(const std::string& reason) { events_.DocumentLoadFailed(reason); }
  void Raise(std::function<void()> Events::*event) {
    OnUi([&] {
      (events_.*event)();
      return 0;
    });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until a recorded call satisfies the test.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) {
    // The predicate runs with the mutex held and must look just at the list it is given; calling
    // Calls() from it would deadlock.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(calls_); });
  }
  // SetMaximized records the request but leaves this alone, so a test sets the state it wants the
  // host to see.
  bool Maximised = false;

  // KitWindow
  void LoadRawString(std::string html) override { Record("load " + std::to_string(html.size())); }
  void WaitForClose() override {
    // From here on this thread counts as the UI thread. Before that the default id matches no
    // running thread, so OnUiThread is false everywhere.
    ui_ = std::this_thread::get_id();
    if (BeforeCreated) BeforeCreated();
    // Set before the creation event, so the host may send messages from its creation step, but
    // after BeforeCreated, where sending still throws.
    open_ = true;
    events_.WindowCreated();
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
        // An empty queue here means the window is closing. Work that was queued before the close
        // still runs first, so a waiting OnUi call gets its result.
        if (queue_.empty()) break;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, because the work itself records calls, posts more work or closes
      // the window, and each of those takes the mutex.
      work();
    }
    open_ = false;
  }
  vexil::platform::WindowHandle Handle() const noexcept override { return NativeHandle; }
  bool Maximized() const noexcept override { return Maximised; }
  bool OnUiThread() const noexcept override { return std::this_thread::get_id() == ui_; }
  void SetMinimized(bool v) override { Record(std::string("minimise ") + (v ? "on" : "off")); }
  void SetMaximized(bool v) override { Record(std::string("maximise ") + (v ? "on" : "off")); }
  void Close() override {
    // Recorded before the lock below is taken: Record locks the same mutex, which is not
    // recursive.
    Record("close");
    std::lock_guard lock(mutex_);
    closing_ = true;
    cv_.notify_all();
  }
  void Invoke(std::function<void()> action) override {
    // On the UI thread the action runs at once, ahead of queued work; from elsewhere it is queued
    // and not waited for.
    if (OnUiThread()) {
      action();
    } else {
      Post(std::move(action));
    }
  }
  void SendWebMessage(const std::string& text) override {
    if (!open_) throw std::runtime_error("no window");
    std::lock_guard lock(mutex_);
    sent_.push_back(text);
  }
  void RunScript(const std::string& script) override { Record("script " + script); }
  void Reveal(std::int32_t x, std::int32_t y, std::function<void(bool)> shown) override {
    Record("reveal " + std::to_string(x) + "," + std::to_string(y));
    // Reports success at once on the same thread, so what follows a reveal needs no painted page.
    shown(true);
  }
  void Move(std::int32_t x, std::int32_t y) override { Record("move " + std::to_string(x) + "," + std::to_string(y)); }
  void SetBounds(const WindowRect& b, bool move) override {
    Record("bounds " + std::to_string(b.X) + "," + std::to_string(b.Y) + " " + std::to_string(b.Width) + "x" +
           std::to_string(b.Height) + (move ? " move" : " keep"));
  }
  std::optional<WindowRect> GetRect() const override { return std::nullopt; }
  void SetMinimumSize(std::int32_t w, std::int32_t h) override {
    Record("minimum " + std::to_string(w) + "x" + std::to_string(h));
  }
  void StartDrag() override { Record("drag"); }
  void StartEdgeResize(WindowEdge edge) override { Record("edge " + std::to_string(static_cast<int>(edge))); }
  vexil::platform::MonitorHandle NearestMonitor() const noexcept override { return 0; }

private:
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  Events events_;
  std::thread::id ui_;
  std::atomic<bool> open_{false};
  // Guards the queue, the closing flag and both records. The condition variable serves the loop as
  // well as waiting tests, hence notify_all throughout. The open flag is atomic because it is read
  // outside the lock.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::string> calls_;
  std::vector<std::string> sent_;
};

std::size_t Count(const std::vector<std::string>& calls, std::string_view call) {
  // Whole strings are compared: "minimum 800x600" does not count for "minimum".
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Runs the window host on a thread of its own over the fake kit. Without a display the
// monitor queries fail, so the window is fitted to the default 1920 x 1080 work area:
// 1425 x 950 at (247, 65).
class ShellWindowTest : public ::testing::Test {
protected:
  void Start(std::function<void(FakeKit&)> prepare = {}) {
    // Both hold state for the whole process, which an earlier test would otherwise leave behind.
    vexil::shell::WindowReady::ResetForTests();
    vexil::shell::SystemDirectories::ResetForTests();
    std::promise<FakeKit*> made;
    auto madeFuture = made.get_future();
    vexil::shell::shell_window::WindowKitEntry kit;
    kit.Initialize = [](std::string&) { return true; };
    // The promise is captured by reference, which holds because Start does not return before it is
    // fulfilled. The prepare step is copied, since the entry goes to the run's thread, and is
    // called before the pointer is handed out, so its hooks are in place before the loop starts.
    kit.Create = [&made, prepare](const KitWindowOptions& options, KitWindow::Events events, std::string&) {
      auto fake = std::make_unique<FakeKit>(options, std::move(events));
      if (prepare) prepare(*fake);
      made.set_value(fake.get());
      return fake;
    };
    run_ = std::async(std::launch::async, [kit] { return vexil::shell::shell_window::RunWindowWith(kit); });
    // A borrowed pointer: the host owns the kit, and the fixture merely talks to it while the run
    // lasts.
    kit_ = madeFuture.get();
    ASSERT_TRUE(kit_->WaitFor([](auto& c) { return Count(c, "minimum 800x600") > 0; }, 2min)) << "never created";
    kit_->OnUi([] { return 0; });  // the creation step has finished once the loop runs
  }
  void TearDown() override {
    // A test that has taken the exit code with get() leaves the future invalid, and then there is
    // no run left to close.
    if (run_.valid()) {
      if (kit_) kit_->Post([k = kit_] { k->Close(); });
      run_.wait();
    }
    vexil::shell::WindowReady::ResetForTests();
  }
  json Reply(const std::string& type, const std::string& payload = "") {
    const auto before = kit_->Sent().size();
    // The payload is pasted in as raw JSON: "startEdgeResize" with {"ht":13} becomes
    // {"type":"startEdgeResize","requestId":"r","payload":{"ht":13}}.
    std::string text = R"({"type":")" + type + R"(","requestId":"r")";
    if (!payload.empty()) text += R"(,"payload":)" + payload;
    kit_->Page(text + "}");
    const auto sent = kit_->Sent();
    // Exactly one message per request: a missing answer fails here, and so does a state push that
    // slips in beside it.
    EXPECT_EQ(sent.size(), before + 1) << type;
    // The check above does not stop the test, so a null value is returned rather than some other
    // message parsed as the reply.
    if (sent.size() != before + 1) return {};
    // The outer payload is the reply's envelope; the inner one is what the handler answered.
    return json::parse(sent.back())["payload"]["payload"];
  }
  // Every slide has ended and its steps have run: a slide runs on the pool and hands each
  // step to the UI thread, whose queue runs in order.
  void SlidesEnded() {
    vexil::ThreadPool::Shared().WaitIdle();
    kit_->OnUi([] { return 0; });
  }

  // Declared first and so destroyed last: the machine root outlives the future, whose destructor
  // waits for the run.
  vexil::testing::TempMachineRoot root_;
  FakeKit* kit_ = nullptr;
  std::future<int> run_;
};

TEST_F(ShellWindowTest, CreatesTheWindowOffScreenAndHiddenAtTheFittedSize) {
  Start();
  EXPECT_EQ(kit_->Options.Title, "Tarvo Vexil");
  EXPECT_EQ(kit_->Options.Width, 1425);
  EXPECT_EQ(kit_->Options.Height, 950);
  // Far outside the work area, so the window cannot be seen before the reveal moves it into place.
  EXPECT_EQ(kit_->Options.Left, -32000);
  EXPECT_EQ(kit_->Options.Top, -32000);
  EXPECT_TRUE(kit_->Options.Chromeless);
  EXPECT_TRUE(kit_->Options.Resizable);
  EXPECT_TRUE(kit_->Options.ToolWindow);
  EXPECT_EQ(kit_->Options.RevealPaintLimitMs, 5000);
  EXPECT_FALSE(kit_->Options.ContextMenuEnabled);
  EXPECT_FALSE(kit_->Options.DevTools);
  EXPECT_EQ(kit_->Options.TemporaryFilesPath, vexil::shell::SystemDirectories::WebView2Data());
  EXPECT_TRUE(kit_->Options.TemporaryFilesPath.string().starts_with(root_.path().string()));
  const auto calls = kit_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.front().starts_with("load ")) << "the document is given before the window exists";
  EXPECT_EQ(Count(calls, "reveal 247,93"), 0u) << "not revealed by itself";
  EXPECT_TRUE(vexil::shell::WindowReady::Get());
}

TEST_F(ShellWindowTest, RevealsOnceAndSlidesUpToTheTarget) {
  Start();
  // Twice from the page: both answered, one reveal and one slide.
  EXPECT_EQ(Reply("revealWindow"), json({{"ok", true}}));
  EXPECT_EQ(Reply("revealWindow"), json({{"ok", true}}));
  // The last step of the slide is the fitted position itself; the start, 93, is 65 + 28.
  ASSERT_TRUE(kit_->WaitFor([](auto& c) { return !c.empty() && c.back() == "move 247,65"; }, 2min));
  SlidesEnded();
  const auto calls = kit_->Calls();
  EXPECT_EQ(Count(calls, "reveal 247,93"), 1u) << "first shown 28 px below the target";
  const auto first = std::find(calls.begin(), calls.end(), "reveal 247,93");
  ASSERT_NE(first + 1, calls.end());
  EXPECT_EQ(calls.back(), "move 247,65");
  // A second slide would interleave its steps with the first and go down again.
  int lastY = 93;
  for (auto it = first + 1; it != calls.end(); ++it) {
    if (!it->starts_with("move 247,")) continue;
    // "move 247," is nine characters long, so "move 247,90" gives 90.
    const int y = std::stoi(it->substr(9));
    EXPECT_LE(y, lastY) << "the slide only goes up";
    lastY = y;
  }
}

TEST_F(ShellWindowTest, RevealsByItselfWhenThePageNeverAsks) {
  Start();
  // No request has been sent, so this reveal comes from the host's own safety delay.
  EXPECT_TRUE(kit_->WaitFor([](auto& c) { return Count(c, "reveal 247,93") == 1; }, 2min));
  EXPECT_TRUE(kit_->WaitFor([](auto& c) { return !c.empty() && c.back() == "move 247,65"; }, 2min));
  EXPECT_EQ(Reply("revealWindow"), json({{"ok", true}}));  // late: answered, nothing more
  SlidesEnded();
  EXPECT_EQ(Count(kit_->Calls(), "reveal 247,93"), 1u);
}

TEST_F(ShellWindowTest, WindowEventsBecomeStatePushesOnlyOnceReady) {
  Start([](FakeKit& k) {
    // A size change before the creation step ends reaches nobody.
    k.BeforeCreated = [&k] { k.RaiseNow(&KitWindow::Events::WindowSizeChanged); };
  });
  EXPECT_TRUE(kit_->Sent().empty());
  // The fake still reports a window that is not maximised, so the true in the first push comes
  // from the event and not from asking the kit.
  kit_->Raise(&KitWindow::Events::WindowMaximized);
  kit_->Raise(&KitWindow::Events::WindowRestored);
  kit_->Maximised = false;
  kit_->Raise(&KitWindow::Events::WindowSizeChanged);
  const auto sent = kit_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"type":"windowStateChanged","payload":{"maximized":true}})");
  EXPECT_EQ(sent[1], R"({"type":"windowStateChanged","payload":{"maximized":false}})");
  EXPECT_EQ(sent[2], R"({"type":"windowStateChanged","payload":{"maximized":false}})");
}

TEST_F(ShellWindowTest, TitleBarEdgesAndRefitReachTheWindow) {
  Start();
  EXPECT_EQ(Reply("getWindowState"), json({{"maximized", false}}));
  Reply("windowAction", R"({"action":"max"})");
  Reply("windowAction", R"({"action":"min"})");
  Reply("windowAction", R"({"action":"Close"})");  // exact names only
  Reply("startEdgeResize", R"({"ht":13})");
  // 9 and 18 are answered like 13 but must not reach the kit: the expected list holds a single
  // edge call.
  Reply("startEdgeResize", R"({"ht":9})");
  Reply("startEdgeResize", R"({"ht":18})");
  Reply("dragWindow");
  // Refit after a user resize: the fitted size, top-left corner kept.
  Reply("resizeWindow", R"({"view":"shell"})");
  kit_->Maximised = true;
  EXPECT_EQ(Reply("getWindowState"), json({{"maximized", true}}));
  Reply("resizeWindow", R"({"view":"login"})");  // maximised: keeps its size
  Reply("windowAction", R"({"action":"max"})");  // toggles back
  const auto calls = kit_->Calls();
  // The order counts too: a refit sets the minimum size before the bounds. The second resize
  // request leaves no trace, as the window is maximised by then.
  const std::vector<std::string> expected = {
      "maximise on", "minimise on", "edge 13", "drag", "minimum 800x600", "bounds 247,65 1425x950 keep", "maximise off",
  };
  std::vector<std::string> seen;
  for (const auto& c : calls) {
    // The creation step records a minimum size of its own; it is skipped by counting that call
    // only after another listed one has been seen.
    if (c.starts_with("maximise") || c.starts_with("minimise") || c.starts_with("edge") || c == "drag" ||
        c.starts_with("bounds") || (c.starts_with("minimum") && !seen.empty())) {
      seen.push_back(c);
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Count(calls, "close"), 0u);
}

TEST_F(ShellWindowTest, ExitClosesTheWindowAndEndsTheRunNormally) {
  Start();
  // The answer arrives although the same request closes the window.
  EXPECT_EQ(Reply("exit"), json({{"ok", true}}));
  // A bounded wait, so a run that does not end fails the test instead of hanging it in get().
  ASSERT_EQ(run_.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(run_.get(), 0);
  EXPECT_EQ(Count(kit_->Calls(), "close"), 1u);
}

// Only a test run (its page script and machine root set) may move the safety delay, and only
// to a plain whole number of milliseconds in range. The same run waits for the page's picture
// without a limit, whatever the delay; 5000 ms both otherwise.
TEST(ShellWindowRevealDelay, MovesOnlyWithTheTestHookAndAPlainNumber) {
  using vexil::shell::shell_window::RevealDelayMs;
  vexil::testing::TempMachineRoot root;
  // A null pointer means the variable is not set, which differs from the empty string. 1 and
  // 600000 are the ends of the accepted range; 600001 falls back to 5000 and is not cut down to
  // the limit. The last value does not fit in an int and falls back as well.
  struct Case {
    const char* script;
    const char* delay;
    int expected;
  } cases[] = {
      {nullptr, "60000", 5000},   {"x", nullptr, 5000}, {"x", "60000", 60000}, {"x", "1", 1},
      {"x", "600000", 600000},    {"x", "600001", 5000}, {"x", "0", 5000},     {"x", "-5", 5000},
      {"x", "60s", 5000},         {"x", " 60", 5000},   {"x", "", 5000},
      {"x", "99999999999999", 5000},
  };
  const auto put = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const char* oldRoot = std::getenv("VEXIL_MACHINE_ROOT");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> savedRoot = oldRoot ? std::optional<std::string>(oldRoot) : std::nullopt;
  ::setenv("VEXIL_MACHINE_ROOT", root.path().c_str(), 1);
  for (const auto& c : cases) {
    put("VEXIL_TEST_PAGE_SCRIPT", c.script);
    put("VEXIL_TEST_REVEAL_DELAY_MS", c.delay);
    EXPECT_EQ(RevealDelayMs(), c.expected) << (c.script ? "script, " : "no script, ") << (c.delay ? c.delay : "unset");
    EXPECT_EQ(vexil::shell::shell_window::RevealPaintLimitMs(), c.script ? 0 : 5000)
        << (c.script ? "script, " : "no script, ") << (c.delay ? c.delay : "unset");
  }
  // The environment belongs to the whole process, so the hooks are removed and the earlier root
  // put back for the tests that follow.
  put("VEXIL_TEST_PAGE_SCRIPT", nullptr);
  put("VEXIL_TEST_REVEAL_DELAY_MS", nullptr);
  put("VEXIL_MACHINE_ROOT", savedRoot ? savedRoot->c_str() : nullptr);
}

// Every start that fails says why in a box (a windowed program's error output is seen by
// nobody), and on the error output; a kit library that cannot be loaded is the process's
// missing-component failure instead, which the process-wide handler explains.
class ShellWindowFailure : public ::testing::Test {
protected:
  void SetUp() override {
    vexil::shell::WindowReady::ResetForTests();
    vexil::shell::SystemDirectories::ResetForTests();
    vexil::shell::NativeDialog::SetBoxForTests([this](void*, std::string_view text, std::string_view caption,
                                                      std::uint32_t flags) {
      // Caption, text and flags are joined into one string, so a single comparison covers the
      // whole box.
      Boxes.push_back(std::string(caption) + "|" + std::string(text) + "|" + std::to_string(flags));
      return 1;
    });
  }
  void TearDown() override { vexil::shell::NativeDialog::SetBoxForTests({}); }

  vexil::testing::TempMachineRoot root;
  std::vector<std::string> Boxes;
};

TEST_F(ShellWindowFailure, EachFailedStartEndsTheRunWithABoxThatSaysWhy) {
  using vexil::shell::shell_window::WindowKitEntry;
  struct Case {
    const char* name;
    WindowKitEntry kit;
    std::string reason;
    // Tells a failure before the window was ready from one after it; the window-ready flag must
    // agree.
    bool ready = false;  // the window was made before the failure
  };
  const auto working = [](std::string&) { return true; };
  std::vector<Case> cases;
  cases.push_back({"no native handle",
                   {working,
                    [](const KitWindowOptions& options, KitWindow::Events events, std::string&) {
                      auto fake = std::make_unique<FakeKit>(options, std::move(events));
                      fake->NativeHandle = 0;
                      return std::unique_ptr<KitWindow>(std::move(fake));
                    }},
                   "the native window was not created"});
  // Initialize fails, so the run must end without calling Create: it is empty here, and calling it
  // would throw.
  cases.push_back({"no display",
                   {[](std::string& error) {
                      error = "no display could be opened";
                      return false;
                    },
                    nullptr},
                   "no display could be opened"});
  cases.push_back({"web view refused",
                   {working,
                    [](const KitWindowOptions&, KitWindow::Events, std::string& error) {
                      error = "the web view could not be started (error 0x80004005)";
                      return std::unique_ptr<KitWindow>();
                    }},
                   "the web view could not be started (error 0x80004005)"});
  // The web view made after the window, refused: the step and its code, never "the page".
  cases.push_back({"web view not created",
                   {working,
                    [](const KitWindowOptions& options, KitWindow::Events events, std::string&) {
                      auto fake = std::make_unique<FakeKit>(options, std::move(events));
                      // Queued before the loop exists, so it runs as the first work after the
                      // creation step. That is why the window counts as ready in this case
                      // although the run fails.
                      fake->Post([f = fake.get()] { f->FailDocument("the web view could not be created (error 0x8007139F)"); });
                      return std::unique_ptr<KitWindow>(std::move(fake));
                    }},
                   "the web view could not be created (error 0x8007139F)",
                   true});
  for (const auto& c : cases) {
    // Each case needs a fresh flag and an empty box list, or a ready window from one case would
    // show up in the next.
    vexil::shell::WindowReady::ResetForTests();
    Boxes.clear();
    ::testing::internal::CaptureStderr();
    // Runs on the test thread, with nobody posting a close: the host has to end the run by itself
    // after the failure.
    const int code = vexil::shell::shell_window::RunWindowWith(c.kit);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_NE(err.find("Tarvo Vexil could not show its window: " + c.reason), std::string::npos) << c.name << ": " << err;
    // Stops the test when the count is wrong, since the next line reads the first entry.
    ASSERT_EQ(Boxes.size(), 1u) << c.name;
    EXPECT_EQ(Boxes[0], "Tarvo Vexil|Tarvo Vexil could not show its window: " + c.reason + "|65552") << c.name;
    EXPECT_EQ(vexil::shell::WindowReady::Get(), c.ready) << c.name;
  }
}

TEST_F(ShellWindowFailure, AKitLibraryThatCannotBeLoadedIsTheMissingComponentFailure) {
  vexil::shell::shell_window::WindowKitEntry kit;
  kit.Initialize = [](std::string&) { return true; };
  kit.Create = [](const KitWindowOptions&, KitWindow::Events, std::string& error) {
    // The kit's marker text at the front of the error sets this apart from the other refusals: the
    // host throws instead of showing a box and returning 1.
    error = std::string(vexil::platform::kKitLibraryFailure) + "WebView2Loader.dll is missing from C:\\Program";
    return std::unique_ptr<KitWindow>();
  };
  // Kept as a pointer, because the process-wide handler's own check takes the failure in that
  // form.
  std::exception_ptr failure;
  try {
    (void)vexil::shell::shell_window::RunWindowWith(kit);
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(vexil::shell::ExceptionHandler::IsWindowKitLoadFailure(failure));
  EXPECT_TRUE(Boxes.empty());  // the process-wide handler shows its own
}

}  // namespace
