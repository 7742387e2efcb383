// The window kit over GTK 3 and WebKitGTK 4.1.
//
// The web view only ever shows the one document it was given: every other navigation, new
// window, download and drop is refused, a content filter refuses every load but the
// document's own data and https images, and only messages from that document's main frame
// reach the host (the channel object exists only in the main frame, and each message carries
// a per-window secret that the page's own code cannot read).
#include "platform/window_kit.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/common/window_kit_system.h"
#include "platform/memory_release.h"
#include "util/error.h"
#include "util/quoted_text.h"

namespace vexil::platform {
namespace {

using window_kit::RandomSecret;
using window_kit::Safely;

// The document's address. A scheme of our own gives the page a stable, secure origin while
// serving nothing: every request for it is answered with an error.
constexpr const char* kScheme = "vexil";
constexpr const char* kBaseUri = "vexil://app/";
constexpr const char* kHandlerName = "vexilHost";

// Memory budgets of the web view's processes, in MB. Once every tab has been drawn the
// page's process held 40-57 MB of heap, about 23 once it gave back what it no longer used;
// the network process 10, and under 7. Each checks itself at WebKit's own pace (every 30 s):
// a check reads the process's whole memory map, some 20 ms of processor time.
constexpr guint kPageMemoryLimitMb = 100;
constexpr guint kNetworkMemoryLimitMb = 24;

// The work done for the page runs on the pool's threads, and the C library keeps what each
// thread freed in that thread's own heap: after every tab had been opened the host held some
// megabytes of free heap for good. Once the page and the host have said nothing to each
// other for this long, the free pages go back to the system.
constexpr gint64 kTrimAfterQuietUs = 3 * G_USEC_PER_SEC;

// Every load is blocked but the document itself, its own data (images and fonts as data:
// addresses) and images from https addresses (the home feed's pictures). The filter sits in
// the web view, below the page, so no markup or script of the page can lift it.
constexpr const char* kContentRules = R"JSON([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^vexil://app/$", "resource-type": ["document"]}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:", "resource-type": ["image", "font"]}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^https://", "resource-type": ["image"]}, "action": {"type": "ignore-previous-rules"}}
])JSON";

std::string ChannelScript(const std::string& secret) {
  return window_kit::ChannelScript(
      std::string("window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.") + kHandlerName,
      secret, "Object.defineProperty(window, '__vexilDeliver', { value: deliver, configurable: false, writable: false });");
}

struct Shared {
  std::mutex Mutex;
  bool Open = false;  // the native window exists and has not closed
};

class GtkKitWindow final : public KitWindow {
public:
  GtkKitWindow(KitWindowOptions options, Events events)
      : options_(std::move(options)), events_(std::move(events)), ui_(std::this_thread::get_id()),
        secret_(RandomSecret()), shared_(std::make_shared<Shared>()) {}

  ~GtkKitWindow() override {
    if (trimTimer_) g_source_remove(trimTimer_);
    {
      std::lock_guard lock(shared_->Mutex);
      shared_->Open = false;
    }
    *alive_ = false;
    DropCover();
    if (window_) gtk_widget_destroy(window_);
  }

  void LoadRawString(std::string html) override {
    html_ = std::move(html);
    if (view_) Load();
  }

  void WaitForClose() override {
    Build();
    {
      std::lock_guard lock(shared_->Mutex);
      shared_->Open = true;
    }
    // Without its filter the document is never shown.
    if (filtered_) Load();
    Safely(events_.WindowCreated);
    if (!filtered_) {
      Safely(events_.DocumentLoadFailed, "the content filter could not be set up: " + filterError_);
    }
    if (window_) gtk_main();
    {
      std::lock_guard lock(shared_->Mutex);
      shared_->Open = false;
    }
  }

  WindowHandle Handle() const noexcept override { return reinterpret_cast<WindowHandle>(gdkWindow()); }
  bool Maximized() const noexcept override { return maximized_; }
  bool OnUiThread() const noexcept override { return std::this_thread::get_id() == ui_; }

  void SetMinimized(bool minimized) override {
    if (!window_) return;
    if (minimized) {
      gtk_window_iconify(GTK_WINDOW(window_));
    } else {
      gtk_window_deiconify(GTK_WINDOW(window_));
    }
  }
  void SetMaximized(bool maximized) override {
    if (!window_) return;
    if (maximized) {
      gtk_window_maximize(GTK_WINDOW(window_));
    } else {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    }
  }
  void Close() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }

  void Invoke(std::function<void()> action) override {
    if (OnUiThread()) {
      action();
      return;
    }
    struct Call {
      std::shared_ptr<Shared> State;
      std::function<void()> Action;
    };
    auto* call = new Call{shared_, std::move(action)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          bool open;
          {
            std::lock_guard lock(c->State->Mutex);
            open = c->State->Open;
          }
          if (open) Safely(c->Action);
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
  }

  void SendWebMessage(const std::string& text) override {
    {
      std::lock_guard lock(shared_->Mutex);
      if (!shared_->Open) throw InvalidOperationError("The window does not exist.");
    }
    std::string script = "window.__vexilDeliver(" + util::Quoted(text) + ");";
    Invoke([this, script = std::move(script)] { Evaluate(script); });
  }

  void RunScript(const std::string& script) override {
    Invoke([this, script] { Evaluate(script); });
  }

  void Reveal(std::int32_t x, std::int32_t y, std::function<void(bool painted)> shown) override {
    if (!window_ || !outOfSight_ || revealing_) return;
    revealing_ = true;
    // The page's picture is taken first, so that the window is painted the moment it is
    // mapped; a picture that does not come in time (when there is a limit) does not hold the
    // window back.
    auto pending = std::make_shared<PendingReveal>(PendingReveal{this, alive_, x, y, std::move(shown)});
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<PendingReveal>> p(static_cast<std::shared_ptr<PendingReveal>*>(data));
          cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          ShowRevealed(**p, picture);
          if (picture) cairo_surface_destroy(picture);
        },
        new std::shared_ptr<PendingReveal>(pending));
    if (options_.RevealPaintLimitMs <= 0) return;
    pending->Timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(options_.RevealPaintLimitMs),
        [](gpointer data) -> gboolean {
          auto& p = **static_cast<std::shared_ptr<PendingReveal>*>(data);
          p.Timeout = 0;
          ShowRevealed(p, nullptr);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PendingReveal>(pending),
        [](gpointer data) { delete static_cast<std::shared_ptr<PendingReveal>*>(data); });
  }

  void Move(std::int32_t x, std::int32_t y) override {
    if (!window_) return;
    const int f = Factor();
    gtk_window_move(GTK_WINDOW(window_), x / f, y / f);
  }

  void SetBounds(const WindowRect& b, bool move) override {
    if (!window_) return;
    const int f = Factor();
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, b.Width / f), std::max(1, b.Height / f));
    if (move) gtk_window_move(GTK_WINDOW(window_), b.X / f, b.Y / f);
  }

  std::optional<WindowRect> GetRect() const override {
    if (!window_ || !gtk_widget_get_realized(window_)) return std::nullopt;
    const int f = Factor();
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return WindowRect{x * f, y * f, w * f, h * f};
  }

  void SetMinimumSize(std::int32_t width, std::int32_t height) override {
    if (!window_) return;
    const int f = Factor();
    GdkGeometry geometry{};
    geometry.min_width = std::max(1, width / f);
    geometry.min_height = std::max(1, height / f);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  void StartDrag() override {
    // The page asks on every press, and its message may come in after the release: only a
    // press still held becomes a move, and only once the pointer moves.
    if (!window_ || !press_.Held) return;
    int x = 0, y = 0;
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(view_)); w && PointerIn(w, x, y) &&
        gtk_drag_check_threshold(GTK_WIDGET(view_), static_cast<int>(press_.X), static_cast<int>(press_.Y), x, y)) {
      BeginMove(GDK_CURRENT_TIME);
      return;
    }
    press_.DragPending = true;
  }

  void StartEdgeResize(WindowEdge edge) override {
    // As with a move: only a press still held becomes a resize, and it starts from the press
    // point, so that the pointer's way since then counts even when the page's message came
    // in late.
    if (!window_ || !press_.Held) return;
    GdkWindowEdge e;
    switch (edge) {
      case WindowEdge::Left: e = GDK_WINDOW_EDGE_WEST; break;
      case WindowEdge::Right: e = GDK_WINDOW_EDGE_EAST; break;
      case WindowEdge::Top: e = GDK_WINDOW_EDGE_NORTH; break;
      case WindowEdge::TopLeft: e = GDK_WINDOW_EDGE_NORTH_WEST; break;
      case WindowEdge::TopRight: e = GDK_WINDOW_EDGE_NORTH_EAST; break;
      case WindowEdge::Bottom: e = GDK_WINDOW_EDGE_SOUTH; break;
      case WindowEdge::BottomLeft: e = GDK_WINDOW_EDGE_SOUTH_WEST; break;
      case WindowEdge::BottomRight: e = GDK_WINDOW_EDGE_SOUTH_EAST; break;
      default: return;
    }
    const Press press = press_;
    press_ = Press{};  // the release goes to the window manager's resize
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), e, 1, static_cast<int>(press.RootX),
                                 static_cast<int>(press.RootY), GDK_CURRENT_TIME);
  }

  MonitorHandle NearestMonitor() const noexcept override {
    GdkWindow* w = gdkWindow();
    if (!w) return PrimaryMonitor();
    return reinterpret_cast<MonitorHandle>(gdk_display_get_monitor_at_window(gdk_window_get_display(w), w));
  }

private:
  struct PendingReveal {
    GtkKitWindow* Self;
    std::shared_ptr<bool> Alive;
    std::int32_t X;
    std::int32_t Y;
    std::function<void(bool)> Shown;
    guint Timeout = 0;
    bool Done = false;
  };

  // The last left-button press on the page, while it is held.
  struct Press {
    bool Held = false;
    bool DragPending = false;
    double X = 0, Y = 0;          // in the view
    double RootX = 0, RootY = 0;  // on the screen
  };

  static void ShowRevealed(PendingReveal& p, cairo_surface_t* picture) {
    if (p.Done || !*p.Alive) return;
    p.Done = true;
    if (p.Timeout) {
      g_source_remove(p.Timeout);
      p.Timeout = 0;
    }
    GtkKitWindow* self = p.Self;
    if (!self->window_) return;
    if (picture) self->SetCover(picture);
    // Unmapped first: the window manager takes a window over only when it is mapped.
    self->outOfSight_ = false;
    gtk_widget_hide(self->window_);
    if (GdkWindow* w = self->gdkWindow()) gdk_window_set_override_redirect(w, FALSE);
    SetToolWindow(self->window_, false);
    self->Move(p.X, p.Y);
    gtk_window_present(GTK_WINDOW(self->window_));
    self->SetBackground();  // again: GTK may reset it while it maps the window
    Safely(p.Shown, picture != nullptr);
  }

  static void SetToolWindow(GtkWidget* window, bool tool) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), tool);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), tool);
  }

  // The page's picture becomes the window's background and is drawn beneath the web view,
  // so the window shows the page from its first frame on screen, also before the web view
  // paints again; it is dropped once the window's size changes.
  void SetCover(cairo_surface_t* picture) {
    GdkWindow* w = gdkWindow();
    if (!w) return;
    DropCover();
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    width = std::max(1, width);
    height = std::max(1, height);
#ifdef GDK_WINDOWING_X11
    // What the display shows before the first draw: the window's background, as a pixmap of
    // our own (GDK only passes plain colours on). The draws beneath the web view take the
    // picture from that pixmap too: a copy on our side (a shared-memory image of the window's
    // size) would be kept for as long as the window keeps its size.
    if (GDK_IS_X11_WINDOW(w)) {
      Display* display = GDK_WINDOW_XDISPLAY(w);
      const Window xid = GDK_WINDOW_XID(w);
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, xid, &attributes)) {
        const int f = gdk_window_get_scale_factor(w);
        background_ = XCreatePixmap(display, xid, width * f, height * f, attributes.depth);
        cover_ = cairo_xlib_surface_create(display, background_, attributes.visual, width * f, height * f);
        cairo_surface_set_device_scale(cover_, f, f);
        Paint(cover_, picture);
        cairo_surface_flush(cover_);
        SetBackground();
        return;
      }
    }
#endif
    cover_ = gdk_window_create_similar_image_surface(w, CAIRO_FORMAT_RGB24, width, height, 0);
    Paint(cover_, picture);
  }

  void SetBackground() {
#ifdef GDK_WINDOWING_X11
    if (GdkWindow* w = gdkWindow(); w && background_) {
      XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), background_);
      XFlush(GDK_WINDOW_XDISPLAY(w));
    }
#endif
  }

  static void Paint(cairo_surface_t* target, cairo_surface_t* picture) {
    cairo_t* cr = cairo_create(target);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }

  void DropCover() {
    // The cover may draw from the pixmap: it goes first.
    if (cover_) {
      cairo_surface_finish(cover_);
      cairo_surface_destroy(cover_);
    }
    cover_ = nullptr;
#ifdef GDK_WINDOWING_X11
    if (background_) {
      if (GdkWindow* w = gdkWindow()) {
        XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), None);
        XFreePixmap(GDK_WINDOW_XDISPLAY(w), background_);
      }
      background_ = 0;
    }
#endif
  }

  gboolean OnDraw(cairo_t* cr) {
    if (!cover_) return FALSE;
    cairo_set_source_surface(cr, cover_, 0, 0);
    cairo_paint(cr);
    if (view_) gtk_container_propagate_draw(GTK_CONTAINER(window_), GTK_WIDGET(view_), cr);
    return TRUE;
  }

  void OnPress(const GdkEventButton* e) {
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return;
    press_ = Press{true, false, e->x, e->y, e->x_root, e->y_root};
  }

  void OnRelease(const GdkEventButton* e) {
    if (e->button == 1) press_ = Press{};
  }

  void OnMotion(const GdkEventMotion* e) {
    if (!press_.DragPending || !(e->state & GDK_BUTTON1_MASK)) return;
    if (gtk_drag_check_threshold(GTK_WIDGET(view_), static_cast<int>(press_.X), static_cast<int>(press_.Y),
                                 static_cast<int>(e->x), static_cast<int>(e->y)))
      BeginMove(e->time);
  }

  // From the press point, so the window keeps the spot that was grabbed under the pointer.
  void BeginMove(guint32 time) {
    const Press press = press_;
    press_ = Press{};  // the release goes to the window manager's move
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, static_cast<int>(press.RootX), static_cast<int>(press.RootY),
                               time);
  }

  static bool PointerIn(GdkWindow* window, int& x, int& y) {
    GdkDisplay* display = gdk_window_get_display(window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    return true;
  }

  // Compiles the content filter and adds it to the view's content. Runs before the loop
  // does, so waiting here for the compilation delays nothing else.
  bool AddContentFilter(WebKitUserContentManager* content) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir;
    bool scratch = options_.TemporaryFilesPath.empty();
    if (scratch) {
      gchar* made = g_dir_make_tmp("vexil-filter-XXXXXX", nullptr);
      if (!made) {
        filterError_ = "no folder for the filter";
        return false;
      }
      dir = made;
      g_free(made);
    } else {
      dir = options_.TemporaryFilesPath / "content-filters";
    }
    struct Wait {
      WebKitUserContentFilter* Filter = nullptr;
      std::string Error;
      bool Done = false;
    } wait;
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    GBytes* rules = g_bytes_new_static(kContentRules, std::char_traits<char>::length(kContentRules));
    webkit_user_content_filter_store_save(
        store, "document-only", rules, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          w->Filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result,
                                                                   &error);
          if (error) {
            w->Error = error->message;
            g_error_free(error);
          }
          w->Done = true;
        },
        &wait);
    while (!wait.Done) g_main_context_iteration(nullptr, TRUE);
    g_bytes_unref(rules);
    g_object_unref(store);
    if (scratch) fs::remove_all(dir, ec);  // the filter is in memory now
    if (!wait.Filter) {
      filterError_ = wait.Error.empty() ? "unknown failure" : wait.Error;
      return false;
    }
    webkit_user_content_manager_add_filter(content, wait.Filter);
    webkit_user_content_filter_unref(wait.Filter);
    return true;
  }

  GdkWindow* gdkWindow() const noexcept { return window_ ? gtk_widget_get_window(window_) : nullptr; }

  // Physical pixels per GTK pixel.
  int Factor() const noexcept {
    if (window_) return std::max(1, gtk_widget_get_scale_factor(window_));
    GdkMonitor* m = reinterpret_cast<GdkMonitor*>(PrimaryMonitor());
    return m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  }

  void Evaluate(const std::string& script) {
    if (!view_) return;
    TrimWhenQuiet();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void Load() {
    allowInitialLoad_ = true;
    webkit_web_view_load_html(view_, html_.c_str(), kBaseUri);
    // The web view took its own copy, and the document is never loaded again.
    std::string().swap(html_);
    TrimWhenQuiet();
  }

  void Build() {
    const int f = Factor();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, options_.Title.c_str());
    gtk_window_set_decorated(win, !options_.Chromeless);
    gtk_window_set_resizable(win, options_.Resizable);
    gtk_window_set_default_size(win, std::max(1, options_.Width / f), std::max(1, options_.Height / f));
    gtk_window_move(win, options_.Left / f, options_.Top / f);
    if (options_.ToolWindow) SetToolWindow(window_, true);
    if (options_.IconFile) gtk_window_set_icon_from_file(win, options_.IconFile->c_str(), nullptr);

    WebKitWebsiteDataManager* data = nullptr;
    if (options_.TemporaryFilesPath.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::string base = options_.TemporaryFilesPath.string();
      const std::string cache = (options_.TemporaryFilesPath / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    }
    // Left to themselves the web view's processes give memory back only when the whole
    // system runs short: the page's process kept the freed heap of every tab it had drawn.
    // With a budget of their own they give back caches and free heap once above a third of
    // it, and collect and drop decoded data above half; they are never killed.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    // The network process only fetches the home feed's pictures.
    webkit_memory_pressure_settings_set_memory_limit(pressure, kNetworkMemoryLimitMb);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);  // for network processes started later
    webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        [](WebKitURISchemeRequest* request, gpointer) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nothing is served here.");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
        },
        nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
    g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                       static_cast<GtkKitWindow*>(self)->OnScriptMessage(result);
                     }),
                     this);
    filtered_ = AddContentFilter(content);
    const std::string channel = ChannelScript(secret_);
    WebKitUserScript* script =
        webkit_user_script_new(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    g_object_unref(context);
    g_object_unref(content);
    if (options_.BackgroundColor) {
      const std::uint32_t rgb = *options_.BackgroundColor;
      const GdkRGBA color{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
      webkit_web_view_set_background_color(view_, &color);
    }

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options_.DevTools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The page is one plain document whose only motion is short glides, which the web process
    // draws well enough itself. Composited through GL (a software GL where there is no GPU) it
    // kept every layer's tiles and the GL caches of each tab it had shown, for its whole life:
    // after every tab it held more than twice what a window drawing the same document holds.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkKitWindow::OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                       webkit_permission_request_deny(request);
                       return TRUE;
                     }),
                     nullptr);
    if (!options_.ContextMenuEnabled) {
      g_signal_connect(view_, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                      -> gboolean { return TRUE; }),
                       nullptr);
    }
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* w = static_cast<GtkKitWindow*>(self);
                       if (event == WEBKIT_LOAD_COMMITTED) w->allowInitialLoad_ = false;
                       if (event == WEBKIT_LOAD_FINISHED) Safely(w->events_.DocumentLoaded);
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkKitWindow*>(self);
                       // A refused navigation reports itself as a failed load of another address.
                       if (uri && std::string_view(uri) == kBaseUri)
                         Safely(w->events_.DocumentLoadFailed,
                                "the document could not be loaded (error " + std::to_string(error ? error->code : 0) +
                                    (error && error->message ? ": " + std::string(error->message) : std::string()) + ")");
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       auto* w = static_cast<GtkKitWindow*>(self);
                       Safely(w->events_.WebProcessGone);
                     }),
                     this);

    // Watched before the view handles them: a title-bar press becomes a move only once the
    // pointer moves, so that a double click reaches the page.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       static_cast<GtkKitWindow*>(self)->OnPress(e);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       static_cast<GtkKitWindow*>(self)->OnRelease(e);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer self) -> gboolean {
                       static_cast<GtkKitWindow*>(self)->OnMotion(e);
                       return FALSE;
                     }),
                     this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       return static_cast<GtkKitWindow*>(self)->OnDraw(cr);
                     }),
                     this);

    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                       static_cast<GtkKitWindow*>(self)->OnConfigure(e);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       static_cast<GtkKitWindow*>(self)->OnWindowState(e);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* w = static_cast<GtkKitWindow*>(self);
                       {
                         std::lock_guard lock(w->shared_->Mutex);
                         w->shared_->Open = false;
                       }
                       w->DropCover();
                       w->window_ = nullptr;
                       w->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    ShowOutOfSightOrNormally();
    // No drop reaches the page: a dropped file would otherwise be opened as a navigation
    // (which the policy refuses as well).
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    monitor_ = NearestMonitor();
  }

  // A window manager keeps a managed window on the screen, whatever position it asks for.
  // On X11 the out-of-sight window is therefore left unmanaged (override-redirect) at its
  // off-screen position, where the page renders as if shown. Where that is impossible, it is
  // realized but not shown.
  void ShowOutOfSightOrNormally() {
    if (!options_.ToolWindow) {
      gtk_widget_show_all(window_);
      return;
    }
    outOfSight_ = true;
    gtk_widget_realize(window_);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) {
      gdk_window_set_override_redirect(gdkWindow(), TRUE);
      gtk_widget_show_all(window_);
      return;
    }
#endif
    gtk_widget_show(GTK_WIDGET(view_));
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<GtkKitWindow*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (self->allowInitialLoad_ && uri && std::string_view(uri) == kBaseUri) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Nothing is ever downloaded.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  }

  // Gives the free heap back once nothing has passed between page and host for a while:
  // each call moves that moment on. On the UI thread.
  void TrimWhenQuiet() {
    lastTraffic_ = g_get_monotonic_time();
    if (!trimTimer_) ArmTrim(kTrimAfterQuietUs);
  }

  void ArmTrim(gint64 us) {
    trimTimer_ = g_timeout_add(static_cast<guint>(us / 1000 + 1), &GtkKitWindow::OnTrimTimer, this);
  }

  // One timer at a time: traffic in the meantime only moves the moment on.
  static gboolean OnTrimTimer(gpointer data) {
    auto* self = static_cast<GtkKitWindow*>(data);
    self->trimTimer_ = 0;
    const gint64 quietFor = g_get_monotonic_time() - self->lastTraffic_;
    if (quietFor < kTrimAfterQuietUs) {
      self->ArmTrim(kTrimAfterQuietUs - quietFor);
    } else {
      memory_release::ReleaseFreeHeap();
    }
    return G_SOURCE_REMOVE;
  }

  void OnScriptMessage(WebKitJavascriptResult* result) {
    TrimWhenQuiet();
    // Only the loaded document speaks to the host.
    const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || std::string_view(uri) != kBaseUri) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    if (!text.starts_with(secret_)) return;
    text.erase(0, secret_.size());
    Safely(events_.WebMessageReceived, text);
  }

  void OnConfigure(const GdkEventConfigure* e) {
    if (e->width != lastWidth_ || e->height != lastHeight_) {
      if (lastWidth_ != -1) DropCover();  // the picture no longer fits
      lastWidth_ = e->width;
      lastHeight_ = e->height;
      Safely(events_.WindowSizeChanged);
    }
    const MonitorHandle now = NearestMonitor();
    if (now != 0 && now != monitor_) {
      monitor_ = now;
      Safely(events_.MonitorChanged);
    }
  }

  void OnWindowState(const GdkEventWindowState* e) {
    if (!(e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return;
    maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    Safely(maximized_ ? events_.WindowMaximized : events_.WindowRestored);
  }

  KitWindowOptions options_;
  Events events_;
  std::thread::id ui_;
  std::string secret_;
  std::shared_ptr<Shared> shared_;
  std::string html_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool allowInitialLoad_ = false;
  bool filtered_ = false;
  std::string filterError_;
  bool outOfSight_ = false;
  bool revealing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  cairo_surface_t* cover_ = nullptr;
#ifdef GDK_WINDOWING_X11
  Pixmap background_ = 0;
#endif
  Press press_;
  bool maximized_ = false;
  int lastWidth_ = -1;
  int lastHeight_ = -1;
  MonitorHandle monitor_ = 0;
  guint trimTimer_ = 0;
  gint64 lastTraffic_ = 0;
};

}  // namespace

bool KitWindow::Initialize(std::string& error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "no display could be opened";
    return false;
  }
  return true;
}

std::unique_ptr<KitWindow> KitWindow::Create(const KitWindowOptions& options, Events events, std::string& error) {
  if (!Initialize(error)) return nullptr;
  return std::make_unique<GtkKitWindow>(options, std::move(events));
}

}  // namespace vexil::platform
