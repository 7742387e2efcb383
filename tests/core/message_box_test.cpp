// The GTK message box on a virtual display (Xvfb), each case in a child process so that GTK
// starts there with that display.
#include "platform/message_box.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_machine_root.h"
#include "core/support/child_process.h"

namespace vexil::platform {
namespace {

// A virtual X display for the length of one test.
class VirtualDisplay {
public:
  VirtualDisplay() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes the number and the newline in two writes, and ends itself if the
    // second one finds the pipe closed: read up to the newline before closing.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (c == '\n' && !number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] const std::string& Name() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(GtkMessageBox, DialogIsShownAndItsAnswerReturnedOnAnyThread) {
  VirtualDisplay display;
  if (display.Name().empty()) GTEST_SKIP() << "no virtual display available";
  testing::TempMachineRoot root;
  for (const char* scenario : {"GtkBoxOnItsOwnThread", "GtkBoxFromWorkerWhileLoopRuns"}) {
    auto result = testing::RunChild(scenario, root.path(), display.Name());
    EXPECT_EQ(result.ExitCode, 0) << scenario << "\n" << result.Stdout << result.Stderr;
    EXPECT_NE(result.Stdout.find("title=Tarvo Vexil text=Create a restore point? icon=dialog-question answer=7"),
              std::string::npos)
        << scenario << "\n" << result.Stdout;
  }
}

// Each kind of box shows its own icon beside the text, one the icon theme has; a box without
// a kind shows none. The first three are the start-up gates' boxes.
struct KindCase {
  std::uint32_t flags;
  const char* icon;
};
constexpr KindCase kKinds[] = {
    {MessageBoxFlags::IconError | MessageBoxFlags::SetForeground, "dialog-error"},
    {MessageBoxFlags::YesNo | MessageBoxFlags::IconQuestion | MessageBoxFlags::SetForeground, "dialog-question"},
    {MessageBoxFlags::IconInformation | MessageBoxFlags::SetForeground, "dialog-information"},
    {MessageBoxFlags::OkCancel | MessageBoxFlags::IconWarning, "dialog-warning"},
    {MessageBoxFlags::Ok, "none"},
};

TEST(GtkMessageBox, ShowsTheIconOfItsKind) {
  VirtualDisplay display;
  if (display.Name().empty()) GTEST_SKIP() << "no virtual display available";
  testing::TempMachineRoot root;
  auto result = testing::RunChild("GtkBoxKinds", root.path(), display.Name());
  EXPECT_EQ(result.ExitCode, 0) << result.Stdout << result.Stderr;
  for (const auto& kind : kKinds) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%x", kind.flags);
    EXPECT_NE(result.Stdout.find(std::string("flags=") + flags + " icon=" + kind.icon + "\n"), std::string::npos)
        << flags << "\n" << result.Stdout;
  }
}

// Child side: the icon names of the images a dialog shows, as the icon theme resolves them.
void CollectImages(GtkWidget* widget, gpointer out) {
  if (GTK_IS_IMAGE(widget) && gtk_widget_get_mapped(widget) &&
      gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_ICON_NAME) {
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(widget), &name, nullptr);
    GtkIconInfo* info = name ? gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), name, 48, GtkIconLookupFlags{})
                             : nullptr;
    auto& names = *static_cast<std::string*>(out);
    names += (names.empty() ? "" : ",") + std::string(name ? name : "(none)") + (info ? "" : " (not in the theme)");
    if (info) g_object_unref(info);
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &CollectImages, out);
}

// Child side: presses "No" on the first dialog that is on the screen, remembering what it showed.
std::string g_seen;
gboolean PressNo(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      gchar* text = nullptr;
      g_object_get(w->data, "text", &text, nullptr);
      std::string icons;
      CollectImages(GTK_WIDGET(w->data), &icons);
      g_seen = std::string("title=") + gtk_window_get_title(GTK_WINDOW(w->data)) + " text=" + (text ? text : "") +
               " icon=" + (icons.empty() ? "none" : icons);
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(w->data), MessageBoxResult::No);
      g_list_free(windows);
      return G_SOURCE_REMOVE;
    }
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

constexpr std::uint32_t kFlags = MessageBoxFlags::YesNo | MessageBoxFlags::IconQuestion | MessageBoxFlags::SetForeground;

TEST(DISABLED_Child, GtkBoxOnItsOwnThread) {
  ::setenv("DISPLAY", testing::ChildArgument().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_timeout_add(50, &PressNo, nullptr);
  int answer = ShowMessageBox(nullptr, "Create a restore point?", "Tarvo Vexil", kFlags);
  std::printf("%s answer=%d\n", g_seen.c_str(), answer);
  EXPECT_EQ(answer, MessageBoxResult::No);
}

TEST(DISABLED_Child, GtkBoxKinds) {
  ::setenv("DISPLAY", testing::ChildArgument().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (const auto& kind : kKinds) {
    g_timeout_add(50, &PressNo, nullptr);
    (void)ShowMessageBox(nullptr, "WebView2 is required to run Tarvo Vexil.", "Tarvo Vexil", kind.flags);
    const std::string seen = g_seen;
    std::printf("flags=0x%x icon=%s\n", kind.flags, seen.substr(seen.find(" icon=") + 6).c_str());
  }
}

TEST(DISABLED_Child, GtkBoxFromWorkerWhileLoopRuns) {
  ::setenv("DISPLAY", testing::ChildArgument().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(50, &PressNo, nullptr);
  int answer = 0;
  std::thread worker([&] {
    // Wait until the window's loop owns the context, as it does while the window runs.
    while (!g_main_loop_is_running(loop)) std::this_thread::yield();
    answer = ShowMessageBox(nullptr, "Create a restore point?", "Tarvo Vexil", kFlags);
    g_main_context_invoke(nullptr, [](gpointer l) {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  std::printf("%s answer=%d\n", g_seen.c_str(), answer);
  EXPECT_EQ(answer, MessageBoxResult::No);
}

}  // namespace
}  // namespace vexil::platform
