/*
 * Reads whole files, appends to a file under an exclusive lock, replaces files through a temporary
 * one, and captures the call stack as text. An append file is handed out only once its lock is
 * held and the path still leads to the locked file. A replacement goes through Create, the
 * caller's writes and then Commit, which syncs the data before the rename, so the destination name
 * leads to either the old content or the finished new one. Discard drops the temporary file on the
 * failure paths. Failures come back as an empty optional, false or an error code.
 */
#include "platform/files.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/files_system.h"
#include "platform/linux/file_io.h"

namespace vexil::platform {

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  try {
    // Set before the first read, so an empty file gives an empty string, while an empty optional
    // is left for failure.
    out.emplace();
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.reset();  // a folder, or a failing disk
        break;
      }
      if (n == 0) break;
      out->append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    out.reset();
  }
  ::close(fd);
  return out;
}

std::optional<LockedAppendFile> LockedAppendFile::Open(const std::filesystem::path& path,
                                                       std::uintmax_t maxSize) noexcept {
  // Another process may start the file again between our open and our lock: then the opened
  // file is no longer the one at the path and we open again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Readable too, for the last byte: whether the file ends a line.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // Blocks until the other holder lets go. A signal that interrupts the wait only starts it
    // again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd);
        return std::nullopt;
      }
    }
    struct stat opened {}, current {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    // Device and inode together identify a file. If the path now leads to another inode, or to
    // nothing, this lock guards a file that later openers won't see.
    if (::stat(path.c_str(), &current) != 0 || current.st_ino != opened.st_ino || current.st_dev != opened.st_dev) {
      ::close(fd);
      continue;
    }
    // A file of exactly maxSize bytes is kept. A larger one is unlinked while the lock is held, so
    // a process waiting on that lock then fails the identity check above and opens the path again,
    // as the next attempt here does.
    if (static_cast<std::uintmax_t>(opened.st_size) > maxSize) {
      ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    char last = 0;
    // An empty file counts as ending a line, since nothing precedes the first append. For a file
    // of 10 bytes the byte at offset 9 decides; if it can't be read, the line counts as
    // unfinished.
    const bool endsLine = opened.st_size == 0 || (::pread(fd, &last, 1, opened.st_size - 1) == 1 && last == '\n');
    return LockedAppendFile(fd, opened.st_size == 0, endsLine);
  }
  return std::nullopt;
}

void CloseDescriptor(int fd) noexcept { ::close(fd); }

bool WriteDescriptor(int fd, std::string_view data, std::error_code& error) noexcept {
  // With O_APPEND one write lands whole at the end.
  if (linux_io::WriteAll(fd, data)) return true;
  error = std::error_code(errno, std::generic_category());
  return false;
}

std::optional<AtomicTempFile> AtomicTempFile::Create(const std::filesystem::path& destination,
                                                     std::error_code& error) noexcept {
  try {
    // The temporary file sits in the destination's own folder, so the later rename stays within
    // one file system. For "a/b.txt" the pattern is "a/.b.txt.part-XXXXXX", and mkostemp
    // overwrites the six X's in the buffer, which is why a writable, null-terminated copy is made.
    std::string pattern =
        (destination.parent_path() / ("." + destination.filename().string() + ".part-XXXXXX")).string();
    if (destination.parent_path().empty()) pattern = "." + destination.filename().string() + ".part-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
      error = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
    AtomicTempFile file;
    file.fd_ = fd;
    file.temp_ = buf.data();
    file.destination_ = destination;
    return file;
  } catch (...) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return std::nullopt;
  }
}

void AtomicTempFile::Discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    temp_.clear();
  }
}

bool AtomicTempFile::Commit(std::error_code& error) noexcept {
  if (fd_ < 0) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return false;
  }
  // mkostemp makes the file owner-only; a finished file gets the usual mode.
  ::fchmod(fd_, 0644);
  // The member gives up the descriptor here, so the Discard calls below only remove the file and
  // don't close the same number twice.
  int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    error = std::error_code(errno, std::generic_category());
    ::close(fd);
    Discard();
    return false;
  }
  if (::close(fd) != 0) {
    error = std::error_code(errno, std::generic_category());
    Discard();
    return false;
  }
  std::filesystem::rename(temp_, destination_, error);
  if (error) {
    Discard();
    return false;
  }
  // The temporary name no longer exists after the rename; with temp_ empty, a later Discard has
  // nothing to remove.
  temp_.clear();
  (void)linux_io::FsyncFolder(destination_.parent_path().empty() ? std::filesystem::path(".")
                                                                   : destination_.parent_path());
  // The rename has already taken effect, so a folder sync that fails doesn't turn the result into
  // a failure.
  return true;
}

std::string CaptureStackTrace(int skip) {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  // backtrace_symbols returns one allocated block holding both the pointers and the texts, so a
  // single free releases it all.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  std::string trace;
  // Frame 0 is this function, hence the extra one. With skip 2 and 10 frames, frames 3 to 9 are
  // listed.
  for (int i = skip + 1; i < count; ++i) {
    if (!trace.empty()) trace += "\r\n";
    trace += "   at ";
    trace += symbols ? symbols.get()[i] : "?";
  }
  return trace;
}

}  // namespace vexil::platform
