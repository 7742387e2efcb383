#pragma once
// The window kit: one native window holding a web view that shows a document given as text,
// with a text channel both ways between the page and the host, the window's events, and the
// window functions the host needs (move, resize, drag, edge resize, minimise, maximise).
//
// All sizes and positions are physical pixels. Everything except Invoke, SendWebMessage and
// RunScript must be called on the UI thread (the thread that calls WaitForClose).
//
// The page sees the channel as window.external.sendMessage(text) and
// window.external.receiveMessage(callback). Only the main frame of the loaded document gets
// it, and only its messages reach WebMessageReceived.
//
// The web view shows the given document and nothing else: it never navigates away, and the
// only loads it lets through are the document's own data (data: images and fonts) and images
// from https addresses, whatever the page asks for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/monitors.h"

namespace vexil::platform {

using WindowHandle = std::uintptr_t;  // 0 before the native window exists

// How Create's error begins when the kit's own library is missing or refused (as opposed to
// a window or web view that could not be started).
inline constexpr std::string_view kKitLibraryFailure = "the window kit's library could not be loaded: ";

struct KitWindowOptions {
  std::string Title;
  // Where the web view keeps its data; empty keeps nothing on disk.
  std::filesystem::path TemporaryFilesPath;
  std::int32_t Width = 800;
  std::int32_t Height = 600;
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  bool Chromeless = false;        // no system title bar or frame
  bool Resizable = true;
  bool ContextMenuEnabled = true;
  bool DevTools = false;
  // Created out of sight: no task bar entry, and kept where the window manager cannot
  // move it onto the screen, while the page still renders; until Reveal.
  bool ToolWindow = false;
  // How long Reveal waits for the page's picture before it shows the window without it; 0
  // waits for the picture however long it takes. The picture comes in a fraction of a second,
  // but a cold start on a busy machine has taken seconds; a web process that is gone answers
  // at once, so only a hung one waits this long.
  std::int32_t RevealPaintLimitMs = 5000;
  std::optional<std::filesystem::path> IconFile;
  // What the web view shows until the page paints (0xRRGGBB, opaque); none: the web view's own.
  std::optional<std::uint32_t> BackgroundColor;
};

// Edges for StartEdgeResize, numbered as the page's grips send them.
enum class WindowEdge : std::int32_t {
  Left = 10,
  Right = 11,
  Top = 12,
  TopLeft = 13,
  TopRight = 14,
  Bottom = 15,
  BottomLeft = 16,
  BottomRight = 17,
};

struct WindowRect {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

class KitWindow {
public:
  struct Events {
    std::function<void()> WindowCreated;          // on the UI thread, before the loop runs
    // The page's exact text, on the UI thread; a handler may open a nested loop (a box, a
    // dialog). On Windows it is raised from the window's loop once the web view's own event
    // has returned, as that web view allows no nested loop inside its events; GTK's does.
    std::function<void(const std::string&)> WebMessageReceived;
    std::function<void()> WindowSizeChanged;
    std::function<void()> WindowMaximized;
    std::function<void()> WindowRestored;
    std::function<void()> MonitorChanged;        // the window now lies mostly on another monitor
    std::function<void()> DocumentLoaded;        // the document and its resources have loaded
    // The document could not be shown: the step that failed and its error code, e.g. "the web
    // view could not be created (error 0x80070005)".
    std::function<void(const std::string& reason)> DocumentLoadFailed;
    std::function<void()> WebProcessGone;        // the page's renderer ended
  };

  // Connects to the display; monitor queries work from then on. False, with the reason in
  // `error`, when no display can be opened. Safe to call again.
  [[nodiscard]] static bool Initialize(std::string& error);

  // Fails (returns none, with the reason in `error`) when no display can be opened.
  [[nodiscard]] static std::unique_ptr<KitWindow> Create(const KitWindowOptions& options, Events events,
                                                         std::string& error);
  virtual ~KitWindow() = default;

  // The document shown when the window is created (or at once, when it already is).
  virtual void LoadRawString(std::string html) = 0;

  // Creates the native window and its web view, raises WindowCreated, runs the message loop
  // until the window closes. Returns once.
  virtual void WaitForClose() = 0;

  [[nodiscard]] virtual WindowHandle Handle() const noexcept = 0;
  [[nodiscard]] virtual bool Maximized() const noexcept = 0;
  [[nodiscard]] virtual bool OnUiThread() const noexcept = 0;

  virtual void SetMinimized(bool minimized) = 0;
  virtual void SetMaximized(bool maximized) = 0;
  virtual void Close() = 0;

  // Runs the action on the UI thread: at once when already on it, else queued to it. Safe
  // from any thread; actions queued after the window closed are dropped.
  virtual void Invoke(std::function<void()> action) = 0;

  // Posts a text to the page's receive callback; any thread. Throws InvalidOperationError
  // before the native window exists or after it closed.
  virtual void SendWebMessage(const std::string& text) = 0;

  // Runs a script in the page's main frame (tests and benchmarks only deliver page messages
  // this way).
  virtual void RunScript(const std::string& script) = 0;

  // Window functions.
  // Brings a window created with ToolWindow into view at (x, y), with its task bar entry and
  // in front. The window appears with the page already painted in it (never a blank or flat
  // frame), or unpainted once RevealPaintLimitMs have passed without the page's picture;
  // `shown` then runs on the UI thread, told whether the picture was there. Does nothing for
  // a window already in view.
  virtual void Reveal(std::int32_t x, std::int32_t y, std::function<void(bool painted)> shown) = 0;
  virtual void Move(std::int32_t x, std::int32_t y) = 0;
  virtual void SetBounds(const WindowRect& bounds, bool move) = 0;
  [[nodiscard]] virtual std::optional<WindowRect> GetRect() const = 0;
  virtual void SetMinimumSize(std::int32_t width, std::int32_t height) = 0;
  // Hands the window to the window manager's move once the pointer, still pressed on the
  // page since the last press, moves past the drag threshold; a press that is released first
  // stays a click (so a double click reaches the page). Nothing when no button is held.
  virtual void StartDrag() = 0;
  // Hands the window to the window manager's resize at that edge, from the point where the
  // button still held went down on the page. Nothing when no button is held.
  virtual void StartEdgeResize(WindowEdge edge) = 0;
  [[nodiscard]] virtual MonitorHandle NearestMonitor() const noexcept = 0;
};

}  // namespace vexil::platform
