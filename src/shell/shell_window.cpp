#include "shell/shell_window.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/window_records.h"
#include "platform/process.h"
#include "platform/window_kit.h"
#include "core/crash_log.h"
#include "core/exception_handler.h"
#include "core/native_dialog.h"
#include "core/system_directories.h"
#include "platform/memory_release.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/paths.h"
#include "shell/inline_document.h"
#include "shell/page_dialogs.h"
#include "shell/shell_bridge.h"
#include "shell/window_handlers.h"
#include "shell/window_ready.h"
#include "util/thread_pool.h"

namespace vexil::shell {
namespace shell_window {

std::int32_t SlideY(std::int32_t targetY, double elapsedMs) noexcept {
  const double t = std::clamp(elapsedMs / kSlideMs, 0.0, 1.0);
  const double eased = 1.0 - std::pow(1.0 - t, 3);
  const double startY = static_cast<double>(targetY) + kSlideDistance;
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<std::int32_t>(std::nearbyint(startY + eased * (targetY - startY)));
}

std::string TestPageScript() {
#ifdef VEXIL_TEST_HOOKS
  // Read through the process layer: the variables left the environment at start.
  const auto script = platform::process::ProgramVariable("VEXIL_TEST_PAGE_SCRIPT");
  const auto root = platform::process::ProgramVariable("VEXIL_MACHINE_ROOT");
  if (!script || script->empty() || !root || root->empty()) return {};
  return *script;
#else
  // The hook runs a script with the whole bridge: never in a release.
  return {};
#endif
}

int RevealDelayMs() {
  if (TestPageScript().empty()) return kRevealDelayMs;
  const auto text = platform::process::ProgramVariable("VEXIL_TEST_REVEAL_DELAY_MS");
  if (!text || text->empty()) return kRevealDelayMs;
  int ms = 0;
  const std::string_view digits(*text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (error != std::errc() || end != digits.data() + digits.size() || ms < 1 || ms > 600000) return kRevealDelayMs;
  return ms;
}

int RevealPaintLimitMs() { return TestPageScript().empty() ? kRevealPaintLimitMs : 0; }

}  // namespace shell_window

namespace {

using namespace std::chrono_literals;
using platform::KitWindow;

// The one-shot reveal safety timer: fires once after the delay unless cancelled first.
class RevealTimer {
public:
  template <class F>
  void Start(std::chrono::milliseconds delay, F fire) {
    thread_ = std::thread([this, delay, fire = std::move(fire)] {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, delay, [this] { return cancelled_; })) return;
      lock.unlock();
      fire();
    });
  }
  void Cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  // Called on the UI thread once the window has closed.
  void Join() {
    Cancel();
    if (thread_.joinable()) thread_.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

constexpr std::string_view kFailurePrefix = "Tarvo Vexil could not show its window: ";
// The page's own background (its style sheet's --bg), shown until its first paint.
constexpr std::uint32_t kPageBackground = 0x0A0B0D;

// A GUI program's error output is seen by nobody: why the window could not be shown is also
// said in a box.
void ShowFailureBox(std::string_view reason) {
  namespace box = platform::MessageBoxFlags;
  (void)NativeDialog::MessageBoxW(nullptr, std::string(kFailurePrefix) + std::string(reason), "Tarvo Vexil",
                                  box::Ok | box::IconError | box::SetForeground);
}

// A start that fails: the window kit's library that could not be loaded is the process's
// missing-component failure, whose box the process-wide handler shows; anything else is told
// here. Returns the run's exit code.
int StartFailed(const std::string& reason) {
  if (reason.starts_with(platform::kKitLibraryFailure))
    throw NativeLibraryNotFoundError(std::string(kWindowKitLibrary) + ": " + reason);
  std::cerr << kFailurePrefix << reason << std::endl;
  ShowFailureBox(reason);
  return 1;
}

// Module state. Written on the UI thread except where an atomic says otherwise.
struct WindowState final : WindowActions, std::enable_shared_from_this<WindowState> {
  std::shared_ptr<KitWindow> Window;
  std::unique_ptr<ShellBridge> Bridge;
  std::atomic<platform::WindowHandle> Hwnd{0};
  std::atomic<int> Revealed{0};
  std::atomic<bool> PageSpoke{false};  // the page's script runs: it can show the host's prompts
  RevealTimer Timer;
  std::int32_t TargetX = 0;
  std::int32_t TargetY = 0;
  platform::MonitorHandle CurrentMonitor = 0;
  double CurrentScale = 1.0;
  int ExitCode = 0;
  std::string FailReason;
  std::string TestScript;

  void Trace(std::string_view line) const {
    if (!TestScript.empty()) std::cerr << "vexil-test: " << line << std::endl;
  }

  // A window that cannot be shown ends the program instead of living on invisibly.
  // The box comes once the window has gone.
  void Fail(std::string_view reason) {
    std::cerr << kFailurePrefix << reason << std::endl;
    if (FailReason.empty()) FailReason = reason;
    ExitCode = 1;
    if (Window) Window->Close();
  }

  void OnWindowCreated() {
    Hwnd = Window->Handle();
    if (Hwnd == 0) {
      Fail("the native window was not created");
      return;
    }
    Timer.Start(std::chrono::milliseconds(shell_window::RevealDelayMs()), [this] { Reveal("timer"); });
    const WindowSize minimum = MinimumTrackingSize(GetMonitorMetrics(CurrentMonitor));
    Window->SetMinimumSize(minimum.Width, minimum.Height);
    WindowReady::Set();
    Trace("window created");
  }

  void SendState(bool maximized) const {
    if (Bridge) Bridge->Send("windowStateChanged", bridge::WindowStateChangedEvent{maximized});
  }

  // Only the first call reveals, whichever of the page and the timer comes first.
  void Reveal(std::string_view by) {
    if (Hwnd == 0) return;
    if (Revealed.exchange(1) != 0) return;
    Timer.Cancel();
    Window->Invoke([this, by = std::string(by)] {
      if (Hwnd == 0) return;
      Trace("revealed by " + by);  // before the window moves, so a test can tell the two apart
      // The kit shows the window once the page is painted in it; the slide starts from there.
      Window->Reveal(TargetX, TargetY + shell_window::kSlideDistance, [this](bool painted) {
        if (Hwnd == 0) return;
        Trace(painted ? "shown with the page's picture" : "shown before the page's picture came");
        Slide();
        if (!TestScript.empty()) Window->RunScript(TestScript);
      });
    });
  }

  // The slide runs on a pool thread and hands each step to the UI thread.
  void Slide() {
    std::shared_ptr<KitWindow> window = Window;
    const std::int32_t x = TargetX;
    const std::int32_t y = TargetY;
    ThreadPool::Shared().Submit([self = shared_from_this(), window, x, y] {
      const auto start = std::chrono::steady_clock::now();
      for (;;) {
        if (self->Hwnd == 0) return;
        const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const std::int32_t now = shell_window::SlideY(y, elapsed);
        window->Invoke([window, x, now] { window->Move(x, now); });
        if (elapsed >= shell_window::kSlideMs) return;
        std::this_thread::sleep_for(4ms);
      }
    });
  }

  void RefitToMonitor(platform::MonitorHandle monitor, bool move) {
    if (Hwnd == 0 || Window->Maximized()) return;
    const MonitorMetrics metrics = GetMonitorMetrics(monitor);
    const WindowBounds bounds = ComputeWindowBounds(metrics);
    CurrentMonitor = monitor;
    CurrentScale = metrics.Scale;
    const WindowSize minimum = MinimumTrackingSize(metrics);
    Window->SetMinimumSize(minimum.Width, minimum.Height);
    Window->SetBounds({bounds.X, bounds.Y, bounds.Width, bounds.Height}, move);
  }

  void OnMonitorChanged() {
    // Before the reveal the window sits off-screen on purpose.
    if (Revealed == 0 || Window->Maximized()) return;
    RefitToMonitor(Window->NearestMonitor(), false);
  }

  // WindowActions
  void ShowOnReady() override { Reveal("page"); }
  void StartWindowDrag() override {
    if (Hwnd != 0) Window->StartDrag();
  }
  bool Maximized() override { return Window && Window->Maximized(); }
  void TitleBarAction(const std::string& action) override {
    if (!Window) return;
    Window->Invoke([this, action] {
      if (action == "min") {
        Window->SetMinimized(true);
      } else if (action == "max") {
        Window->SetMaximized(!Window->Maximized());
      } else if (action == "close") {
        Window->Close();
      }
    });
  }
  void StartEdgeResize(std::int32_t code) override {
    if (Hwnd == 0 || code < 10 || code > 17) return;
    Window->StartEdgeResize(static_cast<platform::WindowEdge>(code));
  }
  void ResizeForView() override {
    if (!Window) return;
    Window->Invoke([this] { RefitToMonitor(Window->NearestMonitor(), false); });
  }
  void Exit() override {
    Trace("exit requested by the page");
    if (Window) Window->Invoke([this] { Window->Close(); });
  }
  platform::ShellExecuteResult OpenInBrowser(const std::string& url) override { return platform::ShellExecuteOpen(url); }
};

// A page message as the test trace shows it: the values of token members never appear.
std::string WithoutTokens(std::string text) {
  for (const std::string_view name : {"\"token\":\"", "\"refreshToken\":\""}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + name.size())) {
      const std::size_t start = at + name.size();
      std::size_t end = start;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      text.replace(start, std::min(end, text.size()) - start, "[redacted]");
    }
  }
  return text;
}

// A test-only hook: with VEXIL_TEST_BRIDGE_RECORD naming a file and a machine root of its own
// set, every message between the page and the host is appended to that file, one a line
// ("page\t<text>" or "host\t<text>", token values redacted), so that a flow can record the
// real page's road and another system's run can replay it. A release never records.
class BridgeRecorder {
public:
  BridgeRecorder() {
#ifdef VEXIL_TEST_HOOKS
    const auto file = platform::process::ProgramVariable("VEXIL_TEST_BRIDGE_RECORD");
    const auto root = platform::process::ProgramVariable("VEXIL_MACHINE_ROOT");
    if (file && !file->empty() && root && !root->empty())
      out_.open(platform::paths::ToPath(*file), std::ios::binary | std::ios::app);
#endif
  }
  // Replies come from pool threads as well as the UI thread: one line at a time.
  void Record(std::string_view from, const std::string& text) {
    if (!out_.is_open()) return;
    std::lock_guard lock(mutex_);
    out_ << from << '\t' << WithoutTokens(text) << '\n' << std::flush;
  }

private:
  std::mutex mutex_;
  std::ofstream out_;
};

std::optional<std::filesystem::path> IconFile() {
  const auto exe = platform::process::CurrentExecutablePath();
  if (!exe || exe->empty()) return std::nullopt;
  std::error_code ec;
  auto icon = platform::paths::ToPath(*exe).parent_path() / "Properties" / "vexil-icon.ico";
  if (!std::filesystem::is_regular_file(icon, ec)) return std::nullopt;
  return icon;
}

}  // namespace

int RunWindow(const std::function<void(ShellBridge&)>& registerHandlers) {
  return shell_window::RunWindowWith({&KitWindow::Initialize, &KitWindow::Create}, registerHandlers);
}

int shell_window::RunWindowWith(const WindowKitEntry& kit, const std::function<void(ShellBridge&)>& registerHandlers) {
  // Kept for the life of the process: replies of handlers still running on the pool, and the
  // last steps of a slide, may reach the bridge after the window has closed.
  static auto* runs = new std::vector<std::shared_ptr<WindowState>>();
  const auto state = std::make_shared<WindowState>();
  runs->push_back(state);
  WindowState& s = *state;
  s.TestScript = shell_window::TestPageScript();

  // The document is put together on the pool while the window kit starts up. The files it
  // is made of are not read again: their pages go.
  auto document = ThreadPool::Shared().Run([] {
    std::string html = BuildInlineDocument();
    for (const auto& resource : EmbeddedResources()) platform::memory_release::DropReadOnlyPages(resource.Bytes);
    return html;
  });

  std::string error;
  if (!kit.Initialize(error)) return StartFailed(error);
  s.CurrentMonitor = platform::PrimaryMonitor();
  const MonitorMetrics metrics = GetMonitorMetrics(s.CurrentMonitor);
  s.CurrentScale = metrics.Scale;
  const WindowBounds bounds = ComputeWindowBounds(metrics);
  s.TargetX = bounds.X;
  s.TargetY = bounds.Y;

  platform::KitWindowOptions options;
  options.Title = "Tarvo Vexil";
  // A folder that cannot be created or secured ends the run here, before any window exists.
  options.TemporaryFilesPath = SystemDirectories::WebView2Data();
  options.Width = bounds.Width;
  options.Height = bounds.Height;
  options.Chromeless = true;
  options.Resizable = true;
  options.ContextMenuEnabled = false;
  options.DevTools = false;
  options.Left = -32000;  // created off-screen, shown by the reveal
  options.Top = -32000;
  options.ToolWindow = true;
  options.RevealPaintLimitMs = shell_window::RevealPaintLimitMs();
  options.IconFile = IconFile();
  options.BackgroundColor = kPageBackground;

  // A failure while handling a window event is only logged; the window goes on working.
  const auto logged = [](auto fn) {
    return [fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        CrashLog::Write(std::current_exception(), "Shell.SubclassProc");
      }
    };
  };
  KitWindow::Events events;
  events.WindowCreated = [&s] {
    try {
      s.OnWindowCreated();
    } catch (const std::exception& e) {
      s.Fail(e.what());  // never left hidden and unrevealed
    }
  };
  // Kept for the life of the process, like the state: a late reply may still be recorded.
  static auto* recorder = new BridgeRecorder();
  events.WebMessageReceived = [&s](const std::string& text) {
    recorder->Record("page", text);
    if (!s.TestScript.empty()) s.Trace("page says " + WithoutTokens(text.substr(0, 400)));
    s.PageSpoke = true;
    s.Bridge->OnWebMessageReceived(text);
  };
  events.WindowSizeChanged = logged([&s] { s.SendState(s.Window->Maximized()); });
  events.WindowMaximized = logged([&s] { s.SendState(true); });
  events.WindowRestored = logged([&s] { s.SendState(false); });
  events.MonitorChanged = logged([&s] { s.OnMonitorChanged(); });
  // The step that failed and its code: a data folder in use (ERROR_INVALID_STATE) or refused
  // (E_ACCESSDENIED) must not read as a problem of the page.
  events.DocumentLoadFailed = [&s](const std::string& reason) { s.Fail(reason); };
  events.WebProcessGone = [&s] { s.Fail("the page's renderer ended unexpectedly"); };

  auto window = kit.Create(options, std::move(events), error);
  if (!window) return StartFailed(error);
  s.Window = std::move(window);

  ShellBridge::Hooks hooks;
  hooks.SendWebMessage = [w = s.Window](const std::string& text) {
    recorder->Record("host", text);
    w->SendWebMessage(text);
  };
  hooks.ReportHandled = [](std::exception_ptr error, std::string_view context) {
    ExceptionHandler::ReportHandled(error, context);
  };
  s.Bridge = std::make_unique<ShellBridge>(std::move(hooks));
  RegisterWindowHandlers(*s.Bridge, s);
  PageDialogs::Attach(*s.Bridge, [&s] { return s.PageSpoke.load() && s.Hwnd != 0; },
                      [w = s.Window] { return w->OnUiThread(); });
  if (registerHandlers) registerHandlers(*s.Bridge);

  s.Window->LoadRawString(document.get());
  s.Window->WaitForClose();

  s.Hwnd = 0;  // stops a slide still running
  PageDialogs::Detach();
  s.Timer.Join();
  s.Trace("window closed");
  if (!s.FailReason.empty()) ShowFailureBox(s.FailReason);
  return s.ExitCode;
}

}  // namespace vexil::shell
