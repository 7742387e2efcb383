#include "platform/shell_execute.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vexil::platform {
namespace {

// The user on whose behalf a raised program runs (sudo, pkexec), or none.
bool DesktopUser(uid_t& uid, gid_t& gid, std::string& name) {
  if (geteuid() != 0) return false;
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* text = std::getenv(var);
    if (!text || !*text) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0) continue;
    const passwd* pw = getpwuid(static_cast<uid_t>(value));
    if (!pw) continue;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    name = pw->pw_name;
    return true;
  }
  return false;
}

}  // namespace

ShellExecuteResult ShellExecuteOpen(std::string_view target) noexcept {
  try {
    std::string arg(target);
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    const bool drop = DesktopUser(uid, gid, user);
    // The user's groups are looked up here: after fork only plain system calls are safe.
    std::vector<gid_t> groups(64);
    if (drop) {
      int count = static_cast<int>(groups.size());
      if (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        getgrouplist(user.c_str(), gid, groups.data(), &count);
      }
      groups.resize(static_cast<std::size_t>(count));
    }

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
      int err = 0;
      if (drop && (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) err = errno ? errno : EPERM;
      if (!err) {
        char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
        execvp("xdg-open", argv);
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
    // The opener may run for a while (it can wait for the browser); reap it off this thread.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace vexil::platform
