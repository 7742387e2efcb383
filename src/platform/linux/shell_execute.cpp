#include "platform/shell_execute.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/users.h"

namespace vexil::platform {
namespace {

// The user on whose behalf a raised program runs (sudo, pkexec), or none.
std::optional<linux_users::UserEntry> DesktopUser() {
  if (geteuid() != 0) return std::nullopt;
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* text = std::getenv(var);
    if (!text || !*text) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0) continue;
    if (auto found = linux_users::LookUp(static_cast<uid_t>(value))) return found;
  }
  return std::nullopt;
}

// The opener's environment, made from nothing: the user's names and home (the desktop
// user's when the program runs raised), the search path and language, and what reaches the
// desktop session (display and session bus). Nothing else of this program's environment
// goes across: not its settings, not root's own variables.
std::vector<std::string> OpenerEnvironment(const std::optional<linux_users::UserEntry>& user) {
  static constexpr std::string_view kKept[] = {"PATH",           "LANG",       "DISPLAY",
                                               "XAUTHORITY",     "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                               "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::string> env;
  auto keep = [&](std::string_view name) {
    if (const char* value = std::getenv(std::string(name).c_str())) env.push_back(std::string(name) + "=" + value);
  };
  for (std::string_view name : kKept) keep(name);
  if (user) {
    env.push_back("HOME=" + user->Home);
    env.push_back("USER=" + user->Name);
    env.push_back("LOGNAME=" + user->Name);
  } else {
    for (std::string_view name : {"HOME", "USER", "LOGNAME"}) keep(name);
  }
  return env;
}

// How long the opener's exit is waited for: failing openers end within milliseconds, and
// the caller (the window's thread) should not stall for long behind one that runs on.
constexpr int kOpenerVerdictMs = 2000;

// The opener's exit code once it ended within kOpenerVerdictMs (reaped), 128 + the signal
// for a killed one, or -1 while it still runs (not reaped).
int QuickExitCode(pid_t pid) noexcept {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, kOpenerVerdictMs);
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
  }
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ShellExecuteResult ShellExecuteOpen(std::string_view target) noexcept {
  try {
    std::string arg(target);
    const bool raised = geteuid() == 0;
    const auto desktopUser = DesktopUser();
    const bool drop = desktopUser.has_value();
    // A browser never runs with raised rights: without a user to run it as, nothing opens.
    if (raised && !drop) return {false, "Could not start the desktop opener: no desktop user to run it as."};
    // Everything the child needs is made here: after fork only plain system calls are safe.
    std::vector<gid_t> groups(64);
    if (drop) {
      int count = static_cast<int>(groups.size());
      if (getgrouplist(desktopUser->Name.c_str(), desktopUser->Gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        getgrouplist(desktopUser->Name.c_str(), desktopUser->Gid, groups.data(), &count);
      }
      groups.resize(static_cast<std::size_t>(count));
    }
    std::vector<std::string> envText = OpenerEnvironment(desktopUser);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const long maxFd = std::max(256L, sysconf(_SC_OPEN_MAX));

    // A close-on-exec pipe tells the parent whether exec succeeded: it stays silent on
    // success and carries errno on failure.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {false, std::string("Could not start the desktop opener: ") + std::strerror(errno)};
    const pid_t pid = fork();
    if (pid < 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      return {false, std::string("Could not start the desktop opener: ") + std::strerror(err)};
    }
    if (pid == 0) {
      close(fds[0]);
      setsid();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      // Only the standard three go across: every other descriptor closes at exec (the
      // status pipe among them, which is what tells the parent that exec worked).
      if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      int err = 0;
      // Nothing of the program's own output (its log among it) is handed to the opener.
      const int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) err = errno ? errno : EBADF;
      if (null > 2) close(null);
      if (!err && drop && (setgroups(groups.size(), groups.data()) != 0 || setgid(desktopUser->Gid) != 0 || setuid(desktopUser->Uid) != 0)) err = errno ? errno : EPERM;
      if (!err) {
        char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
        execvpe("xdg-open", argv, envp.data());
        err = errno;
      }
      [[maybe_unused]] auto n = write(fds[1], &err, sizeof err);
      _exit(127);
    }
    close(fds[1]);
    int childErr = 0;
    ssize_t n;
    do {
      n = read(fds[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      waitpid(pid, nullptr, 0);
      return {false, std::string("Could not start the desktop opener: ") + std::strerror(childErr)};
    }
    // An opener that finds no browser says so at once, by its exit status; one that found a
    // browser may run as long as the browser does. So a quick exit is the verdict, and an
    // opener still running after a short while counts as started.
    if (const int exitCode = QuickExitCode(pid); exitCode > 0)
      return {false, "The desktop opener could not open the address (exit code " + std::to_string(exitCode) + ")."};
    else if (exitCode == 0)
      return {true, {}};
    // Still running: reap it off this thread.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace vexil::platform
