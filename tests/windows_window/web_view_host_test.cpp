// The window kit's host on Windows, against the stand-in web view: what it asks of the web view,
// what it makes of the page's messages and loads, and the real window's state, read back with
// Win32 calls. Each host runs on a UI thread of its own, as the program's main thread does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "common/environment.h"
#include "common/signing.h"
#include "common/temp_machine_root.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/window_kit.h"
#include "support/stand_in_web_view.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::KitWindow;
using platform::KitWindowOptions;
using platform::WindowRect;

// The web view's resource contexts and process-failure kinds, numbered as its SDK numbers them.
constexpr int kContextAll = 0, kContextDocument = 1, kContextImage = 3, kContextScript = 6;
constexpr int kBrowserExited = 0, kRenderExited = 1, kRenderUnresponsive = 2;
constexpr const char* kFixedOrigin = "https://tarvo-vexil.invalid/";

fs::path ProgramFolder() { return fs::path(platform::paths::ToPath(*platform::process::CurrentExecutablePath())).parent_path(); }

// A window kit on a UI thread of its own, with every event it raises recorded.
class Host {
public:
  // `onMessage` runs in the host's handler of each page message, once it is recorded.
  explicit Host(KitWindowOptions options, std::string document = "<!doctype html><title>t</title>",
                std::function<void()> onMessage = {}) {
    std::promise<void> created;
    auto ready = created.get_future();
    thread_ = std::thread([this, options, document, onMessage, &created]() mutable {
      ui_ = ::GetCurrentThreadId();
      KitWindow::Events events;
      events.WindowCreated = [this] { Note("created"); };
      events.WebMessageReceived = [this, onMessage](const std::string& text) {
        {
          std::lock_guard lock(mutex_);
          messages_.push_back(text);
          cv_.notify_all();
        }
        if (onMessage) onMessage();
      };
      events.WindowSizeChanged = [this] { Note("size"); };
      events.WindowMaximized = [this] { Note("maximized"); };
      events.WindowRestored = [this] { Note("restored"); };
      events.MonitorChanged = [this] { Note("monitor"); };
      events.DocumentLoaded = [this] { Note("loaded"); };
      events.DocumentLoadFailed = [this](const std::string& reason) {
        {
          std::lock_guard lock(mutex_);
          reasons_.push_back(reason);
        }
        Note("load failed");
      };
      events.WebProcessGone = [this] { Note("process gone"); };
      window_ = KitWindow::Create(options, std::move(events), error_);
      if (window_) window_->LoadRawString(document);
      created.set_value();
      if (window_) window_->WaitForClose();
      Note("closed");
    });
    ready.wait();
    // The native window exists from WindowCreated on.
    if (window_) {
      EXPECT_TRUE(WaitFor("created"));
    }
  }
  ~Host() {
    Close();
    thread_.join();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[nodiscard]] KitWindow* window() const { return window_.get(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] DWORD uiThread() const { return ui_; }
  [[nodiscard]] HWND hwnd() const { return reinterpret_cast<HWND>(window_->Handle()); }

  void Close() {
    if (window_ && !closed_.exchange(true)) {
      window_->Invoke([w = window_.get()] { w->Close(); });
    }
  }
  // Runs the work on the UI thread and waits for it.
  template <class F>
  auto OnUi(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    window_->Invoke([&task] { task(); });
    return result.get();
  }
  [[nodiscard]] int Count(const std::string& event) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  [[nodiscard]] std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool WaitFor(const std::string& event, int times = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 2min, [&] {
      int n = 0;
      for (const auto& e : events_) n += e == event;
      return n >= times;
    });
  }
  bool WaitForMessages(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 2min, [&] { return messages_.size() >= count; });
  }
  [[nodiscard]] std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  [[nodiscard]] std::vector<std::string> FailReasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

private:
  void Note(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_, messages_, reasons_;
  std::unique_ptr<KitWindow> window_;
  std::string error_;
  std::atomic<bool> closed_{false};
  DWORD ui_ = 0;
  std::thread thread_;
};

class WebViewHostTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { PlaceSignedStandIn(ProgramFolder()); }

  void SetUp() override {
    SigningKit::Get().TrustInMachineRoot();
    SetVariable("VEXIL_TEST_WEBVIEW_LOADER_SIGNER", kStandInPublisher);
  }
  void TearDown() override {
    // Whatever the host did that the runtime does not allow fails the test that did it.
    const auto faults = StandInWebView::Loaded().Records("faults");
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (const char* name : {"VEXIL_TEST_WEBVIEW_LOADER_SIGNER", "VEXIL_STAND_IN_WEBVIEW_FAIL",
                             "VEXIL_STAND_IN_WEBVIEW_PREVIEW"})
      UnsetVariable(name);
  }

  static KitWindowOptions Options() {
    KitWindowOptions o;
    o.Title = "Tarvo Vexil";
    o.Width = 900;
    o.Height = 640;
    o.Left = 40;
    o.Top = 50;
    return o;
  }

  TempMachineRoot root_;
};

TEST_F(WebViewHostTest, LoadsTheDocumentAndSetsTheWebViewUpAsTheOptionsSay) {
  const std::string document = "<!doctype html><title>Tarvo Vexil</title><p>K\xC3\xA4ytt\xC3\xA4j\xC3\xA4 \xE6\xBC\xA2</p>";
  for (const bool tools : {false, true}) {
    SCOPED_TRACE(tools ? "dev tools and context menu on" : "both off");
    auto options = Options();
    options.DevTools = tools;
    options.ContextMenuEnabled = tools;
    options.TemporaryFilesPath = root_.path() / "web view data";
    if (!tools) options.BackgroundColor = 0x0A0B0D;  // else the web view's own
    Host host(options, document);
    ASSERT_NE(host.window(), nullptr) << host.error();
    ASSERT_TRUE(host.WaitFor("loaded"));
    const auto web = StandInWebView::Loaded();
    EXPECT_EQ(host.Events().front(), "created");
    EXPECT_EQ(web.Records("documents"), std::vector<std::string>{document});
    EXPECT_EQ(web.Records("navigations"), std::vector<std::string>{"string of " + std::to_string(document.size()) + " bytes"});
    EXPECT_EQ(web.Records("user-data"), std::vector<std::string>{options.TemporaryFilesPath.string()});
    EXPECT_EQ(web.Setting("AreDevToolsEnabled"), tools ? 1 : 0);
    EXPECT_EQ(web.Setting("AreDefaultContextMenusEnabled"), tools ? 1 : 0);
    EXPECT_EQ(web.Setting("IsWebMessageEnabled"), 1);
    EXPECT_EQ(web.Setting("IsStatusBarEnabled"), 0);
    // A program's page: no browser keys (print, find, reload) and no browser alert boxes.
    EXPECT_EQ(web.Setting("AreBrowserAcceleratorKeysEnabled"), 0);
    EXPECT_EQ(web.Setting("AreDefaultScriptDialogsEnabled"), 0);
    const auto controller = web.Records("controller");
    EXPECT_EQ(std::count(controller.begin(), controller.end(), "DefaultBackgroundColor=255,10,11,13"), tools ? 0 : 1);
    // The program's own start options, through the options object only.
    EXPECT_EQ(web.Records("browser-arguments"), std::vector<std::string>{"--disable-features=CalculateNativeWinOcclusion"});
    EXPECT_EQ(web.Records("release-channels"), std::vector<std::string>{"1 0"});
    EXPECT_EQ(web.Records("start-variables"), std::vector<std::string>{});
    // The channel is made for the document before it loads, in the main frame only.
    const auto scripts = web.Records("document-scripts");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("window.top"), std::string::npos);
    EXPECT_NE(scripts[0].find("const secret = \""), std::string::npos);
    EXPECT_EQ(web.Records("document-scripts-run").size(), 1u);
    EXPECT_EQ(web.Records("filters"), std::vector<std::string>{"* 0 from every source"});
    EXPECT_EQ(host.Count("load failed"), 0);
    EXPECT_TRUE(web.Records("unimplemented").empty()) << web.Records("unimplemented").front();
  }
}

// A document beyond what a text navigation takes is served from memory on the fixed origin.
TEST_F(WebViewHostTest, ALargeDocumentIsServedFromItsOwnOrigin) {
  std::string document = "<!doctype html><title>big</title><p>";
  while (document.size() < 3u * 1024 * 1024) document += "\xE2\x82\xAC lorem ipsum \xF0\x9F\x8E\xAE ";
  document += "</p>";
  Host host(Options(), document);
  ASSERT_NE(host.window(), nullptr) << host.error();
  ASSERT_TRUE(host.WaitFor("loaded"));
  const auto web = StandInWebView::Loaded();
  EXPECT_EQ(web.Records("navigations"), std::vector<std::string>{kFixedOrigin});
  const auto documents = web.Records("documents");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_TRUE(documents[0] == document) << documents[0].size() << " bytes served of " << document.size();
}

TEST_F(WebViewHostTest, MessagesCrossBothWaysExactToTheByte) {
  Host host(Options());
  ASSERT_NE(host.window(), nullptr) << host.error();
  ASSERT_TRUE(host.WaitFor("loaded"));
  const auto web = StandInWebView::Loaded();
  std::string large;
  while (large.size() < 1024 * 1024) large += "{\"k\":\"\xC3\xA4\xE6\xBC\xA2\xF0\x9F\x8E\xAE\\\"\"},";
  const std::vector<std::string> texts = {
      "{\"type\":\"getSession\",\"requestId\":\"1\"}",
      "",
      "K\xC3\xA4ytt\xC3\xA4j\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\xAE \xE6\xBC\xA2\xE5\xAD\x97",
      "quotes \" backslashes \\ line\nbreaks\r\n tabs\t and </script>",
      "\xE2\x80\xA8\xE2\x80\xA9 separators and a lone \xEF\xBF\xBD",
      large,
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(web.PageMessage(texts[i]), 1);
    ASSERT_TRUE(host.WaitForMessages(i + 1));
    EXPECT_TRUE(host.Messages()[i] == texts[i]) << host.Messages()[i].size() << " bytes";
    host.window()->SendWebMessage(texts[i]);  // from this thread, not the UI thread
    ASSERT_TRUE(WaitUntil([&] { return web.Records("messages").size() == i + 1; }));
    EXPECT_TRUE(web.Records("messages")[i] == texts[i]) << web.Records("messages")[i].size() << " bytes";
  }
}

// A handler of the page's messages may open a nested message loop (a box, a file dialog, the
// system's size loop): it runs after the web view's own event has returned, as the runtime
// supports no loop inside its events. Each message still reaches the host once, in order.
TEST_F(WebViewHostTest, APageMessagesHandlerMayRunANestedLoop) {
  // As a modal loop does: it keeps a quit for the loop it returns to.
  const auto nestedLoop = [] {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  };
  Host host(Options(), "<!doctype html><title>t</title>", nestedLoop);
  ASSERT_NE(host.window(), nullptr) << host.error();
  ASSERT_TRUE(host.WaitFor("loaded"));
  const auto web = StandInWebView::Loaded();
  for (const char* text : {"first", "second", "third"}) ASSERT_EQ(web.PageMessage(text), 1);
  ASSERT_TRUE(host.WaitForMessages(3));
  EXPECT_EQ(host.Messages(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(web.Records("faults"), std::vector<std::string>{});
}

TEST_F(WebViewHostTest, MessagesFromASubFrameOrWithoutTheChannelAreDropped) {
  Host host(Options());
  ASSERT_NE(host.window(), nullptr) << host.error();
  ASSERT_TRUE(host.WaitFor("loaded"));
  const auto web = StandInWebView::Loaded();
  EXPECT_EQ(web.PageMessage("{\"type\":\"exit\"}", "https://frame.test/"), 1);
  EXPECT_EQ(web.PageMessage("{\"type\":\"exit\"}", "about:srcdoc"), 1);
  // The main frame's message after them is the only one the host hands on.
  EXPECT_EQ(web.PageMessage("main"), 1);
  ASSERT_TRUE(host.WaitForMessages(1));
  EXPECT_EQ(host.Messages(), std::vector<std::string>{"main"});
}

TEST_F(WebViewHostTest, TheDocumentStaysAndOnlyItsOwnLoadsPass) {
  Host host(Options());
  ASSERT_NE(host.window(), nullptr) << host.error();
  ASSERT_TRUE(host.WaitFor("loaded"));
  const auto web = StandInWebView::Loaded();
  EXPECT_EQ(web.Navigate("https://example.com/"), 1);
  EXPECT_EQ(web.Navigate("about:blank"), 1);
  EXPECT_EQ(web.NewWindow("https://example.com/"), 1);
  const struct {
    const char* uri;
    int context;
    int status;  // 0: the load goes on
  } loads[] = {
      {"https://images.example.com/a.png", kContextImage, 0},
      {"http://images.example.com/a.png", kContextImage, 403},
      {"https://example.com/planted.js", kContextScript, 403},
      {"https://example.com/", kContextDocument, 403},
      {"file:///C:/windows/win.ini", kContextAll, 403},
      {"https://tarvo-vexil.invalid/app.js", kContextScript, 403},
  };
  for (const auto& l : loads) EXPECT_EQ(web.Request(l.uri, l.context), l.status) << l.uri;
  EXPECT_EQ(host.Count("loaded"), 1);
  EXPECT_EQ(host.Count("load failed"), 0);
  EXPECT_EQ(web.Records("documents").size(), 1u);
}

TEST_F(WebViewHostTest, TheWebViewsEventsBecomeTheWindowsEvents) {
  Host host(Options());
  ASSERT_NE(host.window(), nullptr) << host.error();
  ASSERT_TRUE(host.WaitFor("loaded"));
  const auto web = StandInWebView::Loaded();
  // Of the processes that end, the browser's and the page's renderer's take the page away.
  EXPECT_EQ(web.ProcessFailed(kRenderUnresponsive), 1);
  EXPECT_EQ(web.ProcessFailed(kRenderExited), 1);
  ASSERT_TRUE(host.WaitFor("process gone"));
  EXPECT_EQ(web.ProcessFailed(kBrowserExited), 1);
  ASSERT_TRUE(host.WaitFor("process gone", 2));

  // A resize is one size change; a maximise or a restore is one event of its own, not also a
  // size change (the page would see its state flip in between).
  const struct {
    const char* name;
    std::function<void(KitWindow&)> change;
    const char* event;
  } changes[] = {
      {"resize", [](KitWindow& w) { w.SetBounds({60, 70, 700, 500}, true); }, "size"},
      {"maximise", [](KitWindow& w) { w.SetMaximized(true); }, "maximized"},
      {"restore", [](KitWindow& w) { w.SetMaximized(false); }, "restored"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const auto before = host.Events().size();
    host.OnUi([&] {
      c.change(*host.window());
      return 0;
    });
    host.OnUi([] { return 0; });  // what the change raised has been raised
    const auto events = host.Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
              std::vector<std::string>{c.event});
  }
  host.Close();
  ASSERT_TRUE(host.WaitFor("closed"));
  EXPECT_EQ(host.Count("process gone"), 2);
  EXPECT_EQ(host.Count("load failed"), 0);
  // Each handler was removed by its token before the web view closed.
  EXPECT_EQ(web.Records("handlers-at-close"), std::vector<std::string>{});
  EXPECT_EQ(web.Records("calls").back(), "Close");
}

// The host is told the step that failed and its code.
TEST_F(WebViewHostTest, AWebViewThatCannotBeMadeFailsTheDocumentWithItsReason) {
  SetVariable("VEXIL_STAND_IN_WEBVIEW_FAIL", "controller");
  Host host(Options());
  ASSERT_NE(host.window(), nullptr) << host.error();
  ASSERT_TRUE(host.WaitFor("load failed"));
  EXPECT_EQ(host.Count("loaded"), 0);
  EXPECT_EQ(host.FailReasons(), std::vector<std::string>{"the web view could not be created (error 0x80004004)"});
}

TEST_F(WebViewHostTest, InvokeRunsOnTheUiThreadFromAnyThread) {
  Host host(Options());
  ASSERT_NE(host.window(), nullptr) << host.error();
  std::vector<std::pair<DWORD, bool>> ran;
  std::mutex m;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      EXPECT_FALSE(host.window()->OnUiThread());
      host.window()->Invoke([&] {
        std::lock_guard lock(m);
        ran.emplace_back(::GetCurrentThreadId(), host.window()->OnUiThread());
      });
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(m);
    return ran.size() == 4;
  }));
  for (const auto& [thread, onUi] : ran) {
    EXPECT_EQ(thread, host.uiThread());
    EXPECT_TRUE(onUi);
  }
  // On the UI thread an action runs at once, within the call.
  EXPECT_TRUE(host.OnUi([&] {
    bool now = false;
    host.window()->Invoke([&] { now = true; });
    return now;
  }));
}

TEST_F(WebViewHostTest, WindowFunctionsChangeTheRealWindow) {
  auto options = Options();
  options.Chromeless = true;
  Host host(options);
  ASSERT_NE(host.window(), nullptr) << host.error();
  const HWND hwnd = host.hwnd();
  ASSERT_TRUE(::IsWindow(hwnd));
  auto rect = [&] {
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    return WindowRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  };
  EXPECT_EQ(::GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION, 0) << "a chromeless window has no title bar";
  EXPECT_EQ(rect().Width, 900);
  EXPECT_EQ(rect().Height, 640);

  host.OnUi([&] {
    host.window()->Move(120, 130);
    return 0;
  });
  EXPECT_EQ(rect().X, 120);
  EXPECT_EQ(rect().Y, 130);
  host.OnUi([&] {
    host.window()->SetBounds({200, 210, 800, 520}, true);
    return 0;
  });
  auto r = rect();
  EXPECT_EQ((std::vector<int>{r.X, r.Y, r.Width, r.Height}), (std::vector<int>{200, 210, 800, 520}));
  const auto kitRect = host.OnUi([&] { return host.window()->GetRect(); });
  ASSERT_TRUE(kitRect);
  EXPECT_EQ((std::vector<int>{kitRect->X, kitRect->Y, kitRect->Width, kitRect->Height}),
            (std::vector<int>{200, 210, 800, 520}));
  // A size without the move keeps the place.
  host.OnUi([&] {
    host.window()->SetBounds({0, 0, 760, 500}, false);
    return 0;
  });
  r = rect();
  EXPECT_EQ((std::vector<int>{r.X, r.Y, r.Width, r.Height}), (std::vector<int>{200, 210, 760, 500}));

  // The minimum size holds against a smaller size asked of the window.
  host.OnUi([&] {
    host.window()->SetMinimumSize(640, 480);
    host.window()->SetBounds({200, 210, 300, 200}, true);
    return 0;
  });
  EXPECT_GE(rect().Width, 640);
  EXPECT_GE(rect().Height, 480);

  host.OnUi([&] {
    host.window()->SetMaximized(true);
    return 0;
  });
  EXPECT_TRUE(::IsZoomed(hwnd));
  EXPECT_TRUE(host.OnUi([&] { return host.window()->Maximized(); }));
  host.OnUi([&] {
    host.window()->SetMaximized(false);
    return 0;
  });
  EXPECT_FALSE(::IsZoomed(hwnd));
  EXPECT_FALSE(host.OnUi([&] { return host.window()->Maximized(); }));
  // A minimised window's web view is hidden, and shown again when it is restored.
  const auto web = StandInWebView::Loaded();
  ASSERT_TRUE(host.WaitFor("loaded"));
  const auto shown = web.Records("controller").size();
  host.OnUi([&] {
    host.window()->SetMinimized(true);
    return 0;
  });
  EXPECT_TRUE(::IsIconic(hwnd));
  host.OnUi([&] {
    host.window()->SetMinimized(false);
    return 0;
  });
  EXPECT_FALSE(::IsIconic(hwnd));
  const auto controller = web.Records("controller");
  EXPECT_EQ(std::vector<std::string>(controller.begin() + static_cast<std::ptrdiff_t>(shown), controller.end()),
            (std::vector<std::string>{"IsVisible=false", "IsVisible=true"}));
  EXPECT_EQ(host.OnUi([&] { return host.window()->NearestMonitor(); }),
            reinterpret_cast<platform::MonitorHandle>(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)));
  host.Close();
  ASSERT_TRUE(host.WaitFor("closed"));
  EXPECT_FALSE(::IsWindow(hwnd));
}

TEST_F(WebViewHostTest, RevealShowsTheToolWindowOnce) {
  struct Case {
    const char* name;
    bool picture;  // whether the page's picture comes
    bool painted;  // what the reveal then says
  };
  for (const Case c : {Case{"with the page's picture", true, true}, Case{"without it", false, false}}) {
    SCOPED_TRACE(c.name);
    if (!c.picture) SetVariable("VEXIL_STAND_IN_WEBVIEW_PREVIEW", "never");
    // Where the shell creates it: no monitor shows that place.
    auto options = Options();
    options.ToolWindow = true;
    options.Left = options.Top = -32000;
    options.RevealPaintLimitMs = 200;
    Host host(options);
    ASSERT_NE(host.window(), nullptr) << host.error();
    ASSERT_TRUE(host.WaitFor("loaded"));
    const HWND hwnd = host.hwnd();
    auto visibleOnScreen = [&] {
      RECT r{};
      ::GetWindowRect(hwnd, &r);
      const bool onScreen = ::MonitorFromRect(&r, MONITOR_DEFAULTTONULL) != nullptr;
      return ::IsWindowVisible(hwnd) && onScreen;
    };
    EXPECT_FALSE(visibleOnScreen()) << "a tool window starts out of sight";
    EXPECT_NE(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0) << "and without a task bar entry";

    std::vector<bool> shown;
    std::mutex m;
    auto reveal = [&](int x, int y) {
      host.OnUi([&] {
        host.window()->Reveal(x, y, [&](bool painted) {
          std::lock_guard lock(m);
          shown.push_back(painted);
        });
        return 0;
      });
    };
    reveal(100, 120);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(m);
      return !shown.empty();
    }));
    EXPECT_EQ(shown, std::vector<bool>{c.painted});
    EXPECT_TRUE(visibleOnScreen());
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 120);
    EXPECT_EQ(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
    // A window in view is not revealed again: nothing moves and nothing is told.
    reveal(300, 320);
    host.OnUi([] { return 0; });
    ::GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    std::lock_guard lock(m);
    EXPECT_EQ(shown.size(), 1u);
    UnsetVariable("VEXIL_STAND_IN_WEBVIEW_PREVIEW");
  }
}

// A loaded loader that cannot start the web view gives its failure's code. (A loader that is
// missing or not signed as expected is refused before it is loaded: the program's tests show
// that, with the box the user sees.)
TEST_F(WebViewHostTest, AWebViewThatCannotStartGivesItsReason) {
  const struct {
    const char* fail;  // VEXIL_STAND_IN_WEBVIEW_FAIL
    const char* error;
  } cases[] = {
      {"loader", "the web view could not be started (error 0x80070002)"},
      {"environment", "the web view could not be started (error 0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    SetVariable("VEXIL_STAND_IN_WEBVIEW_FAIL", c.fail);
    Host host(Options());
    EXPECT_EQ(host.window(), nullptr);
    EXPECT_EQ(host.error(), c.error);
  }
}

}  // namespace
}  // namespace vexil::testing
