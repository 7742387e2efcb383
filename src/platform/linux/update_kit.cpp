#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/common/update_kit_system.h"

namespace vexil::platform::update_kit {
namespace fs = std::filesystem;

// Waits on the process's pid descriptor where the system has them.
void WaitForProcessExit(int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  if (errno == ESRCH) return;
  while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The new program keeps the old one's permissions, and its owner may always run it.
bool WriteProgramFile(const fs::path& file, std::string_view bytes, const fs::path& like) {
  struct stat st {};
  const mode_t mode = ::stat(like.c_str(), &st) == 0 ? (st.st_mode & 07777) | 0700 : 0755;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(file.c_str());
  return ok;
}

bool SetAside(const fs::path& target, const fs::path& aside) {
  return ::link(target.c_str(), aside.c_str()) == 0;
}

bool MoveOver(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

// A process killed outright runs no code of its own, so a small process forked here watches
// it through its pid descriptor and ends its process group once it has ended. The group is
// made before any program starts, so a program is in it from its first instruction.
ProgramTie::ProgramTie() noexcept {
  if (::getpgid(0) != ::getpid() && ::setpgid(0, 0) != 0) return;
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return;
  const pid_t group = ::getpid();
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    // Only plain system calls from here: the parent may have other threads.
    pollfd p{self, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::kill(-group, SIGKILL);  // this watcher is of the group too, and ends with it
    ::_exit(0);
  }
  ::close(self);
  if (watcher > 0) handle_ = watcher;
}

ProgramTie::~ProgramTie() {
  if (handle_ == 0) return;
  const auto watcher = static_cast<pid_t>(handle_);
  ::kill(watcher, SIGKILL);
  while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ProgramTie::Hold(int) noexcept {}

}  // namespace vexil::platform::update_kit
