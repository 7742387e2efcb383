/*
 * Shows GTK's modal file chooser and returns the chosen paths. The list is empty after a cancel,
 * and also when no display can be used, another thread owns the default GLib context, or GTK is
 * not built in, so callers cannot tell these apart.
 */
#include "platform/file_dialog.h"

#include <cstdlib>

#include "platform/common/file_dialog_system.h"

#ifdef VEXIL_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace vexil::platform {
namespace {

#ifdef VEXIL_HAVE_GTK
// A variable that is set but empty counts as no display.
bool DisplayPresent() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

std::vector<std::string> RunChooser(const OpenFileDialogOptions& options) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(options.Title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.AllowMultiple ? TRUE : FALSE);
  for (const auto& [name, pattern] : options.Filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    // The chooser takes over the new filter's floating reference, so nothing here frees it.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::vector<std::string> out;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      out.emplace_back(static_cast<char*>(f->data));
      // Both the names and the list belong to the caller: each string is freed once copied, the
      // list cells afterwards.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // No main loop need be running after this, so the pending events are handled here for the window
  // to really leave the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return out;
}
#endif

}  // namespace

std::vector<std::string> ShowSystemOpenFileDialog(const OpenFileDialogOptions& options) {
#ifdef VEXIL_HAVE_GTK
  if (!DisplayPresent() || !gtk_init_check(nullptr, nullptr)) return {};
  GMainContext* context = g_main_context_default();
  // Only the thread that owns GTK's loop (or any while none runs) may show the dialog.
  if (!g_main_context_acquire(context)) return {};
  auto chosen = RunChooser(options);
  g_main_context_release(context);
  return chosen;
#else
  (void)options;
  return {};
#endif
}

}  // namespace vexil::platform
