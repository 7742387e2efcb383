// The window kit over Win32 and the WebView2 runtime.
//
// The runtime's loader is WebView2Loader.dll from the program's own folder only, and only
// when its signer passes the signer test as the runtime's maker. The web view only ever shows
// the one document it was given: every other top-level or frame navigation and every new
// window is refused, a resource filter refuses every load but the document itself and https
// images, and only messages from that document's main frame reach the host (the channel
// object exists only in the main frame, and each message carries a per-window secret that
// the page's own code cannot read).
#include "platform/window_kit.h"

#include "platform/windows/com.h"
#include "platform/windows/win32.h"

#include <shlwapi.h>
#include <windowsx.h>

#include "WebView2.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/process_state.h"
#include "platform/common/window_kit_system.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "util/error.h"
#include "util/scope_exit.h"

namespace vexil::platform {
namespace {

using window_kit::RandomSecret;
using window_kit::Safely;

using win32::Callback;
using win32::ComPtr;

constexpr const wchar_t* kLoaderFile = L"WebView2Loader.dll";
constexpr const char* kLoaderExport = "CreateCoreWebView2EnvironmentWithOptions";
constexpr std::string_view kLoaderPublisher = "Microsoft Corporation";
// A document larger than this is not given as text: the runtime refuses a string above 2 MB.
constexpr std::size_t kInlineLimitBytes = 2 * 1024 * 1024;
// Where a large document is served from memory. The name can never resolve: every request
// for it is answered here, and nothing else is served there.
constexpr const wchar_t* kServedOrigin = L"https://tarvo-vexil.invalid/";
constexpr const wchar_t* kWindowClass = L"TarvoVexilWindow";
// Off by default in the runtime's start: a window kept out of sight must still render.
constexpr std::wstring_view kBrowserArguments = L"--disable-features=CalculateNativeWinOcclusion";
// The oldest runtime the program is built for: the SDK's own.
constexpr std::wstring_view kTargetBrowserVersion = L"144.0.3719.77";

constexpr UINT kInvokeMessage = WM_APP + 1;
constexpr UINT kEdgeResizeMessage = WM_APP + 2;  // wParam: the edge's hit-test code
constexpr UINT_PTR kRevealTimer = 1;
constexpr UINT_PTR kDragTimer = 2;
constexpr UINT kDragPollMs = 10;

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>;
using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptRun = Callback<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler,
                           HRESULT, LPCWSTR>;
using PreviewDone = Callback<ICoreWebView2CapturePreviewCompletedHandler,
                             IID_ICoreWebView2CapturePreviewCompletedHandler, HRESULT>;
// A handler of one of the web view's events: its sender and its arguments.
template <class I, const IID& Id, class Args>
using ViewEvent = Callback<I, Id, ICoreWebView2*, Args*>;
#define VEXIL_VIEW_EVENT(Name, Event)                                                              \
  using Name = ViewEvent<ICoreWebView2##Event##EventHandler, IID_ICoreWebView2##Event##EventHandler, \
                         ICoreWebView2##Event##EventArgs>
VEXIL_VIEW_EVENT(NavigationStarting, NavigationStarting);
VEXIL_VIEW_EVENT(NavigationCompleted, NavigationCompleted);
VEXIL_VIEW_EVENT(NewWindowRequested, NewWindowRequested);
VEXIL_VIEW_EVENT(MessageReceived, WebMessageReceived);
VEXIL_VIEW_EVENT(ProcessFailed, ProcessFailed);
VEXIL_VIEW_EVENT(PermissionRequested, PermissionRequested);
VEXIL_VIEW_EVENT(ResourceRequested, WebResourceRequested);
#undef VEXIL_VIEW_EVENT

// A text the runtime allocated, freed with the task allocator.
class TaskText {
public:
  TaskText() = default;
  TaskText(const TaskText&) = delete;
  TaskText& operator=(const TaskText&) = delete;
  ~TaskText() { ::CoTaskMemFree(p_); }
  LPWSTR* out() noexcept { return &p_; }
  [[nodiscard]] std::wstring_view view() const noexcept { return p_ ? std::wstring_view(p_) : std::wstring_view(); }

private:
  LPWSTR p_ = nullptr;
};

std::string ChannelScript(const std::string& secret) {
  return window_kit::ChannelScript(
      "window.chrome && window.chrome.webview", secret,
      "host.addEventListener('message', (event) => { if (typeof event.data === 'string') deliver(event.data); });");
}

std::string HrText(HRESULT hr) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
  return buffer;
}

// The folder of the program's own file as the system names it.
std::filesystem::path ProgramFolder() {
  const auto self = process::SystemExecutablePath();
  return self ? win32::PathFrom(*self).parent_path() : std::filesystem::path();
}

// The publisher the loader must be signed by: the runtime's maker, or in a test build the
// tests' own signer when the setting names one.
std::string ExpectedLoaderPublisher() {
#ifdef VEXIL_TEST_HOOKS
  // The program's own variables are gone from its environment by now; their values stay.
  if (auto named = process::ProgramVariable("VEXIL_TEST_WEBVIEW_LOADER_SIGNER"); named && !named->empty()) return *named;
#endif
  return std::string(kLoaderPublisher);
}

// Loads the runtime's loader from the program's folder; none, with the reason, when it is
// missing, not signed as it must be, or not a loader. Checked again at every window: a file
// that is gone or was replaced is never used.
CreateEnvironmentFn LoadLoader(std::string& error) {
  const auto folder = ProgramFolder();
  const auto file = folder / kLoaderFile;
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_regular_file(file, ec)) {
    error = std::string(kKitLibraryFailure) + "WebView2Loader.dll is missing from " + win32::PathText(folder);
    return nullptr;
  }
  // Held open without sharing writes, deletes or renames from the signer test to the load, so
  // that the loader tested is the loader loaded: the program's folder is often one the user's
  // unelevated processes may write.
  const win32::Handle held(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held.valid()) {
    error = std::string(kKitLibraryFailure) + "WebView2Loader.dll could not be opened (error " +
            std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  const std::string publisher = ExpectedLoaderPublisher();
  // Trusted, and signed by the publisher: the one organisation of the signer's subject, or
  // without any, its one common name.
  if (!trust::IsSignedBy(file, publisher)) {
    error = std::string(kKitLibraryFailure) + "WebView2Loader.dll is not signed by " + publisher;
    return nullptr;
  }
  // By its full path, its own dependencies from the system's folder only.
  HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    error = std::string(kKitLibraryFailure) + "WebView2Loader.dll could not be loaded (error " +
            std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  // Never freed: the runtime's objects run its code for the life of the process.
  auto fn = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(::GetProcAddress(module, kLoaderExport)));
  if (!fn) error = std::string(kKitLibraryFailure) + "WebView2Loader.dll has no " + kLoaderExport;
  return fn;
}

// Pumps the thread's messages until `done` holds. A quit asked for meanwhile is kept for the
// loop that follows.
void PumpUntil(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    if (got < 0) return;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// A text given to the runtime, which frees it with the task allocator.
HRESULT GiveText(std::wstring_view text, LPWSTR* out) noexcept {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), *out);
  (*out)[text.size()] = L'\0';
  return S_OK;
}

// The program's own start options for the runtime: its browser arguments and, of the runtimes
// installed, the stable one. The runtime would also take these from WEBVIEW2_* variables,
// which any process of the user can set; those are gone from the environment at start, and
// nothing here ever puts them back.
class EnvironmentOptions final
    : public win32::ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions7> {
public:
  static ComPtr<ICoreWebView2EnvironmentOptions> Make() {
    return ComPtr<ICoreWebView2EnvironmentOptions>::Adopt(new EnvironmentOptions);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    void* found = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions))
      found = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    else if (IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions7))
      found = static_cast<ICoreWebView2EnvironmentOptions7*>(this);
    return Answer(found, out);
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return GiveText(kBrowserArguments, value);
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return GiveText(L"", value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return GiveText(kTargetBrowserVersion, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND* value) override {
    if (!value) return E_POINTER;
    *value = COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS* value) override {
    if (!value) return E_POINTER;
    *value = COREWEBVIEW2_RELEASE_CHANNELS_STABLE;
    return S_OK;
  }
  // The options are the program's: nothing changes them.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE put_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE put_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS) override { return E_ACCESSDENIED; }

private:
  EnvironmentOptions() = default;
  ~EnvironmentOptions() override = default;
};

// Creates the runtime's environment with its user data in `userData` (none: the runtime's
// default), from the installed runtime; none, with the reason, when it fails.
ComPtr<ICoreWebView2Environment> CreateEnvironment(CreateEnvironmentFn create, const std::filesystem::path& userData,
                                                   std::string& error) {
  struct Result {
    bool Done = false;
    HRESULT Hr = E_FAIL;
    ComPtr<ICoreWebView2Environment> Environment;
  };
  auto result = std::make_shared<Result>();
  const std::wstring folder = userData.wstring();
  const auto options = EnvironmentOptions::Make();
  HRESULT hr = create(nullptr, folder.empty() ? nullptr : folder.c_str(), options.get(),
                      EnvironmentDone::Make([result](HRESULT h, ICoreWebView2Environment* environment) {
                        result->Hr = h;
                        result->Environment = environment;
                        result->Done = true;
                        return S_OK;
                      }).get());
  if (SUCCEEDED(hr)) {
    PumpUntil([&] { return result->Done; });
    hr = result->Done ? result->Hr : E_ABORT;
  }
  if (FAILED(hr) || !result->Environment) {
    error = "the web view could not be started (error " + HrText(FAILED(hr) ? hr : E_POINTER) + ")";
    return {};
  }
  return result->Environment;
}

bool ButtonHeld() {
  const int button = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  return (::GetAsyncKeyState(button) & 0x8000) != 0;
}

// A window without a frame of its own would cover the task bar when maximised: it takes the
// work area of its monitor instead.
void MaximizeIntoWorkArea(HWND hwnd, MINMAXINFO* info) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT& work = monitor.rcWork;
  const RECT& all = monitor.rcMonitor;
  info->ptMaxPosition = POINT{work.left - all.left, work.top - all.top};
  info->ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
}

struct Shared {
  std::mutex Mutex;
  bool Open = false;  // the native window exists and has not closed
  HWND Window = nullptr;
  std::deque<std::function<void()>> Queue;
};

class Win32KitWindow final : public KitWindow {
public:
  Win32KitWindow(KitWindowOptions options, Events events, ComPtr<ICoreWebView2Environment> environment)
      : options_(std::move(options)), events_(std::move(events)), ui_(std::this_thread::get_id()),
        secret_(RandomSecret()), wideSecret_(win32::Wide(secret_)), shared_(std::make_shared<Shared>()),
        environment_(std::move(environment)) {}

  ~Win32KitWindow() override {
    *alive_ = false;
    {
      std::lock_guard lock(shared_->Mutex);
      shared_->Open = false;
      shared_->Queue.clear();
    }
    if (hwnd_) {
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      ::DestroyWindow(hwnd_);
    }
    CloseView();
    if (icon_) ::DestroyIcon(icon_);
  }

  void LoadRawString(std::string html) override {
    html_ = std::move(html);
    if (view_ && channelReady_) Navigate();
  }

  void WaitForClose() override {
    if (!Build()) {
      Safely(events_.DocumentLoadFailed, "the native window could not be created (error " +
                                             HrText(HRESULT_FROM_WIN32(::GetLastError())) + ")");
      return;
    }
    {
      std::lock_guard lock(shared_->Mutex);
      shared_->Open = true;
      shared_->Window = hwnd_;
      // Actions queued before the window existed run once the loop does.
      if (!shared_->Queue.empty()) ::PostMessageW(hwnd_, kInvokeMessage, 0, 0);
    }
    Safely(events_.WindowCreated);
    // The window's events reach the host from here on, as the loop delivers them.
    created_ = true;
    if (hwnd_) StartView();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    {
      std::lock_guard lock(shared_->Mutex);
      shared_->Open = false;
      shared_->Window = nullptr;
      shared_->Queue.clear();
    }
    // The runtime's objects belong to this thread: none is left to a last holder elsewhere.
    CloseView();
    environment_.reset();
  }

  WindowHandle Handle() const noexcept override { return reinterpret_cast<WindowHandle>(hwnd_); }
  bool Maximized() const noexcept override { return maximized_; }
  bool OnUiThread() const noexcept override { return std::this_thread::get_id() == ui_; }

  void SetMinimized(bool minimized) override {
    if (hwnd_) ::ShowWindow(hwnd_, minimized ? SW_MINIMIZE : SW_RESTORE);
  }
  void SetMaximized(bool maximized) override {
    if (hwnd_) ::ShowWindow(hwnd_, maximized ? SW_MAXIMIZE : SW_RESTORE);
  }
  void Close() override {
    if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  void Invoke(std::function<void()> action) override {
    if (OnUiThread()) {
      action();
      return;
    }
    Later(std::move(action));
  }

  void SendWebMessage(const std::string& text) override {
    {
      std::lock_guard lock(shared_->Mutex);
      if (!shared_->Open) throw InvalidOperationError("The window does not exist.");
    }
    ToPage([this, text = win32::Wide(text)] { view_->PostWebMessageAsString(text.c_str()); });
  }

  void RunScript(const std::string& script) override {
    ToPage([this, script = win32::Wide(script)] { Execute(script); });
  }

  void Reveal(std::int32_t x, std::int32_t y, std::function<void(bool painted)> shown) override {
    if (!hwnd_ || !outOfSight_ || reveal_) return;
    reveal_ = std::make_shared<PendingReveal>(PendingReveal{x, y, std::move(shown)});
    if (options_.RevealPaintLimitMs > 0)
      ::SetTimer(hwnd_, kRevealTimer, static_cast<UINT>(options_.RevealPaintLimitMs), nullptr);
    // The page's picture is asked for once the document is there, so that the window is
    // painted the moment it is shown.
    if (documentLoaded_) CapturePicture();
  }

  void Move(std::int32_t x, std::int32_t y) override {
    if (hwnd_) ::SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void SetBounds(const WindowRect& b, bool move) override {
    if (!hwnd_) return;
    ::SetWindowPos(hwnd_, nullptr, b.X, b.Y, std::max(1, b.Width), std::max(1, b.Height),
                   SWP_NOZORDER | SWP_NOACTIVATE | (move ? 0u : static_cast<UINT>(SWP_NOMOVE)));
  }

  std::optional<WindowRect> GetRect() const override {
    RECT r;
    if (!hwnd_ || !::GetWindowRect(hwnd_, &r)) return std::nullopt;
    return WindowRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  }

  void SetMinimumSize(std::int32_t width, std::int32_t height) override {
    minWidth_ = std::max(1, width);
    minHeight_ = std::max(1, height);
    RECT r;
    if (hwnd_ && ::GetWindowRect(hwnd_, &r) && (r.right - r.left < minWidth_ || r.bottom - r.top < minHeight_))
      ::SetWindowPos(hwnd_, nullptr, 0, 0, std::max<int>(r.right - r.left, minWidth_),
                     std::max<int>(r.bottom - r.top, minHeight_), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void StartDrag() override {
    // The page asks on every press, and its message may come in after the release: only a
    // press still held becomes a move, and only once the pointer moves, so that a double
    // click on the title bar reaches the page.
    if (!hwnd_ || !ButtonHeld()) return;
    ::GetCursorPos(&dragFrom_);
    dragPending_ = true;
    ::SetTimer(hwnd_, kDragTimer, kDragPollMs, nullptr);
  }

  void StartEdgeResize(WindowEdge edge) override {
    const auto code = static_cast<std::int32_t>(edge);
    if (!hwnd_ || code < HTLEFT || code > HTBOTTOMRIGHT || !ButtonHeld()) return;
    // The system's size loop is a nested message loop: it runs from the window's own loop,
    // never inside whatever asked for it (a handler of the web view's events).
    ::PostMessageW(hwnd_, kEdgeResizeMessage, static_cast<WPARAM>(code), 0);
  }

  MonitorHandle NearestMonitor() const noexcept override {
    if (!hwnd_) return PrimaryMonitor();
    return reinterpret_cast<MonitorHandle>(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST));
  }

private:
  struct PendingReveal {
    std::int32_t X;
    std::int32_t Y;
    std::function<void(bool)> Shown;
    bool Asked = false;  // the picture was asked for
    bool Done = false;
  };

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<Win32KitWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<Win32KitWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    return self->OnMessage(message, wParam, lParam);
  }

  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kInvokeMessage:
        RunQueued();
        return 0;
      case kEdgeResizeMessage:
        if (ButtonHeld()) {
          StopDrag();
          BeginSystemLoop(wParam);
        }
        return 0;
      case WM_NCCALCSIZE:
        // Without a frame, the whole window is the client area.
        if (options_.Chromeless && wParam) return 0;
        break;
      case WM_ERASEBKGND:
        return 1;  // the web view paints it all; an erase would flash the class's colour
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (minWidth_ > 0) info->ptMinTrackSize = POINT{minWidth_, minHeight_};
        if (options_.Chromeless) MaximizeIntoWorkArea(hwnd_, info);
        return 0;
      }
      case WM_SIZE:
        OnSize(wParam);
        return 0;
      case WM_MOVE:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        CheckMonitor();
        return 0;
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        CheckMonitor();
        return 0;
      }
      case WM_DISPLAYCHANGE:
        CheckMonitor();
        break;
      case WM_TIMER:
        if (wParam == kRevealTimer) {
          ShowRevealed(false);
          return 0;
        }
        if (wParam == kDragTimer) {
          PollDrag();
          return 0;
        }
        break;
      case WM_SETFOCUS:
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      case WM_DESTROY:
        OnDestroy();
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd_, message, wParam, lParam);
  }

  // Runs the action on the UI thread from the window's loop, after whatever runs there now
  // has returned: the web view allows no nested loop (a box, a dialog, the system's size
  // loop) inside its events, and a host's handler may open one. Actions queued before the
  // window exists run once its loop does.
  void Later(std::function<void()> action) {
    std::lock_guard lock(shared_->Mutex);
    shared_->Queue.push_back(std::move(action));
    if (shared_->Window) ::PostMessageW(shared_->Window, kInvokeMessage, 0, 0);
  }

  void RunQueued() {
    std::deque<std::function<void()>> queued;
    {
      std::lock_guard lock(shared_->Mutex);
      if (!shared_->Open) return;
      queued.swap(shared_->Queue);
    }
    for (auto& action : queued) Safely(action);
  }

  void OnSize(WPARAM kind) {
    RECT client{};
    ::GetClientRect(hwnd_, &client);
    if (controller_) controller_->put_Bounds(client);
    // A minimised window's page neither paints nor runs its animations.
    if (kind == SIZE_MINIMIZED) {
      minimized_ = true;
      if (controller_) controller_->put_IsVisible(FALSE);
      return;
    }
    if (minimized_) {
      minimized_ = false;
      if (controller_) controller_->put_IsVisible(TRUE);
    }
    RECT r{};
    ::GetWindowRect(hwnd_, &r);
    const int width = r.right - r.left, height = r.bottom - r.top;
    const bool resized = width != lastWidth_ || height != lastHeight_;
    lastWidth_ = width;
    lastHeight_ = height;
    // One event for each change: a maximise or a restore is not also a size change.
    if (kind == SIZE_MAXIMIZED && !maximized_) {
      maximized_ = true;
      if (created_) Safely(events_.WindowMaximized);
    } else if (kind == SIZE_RESTORED && maximized_) {
      maximized_ = false;
      if (created_) Safely(events_.WindowRestored);
    } else if (resized && created_) {
      Safely(events_.WindowSizeChanged);
    }
    CheckMonitor();
  }

  void CheckMonitor() {
    const MonitorHandle now = NearestMonitor();
    if (now != 0 && now != monitor_) {
      const bool first = monitor_ == 0;
      monitor_ = now;
      if (!first && created_) Safely(events_.MonitorChanged);
    }
  }

  void OnDestroy() {
    {
      std::lock_guard lock(shared_->Mutex);
      shared_->Open = false;
      shared_->Window = nullptr;
      shared_->Queue.clear();
    }
    ::KillTimer(hwnd_, kRevealTimer);
    ::KillTimer(hwnd_, kDragTimer);
    CloseView();
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    hwnd_ = nullptr;
    ::PostQuitMessage(0);
  }

  void CloseView() {
    // Nothing of this window is called once it closes.
    for (auto& remove : std::exchange(subscriptions_, {})) remove();
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
  }

  // The system's own move or size loop, as a press on the frame would start it.
  void BeginSystemLoop(WPARAM hitCode) {
    POINT at{};
    ::GetCursorPos(&at);
    ::ReleaseCapture();
    ::SendMessageW(hwnd_, WM_NCLBUTTONDOWN, hitCode, MAKELPARAM(at.x, at.y));
  }

  void StopDrag() {
    if (!dragPending_) return;
    dragPending_ = false;
    if (hwnd_) ::KillTimer(hwnd_, kDragTimer);
  }

  void PollDrag() {
    if (!dragPending_) return;
    if (!ButtonHeld()) {
      StopDrag();  // released first: it stays a click
      return;
    }
    POINT now{};
    ::GetCursorPos(&now);
    if (std::abs(now.x - dragFrom_.x) < ::GetSystemMetrics(SM_CXDRAG) &&
        std::abs(now.y - dragFrom_.y) < ::GetSystemMetrics(SM_CYDRAG))
      return;
    StopDrag();
    BeginSystemLoop(HTCAPTION);
  }

  bool Build() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.style = CS_HREDRAW | CS_VREDRAW;
      wc.lpfnWndProc = &Win32KitWindow::WindowProc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      // The program's own icon (its first), where the executable has one.
      wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
      wc.lpszClassName = kWindowClass;
      return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return false;
    DWORD style = options_.Chromeless ? WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME
                                      : WS_OVERLAPPEDWINDOW;
    if (!options_.Resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    style |= WS_CLIPCHILDREN;
    const DWORD exStyle = options_.ToolWindow ? WS_EX_TOOLWINDOW : 0;
    const std::wstring title = win32::Wide(options_.Title);
    ::CreateWindowExW(exStyle, kWindowClass, title.c_str(), style, options_.Left, options_.Top,
                      std::max(1, options_.Width), std::max(1, options_.Height), nullptr, nullptr,
                      ::GetModuleHandleW(nullptr), this);
    if (!hwnd_) return false;
    if (options_.IconFile) {
      icon_ = static_cast<HICON>(::LoadImageW(nullptr, options_.IconFile->c_str(), IMAGE_ICON, 0, 0,
                                              LR_LOADFROMFILE | LR_DEFAULTSIZE));
      if (icon_) {
        ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
        ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
      }
    }
    // The frame is recomputed with the frameless client area before the window is shown.
    ::SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    // Out of sight, the window is shown without activation where no monitor is: the page
    // renders as if in view.
    outOfSight_ = options_.ToolWindow;
    ::ShowWindow(hwnd_, options_.ToolWindow ? SW_SHOWNOACTIVATE : SW_SHOW);
    monitor_ = NearestMonitor();
    return true;
  }

  void StartView() {
    const HRESULT hr = environment_->CreateCoreWebView2Controller(
        hwnd_, ControllerDone::Make([this, alive = alive_](HRESULT h, ICoreWebView2Controller* controller) {
                 if (!*alive) return S_OK;
                 OnController(h, controller);
                 return S_OK;
               }).get());
    if (FAILED(hr)) ViewFailed("the web view could not be created (error " + HrText(hr) + ")");
  }

  // The host is told which step failed and its code, from the window's loop.
  void ViewFailed(std::string reason) {
    Later([this, reason = std::move(reason)] { Safely(events_.DocumentLoadFailed, reason); });
  }

  void OnController(HRESULT hr, ICoreWebView2Controller* controller) {
    if (!hwnd_) return;
    if (FAILED(hr) || !controller) {
      ViewFailed("the web view could not be created (error " + HrText(FAILED(hr) ? hr : E_POINTER) + ")");
      return;
    }
    controller_ = controller;
    ComPtr<ICoreWebView2> view;
    const HRESULT got = controller_->get_CoreWebView2(view.out());
    if (FAILED(got) || !view) {
      ViewFailed("the web view could not be created (error " + HrText(FAILED(got) ? got : E_POINTER) + ")");
      return;
    }
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.out())) && settings) {
      settings->put_IsScriptEnabled(TRUE);
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_AreDevToolsEnabled(options_.DevTools ? TRUE : FALSE);
      settings->put_AreDefaultContextMenusEnabled(options_.ContextMenuEnabled ? TRUE : FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      // A program's page, not a browser tab: no print, find or reload keys, and no alert or
      // confirm box of the browser's own.
      settings->put_AreDefaultScriptDialogsEnabled(FALSE);
      if (auto keys = settings.As<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
        keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    // Until the page's first paint the web view shows this colour, not white.
    if (options_.BackgroundColor) {
      if (auto colored = controller_.As<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        const std::uint32_t rgb = *options_.BackgroundColor;
        colored->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, static_cast<BYTE>(rgb >> 16),
                                                               static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb)});
      }
    }
    Subscribe(view.get());
    RECT client{};
    ::GetClientRect(hwnd_, &client);
    controller_->put_Bounds(client);
    controller_->put_IsVisible(TRUE);
    view_ = view;
    const std::wstring channel = win32::Wide(ChannelScript(secret_));
    const HRESULT added = view_->AddScriptToExecuteOnDocumentCreated(
        channel.c_str(), ScriptAdded::Make([this, alive = alive_](HRESULT h, LPCWSTR) {
                           if (!*alive || !view_) return S_OK;
                           if (FAILED(h)) {
                             ViewFailed("the page's channel could not be added (error " + HrText(h) + ")");
                             return S_OK;
                           }
                           channelReady_ = true;
                           Navigate();
                           return S_OK;
                         }).get());
    if (FAILED(added)) {
      ViewFailed("the page's channel could not be added (error " + HrText(added) + ")");
      return;
    }
  }

  // Subscribes a handler of this window to one of the web view's events; it is removed by its
  // token when the view closes.
  template <class Handler, class Add, class Remove, class Args>
  void Listen(ICoreWebView2* view, Add add, Remove remove, void (Win32KitWindow::*on)(Args*)) {
    EventRegistrationToken token{};
    const HRESULT hr = (view->*add)(Handler::Make([this, alive = alive_, on](ICoreWebView2*, Args* args) {
                                      if (*alive) (this->*on)(args);
                                      return S_OK;
                                    }).get(),
                                    &token);
    if (SUCCEEDED(hr)) subscriptions_.push_back([view = ComPtr<ICoreWebView2>(view), remove, token] { (view.get()->*remove)(token); });
  }

  void Subscribe(ICoreWebView2* view) {
#define VEXIL_LISTEN(Handler, Event, On) \
  Listen<Handler>(view, &ICoreWebView2::add_##Event, &ICoreWebView2::remove_##Event, &Win32KitWindow::On)
    VEXIL_LISTEN(NavigationStarting, NavigationStarting, OnNavigationStarting);
    VEXIL_LISTEN(NavigationStarting, FrameNavigationStarting, CancelFrameNavigation);
    VEXIL_LISTEN(NavigationCompleted, NavigationCompleted, OnNavigationCompleted);
    VEXIL_LISTEN(NewWindowRequested, NewWindowRequested, RefuseNewWindow);
    VEXIL_LISTEN(PermissionRequested, PermissionRequested, DenyPermission);
    VEXIL_LISTEN(MessageReceived, WebMessageReceived, OnWebMessage);
    VEXIL_LISTEN(ProcessFailed, ProcessFailed, OnProcessFailed);
    // Every load of every source (frames and workers too) passes the filter; the older form
    // sees only the document's own.
    if (auto current = ComPtr<ICoreWebView2>(view).As<ICoreWebView2_22>(IID_ICoreWebView2_22)) {
      current->AddWebResourceRequestedFilterWithRequestSourceKinds(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                   COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    } else {
      view->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    VEXIL_LISTEN(ResourceRequested, WebResourceRequested, OnResourceRequested);
#undef VEXIL_LISTEN
  }

  // No frame of the page ever navigates.
  void CancelFrameNavigation(ICoreWebView2NavigationStartingEventArgs* args) { args->put_Cancel(TRUE); }
  void RefuseNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) { args->put_Handled(TRUE); }
  void DenyPermission(ICoreWebView2PermissionRequestedEventArgs* args) {
    args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
  }

  void OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (SUCCEEDED(args->get_ProcessFailedKind(&kind)) &&
        (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
         kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED))
      Later([this] { Safely(events_.WebProcessGone); });
  }

  void Navigate() {
    if (!view_) return;
    navigationId_.reset();
    documentLoaded_ = false;
    const std::wstring text = win32::Wide(html_);
    served_ = html_.size() > kInlineLimitBytes || text.size() * sizeof(wchar_t) > kInlineLimitBytes;
    allowNavigation_ = true;
    const HRESULT hr = served_ ? view_->Navigate(kServedOrigin) : view_->NavigateToString(text.c_str());
    if (FAILED(hr)) {
      allowNavigation_ = false;
      ViewFailed("the document could not be loaded (error " + HrText(hr) + ")");
    }
  }

  void OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    TaskText uri;
    args->get_Uri(uri.out());
    // Only the document's own load goes through, once.
    if (allowNavigation_ && (!served_ || uri.view() == kServedOrigin)) {
      allowNavigation_ = false;
      UINT64 id = 0;
      if (SUCCEEDED(args->get_NavigationId(&id))) navigationId_ = id;
      return;
    }
    args->put_Cancel(TRUE);
  }

  void OnNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    if (!navigationId_ || FAILED(args->get_NavigationId(&id)) || id != *navigationId_) return;
    BOOL success = FALSE;
    args->get_IsSuccess(&success);
    if (!success) {
      COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
      args->get_WebErrorStatus(&status);
      ViewFailed("the document could not be loaded (web error " + std::to_string(static_cast<int>(status)) + ")");
      return;
    }
    documentLoaded_ = true;
    // What was sent before the page was there reaches it now.
    for (auto& send : std::exchange(pendingPage_, {})) Safely(send);
    Safely(events_.DocumentLoaded);
    if (reveal_ && !reveal_->Asked) CapturePicture();
  }

  void OnWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // Only the loaded document's main frame speaks to the host.
    if (!view_) return;
    TaskText source, document;
    if (FAILED(args->get_Source(source.out())) || FAILED(view_->get_Source(document.out())) ||
        source.view() != document.view())
      return;
    TaskText message;
    if (FAILED(args->TryGetWebMessageAsString(message.out()))) return;
    const std::wstring_view text = message.view();
    if (!text.starts_with(wideSecret_)) return;
    Later([this, text = win32::Utf8(text.substr(wideSecret_.size()))] { Safely(events_.WebMessageReceived, text); });
  }

  void OnResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context{};
    TaskText uri;
    if (FAILED(args->get_Request(request.out())) || !request || FAILED(request->get_Uri(uri.out())) ||
        FAILED(args->get_ResourceContext(&context)))
      return Refuse(args);
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT && served_ && uri.view() == kServedOrigin) {
      ComPtr<IStream> content = ComPtr<IStream>::Adopt(
          ::SHCreateMemStream(reinterpret_cast<const BYTE*>(html_.data()), static_cast<UINT>(html_.size())));
      ComPtr<ICoreWebView2WebResourceResponse> response;
      if (content && SUCCEEDED(environment_->CreateWebResourceResponse(
                         content.get(), 200, L"OK", L"Content-Type: text/html; charset=utf-8", response.out())))
        args->put_Response(response.get());
      return;
    }
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE && uri.view().starts_with(L"https://")) return;
    Refuse(args);
  }

  void Refuse(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"", response.out())))
      args->put_Response(response.get());
  }

  // Hands something to the page on the UI thread; before the document is there, it waits.
  void ToPage(std::function<void()> send) {
    Invoke([this, send = std::move(send)]() mutable {
      if (view_ && documentLoaded_) {
        send();
      } else {
        pendingPage_.push_back(std::move(send));
      }
    });
  }

  void Execute(const std::wstring& script) {
    view_->ExecuteScript(script.c_str(), ScriptRun::Make({}).get());
  }

  void CapturePicture() {
    if (!reveal_ || reveal_->Asked || reveal_->Done) return;
    reveal_->Asked = true;
    ComPtr<IStream> picture = ComPtr<IStream>::Adopt(::SHCreateMemStream(nullptr, 0));
    if (!view_ || !picture) {
      ShowRevealed(false);
      return;
    }
    const auto pending = reveal_;
    const HRESULT hr = view_->CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG, picture.get(),
                                             PreviewDone::Make([this, alive = alive_, pending, picture](HRESULT h) {
                                               if (*alive && pending == reveal_) ShowRevealed(SUCCEEDED(h));
                                               return S_OK;
                                             }).get());
    if (FAILED(hr)) ShowRevealed(false);
  }

  void ShowRevealed(bool painted) {
    if (!reveal_ || reveal_->Done || !hwnd_) return;
    reveal_->Done = true;
    ::KillTimer(hwnd_, kRevealTimer);
    outOfSight_ = false;
    // Hidden while its style changes, so that the task bar takes the window in as it shows.
    ::ShowWindow(hwnd_, SW_HIDE);
    const LONG_PTR ex = ::GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    ::SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, (ex & ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW)) | WS_EX_APPWINDOW);
    ::SetWindowPos(hwnd_, HWND_TOP, reveal_->X, reveal_->Y, 0, 0, SWP_NOSIZE | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
    ::SetForegroundWindow(hwnd_);
    Safely(reveal_->Shown, painted);
  }

  KitWindowOptions options_;
  Events events_;
  std::thread::id ui_;
  std::string secret_;
  std::wstring wideSecret_;  // as each message from the page starts
  std::shared_ptr<Shared> shared_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string html_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  bool created_ = false;
  bool channelReady_ = false;
  bool served_ = false;
  bool allowNavigation_ = false;
  std::optional<UINT64> navigationId_;
  bool documentLoaded_ = false;
  std::vector<std::function<void()>> pendingPage_;  // in the order they were asked for
  std::vector<std::function<void()>> subscriptions_;  // each removes one handler from the view
  bool minimized_ = false;
  bool outOfSight_ = false;
  std::shared_ptr<PendingReveal> reveal_;
  std::atomic<bool> maximized_{false};
  int lastWidth_ = -1;
  int lastHeight_ = -1;
  std::int32_t minWidth_ = 0;
  std::int32_t minHeight_ = 0;
  bool dragPending_ = false;
  POINT dragFrom_{};
  MonitorHandle monitor_ = 0;
};

}  // namespace

bool KitWindow::Initialize(std::string& error) {
  // The manifest declares per-monitor awareness; a process started without it (a test) asks
  // for the same here. Refused when already set, which is fine.
  static const bool aware = [] {
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return true;
  }();
  (void)aware;
  // The web view needs a single-threaded apartment on the window's thread.
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (hr == RPC_E_CHANGED_MODE) {
    error = "the window's thread is in COM's multi-threaded apartment";
    return false;
  }
  if (FAILED(hr)) {
    error = "COM could not be started (error " + HrText(hr) + ")";
    return false;
  }
  return true;
}

std::unique_ptr<KitWindow> KitWindow::Create(const KitWindowOptions& options, Events events, std::string& error) {
  if (!Initialize(error)) return nullptr;
  const CreateEnvironmentFn create = LoadLoader(error);
  if (!create) return nullptr;
  auto environment = CreateEnvironment(create, options.TemporaryFilesPath, error);
  if (!environment) return nullptr;
  return std::make_unique<Win32KitWindow>(options, std::move(events), std::move(environment));
}

}  // namespace vexil::platform
