#pragma once
// Acting as a second local account in a test run as root: the rival that makes folders, or an
// unprivileged run of the program's own code.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vexil::testing {

// Runs `body` in a child process as `uid` (its group too); the child's exit code: 0 when body
// returns, 10 when the account cannot be taken, 11 when body throws, or the code body ends
// the child with itself; -1 when the child did not exit.
inline int AsOtherUser(uid_t uid, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    try {
      body();
    } catch (...) {
      code = 11;
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vexil::testing
