/* The floor of window_start_bench: a bare WebKitGTK window of the program's size, without
 * decorations, showing the document in the file named by its argument, that ends once two
 * frames are drawn after the document has loaded. With --hold first (memory_bench.sh), it
 * prints "drawn" then and stays open until it is ended; --size WxH before the document gives
 * it the size the program's window had (the program fits its window to the work area);
 * --never-accelerate sets the web view's hardware-acceleration policy to never, as the program
 * does, so that it draws without GL compositing. */
#include <stdio.h>
#include <string.h>

#include <webkit2/webkit2.h>

static int frames = -1; /* frames drawn since the load finished; -1 before */
static GtkWidget* window;
static gboolean hold = FALSE;

static void AfterPaint(GdkFrameClock* clock, gpointer data) {
  (void)clock;
  (void)data;
  if (frames < 0) return;
  if (frames >= 2) return; /* held open */
  if (++frames >= 2) {
    if (hold) {
      printf("drawn\n");
      fflush(stdout);
    } else {
      gtk_main_quit();
    }
  } else {
    gtk_widget_queue_draw(window);
  }
}

static void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || frames >= 0) return;
  frames = 0;
  gtk_widget_queue_draw(window);
}

static void Realized(GtkWidget* widget, gpointer data) {
  (void)data;
  g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint", G_CALLBACK(AfterPaint), NULL);
}

int main(int argc, char** argv) {
  gchar* html = NULL;
  int width = 1372, height = 915;
  gtk_init(&argc, &argv);
  gboolean never_accelerate = FALSE;
  int at = 1;
  for (; at < argc; at++) {
    if (strcmp(argv[at], "--hold") == 0) {
      hold = TRUE;
    } else if (strcmp(argv[at], "--never-accelerate") == 0) {
      never_accelerate = TRUE;
    } else if (at + 1 < argc && strcmp(argv[at], "--size") == 0) {
      if (sscanf(argv[at + 1], "%dx%d", &width, &height) != 2 || width < 1 || height < 1) return 2;
      at++;
    } else {
      break;
    }
  }
  if (at + 1 != argc || !g_file_get_contents(argv[at], &html, NULL, NULL)) return 2;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  if (never_accelerate) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(LoadChanged), NULL);
  g_signal_connect(window, "realize", G_CALLBACK(Realized), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(html);
  return frames >= 2 ? 0 : 1;
}
