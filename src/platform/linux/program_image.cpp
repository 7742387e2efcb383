#include "platform/program_image.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include "platform/common/process_state.h"
#include "platform/process.h"

namespace vexil::platform {
namespace {

std::optional<std::string> ReadAll(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> ReadRunningProgram() noexcept {
  try {
    const auto current = process::CurrentExecutablePath();
    if (!current || current->empty()) return std::nullopt;
    // A stand-in the tests named is read by its path.
    if (current != process::SystemExecutablePath()) return ReadAll(current->c_str());
    // The system's link to the running image itself, wherever it was moved since.
    return ReadAll("/proc/self/exe");
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::platform
