#include "platform/message_box.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef VEXIL_HAVE_GTK
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#endif

namespace vexil::platform {
namespace {

struct ButtonSet {
  struct Button {
    const char* label;
    int id;
  };
  Button buttons[3];
  int count;
};

ButtonSet ButtonsFor(std::uint32_t flags) {
  switch (flags & 0xF) {
    case MessageBoxFlags::OkCancel: return {{{"OK", MessageBoxResult::Ok}, {"Cancel", MessageBoxResult::Cancel}}, 2};
    case 0x2: return {{{"Abort", 3}, {"Retry", 4}, {"Ignore", 5}}, 3};
    case MessageBoxFlags::YesNoCancel:
      return {{{"Yes", MessageBoxResult::Yes}, {"No", MessageBoxResult::No}, {"Cancel", MessageBoxResult::Cancel}}, 3};
    case MessageBoxFlags::YesNo: return {{{"Yes", MessageBoxResult::Yes}, {"No", MessageBoxResult::No}}, 2};
    case 0x5: return {{{"Retry", 4}, {"Cancel", MessageBoxResult::Cancel}}, 2};
    default: return {{{"OK", MessageBoxResult::Ok}}, 1};
  }
}

int DefaultIndex(std::uint32_t flags, int count) {
  int index = (flags & MessageBoxFlags::DefaultButton3) ? 2 : (flags & MessageBoxFlags::DefaultButton2) ? 1 : 0;
  return index < count ? index : 0;
}

// The answer to a box closed without a button: Cancel where there is one, OK for a lone OK.
int ClosedAnswer(const ButtonSet& set, std::uint32_t flags) {
  for (int i = 0; i < set.count; ++i)
    if (set.buttons[i].id == MessageBoxResult::Cancel) return MessageBoxResult::Cancel;
  if (set.count == 1) return set.buttons[0].id;
  return DefaultMessageBoxAnswer(flags);
}

int ToStandardError(std::string_view text, std::string_view caption, std::uint32_t flags) noexcept {
  std::string line;
  try {
    line.append(caption).append(": ").append(text).append("\n");
  } catch (...) {
    return DefaultMessageBoxAnswer(flags);
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return DefaultMessageBoxAnswer(flags);
}

#ifdef VEXIL_HAVE_GTK

bool DisplayPresent() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

bool GtkReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = gtk_init_check(nullptr, nullptr); });
  return ready;
}

struct BoxRequest {
  std::string text;
  std::string caption;
  std::uint32_t flags = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;
  bool abandoned = false;
  int answer = 0;
};

struct BoxKind {
  GtkMessageType type;
  const char* icon;  // a standard icon name; none for a box without an icon
};

BoxKind KindFor(std::uint32_t flags) {
  switch (flags & 0xF0) {
    case MessageBoxFlags::IconError: return {GTK_MESSAGE_ERROR, "dialog-error"};
    case MessageBoxFlags::IconQuestion: return {GTK_MESSAGE_QUESTION, "dialog-question"};
    case MessageBoxFlags::IconWarning: return {GTK_MESSAGE_WARNING, "dialog-warning"};
    case MessageBoxFlags::IconInformation: return {GTK_MESSAGE_INFO, "dialog-information"};
    default: return {GTK_MESSAGE_OTHER, nullptr};
  }
}

int RunDialog(BoxRequest& request) {
  ButtonSet set = ButtonsFor(request.flags);
  const BoxKind kind = KindFor(request.flags);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind.type, GTK_BUTTONS_NONE, "%s",
                                             request.text.c_str());
  if (kind.icon) {
    // GTK 3's message dialogs no longer draw the icon of their type themselves; the image
    // place they keep beside the text is where it lines up with it, and setting it is the one
    // way there (marked deprecated only in favour of building the whole dialog by hand).
    GtkWidget* image = gtk_image_new_from_icon_name(kind.icon, GTK_ICON_SIZE_DIALOG);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(image);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), request.caption.c_str());
  for (int i = 0; i < set.count; ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), set.buttons[i].label, set.buttons[i].id);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), set.buttons[DefaultIndex(request.flags, set.count)].id);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (request.flags & MessageBoxFlags::SetForeground) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return response > 0 ? response : ClosedAnswer(set, request.flags);
}

gboolean RunOnOwner(gpointer data) {
  auto request = *static_cast<std::shared_ptr<BoxRequest>*>(data);
  {
    std::lock_guard lock(request->mutex);
    if (request->abandoned) return G_SOURCE_REMOVE;
    request->started = true;
  }
  request->changed.notify_all();
  int answer = RunDialog(*request);
  {
    std::lock_guard lock(request->mutex);
    request->answer = answer;
    request->finished = true;
  }
  request->changed.notify_all();
  return G_SOURCE_REMOVE;
}

int ShowGtk(std::string_view text, std::string_view caption, std::uint32_t flags) {
  auto request = std::make_shared<BoxRequest>();
  request->text = std::string(text);
  request->caption = std::string(caption);
  request->flags = flags;
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    // Nobody runs the main loop: this thread may drive the dialog itself.
    int answer = RunDialog(*request);
    g_main_context_release(context);
    return answer;
  }
  // The window's loop owns GTK: hand the box to it and wait for the answer.
  auto* holder = new std::shared_ptr<BoxRequest>(request);
  g_main_context_invoke_full(context, G_PRIORITY_HIGH, &RunOnOwner, holder,
                             [](gpointer p) { delete static_cast<std::shared_ptr<BoxRequest>*>(p); });
  std::unique_lock lock(request->mutex);
  if (!request->changed.wait_for(lock, std::chrono::seconds(10), [&] { return request->started; })) {
    // A loop that does not turn cannot show the box; answer as if nobody could.
    request->abandoned = true;
    lock.unlock();
    return ToStandardError(text, caption, flags);
  }
  request->changed.wait(lock, [&] { return request->finished; });
  return request->answer;
}

#endif

}  // namespace

int DefaultMessageBoxAnswer(std::uint32_t flags) noexcept {
  ButtonSet set = ButtonsFor(flags);
  return set.buttons[DefaultIndex(flags, set.count)].id;
}

int ShowMessageBox(void* /*owner*/, std::string_view text, std::string_view caption, std::uint32_t flags) noexcept {
#ifdef VEXIL_HAVE_GTK
  try {
    if (DisplayPresent() && GtkReady()) return ShowGtk(text, caption, flags);
  } catch (...) {
  }
#endif
  return ToStandardError(text, caption, flags);
}

}  // namespace vexil::platform
