/*
 * Wraps the raw POSIX calls in loops, because one call may move fewer bytes than asked or be
 * interrupted by a signal before moving any. The positional variants leave the descriptor's own
 * file offset alone.
 */
#include "platform/linux/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vexil::platform::linux_io {

bool WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PreadAll(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero means the file ended: asking for 100 bytes where 60 remain leaves 60 in out and still
    // returns true, so callers compare the size.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

bool PwriteAll(int fd, std::uint64_t offset, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // The offset advances with the data, so a short write resumes where it stopped.
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool FsyncFolder(const std::filesystem::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vexil::platform::linux_io
