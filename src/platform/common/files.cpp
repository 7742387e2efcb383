/*
 * Moves, writes and closes the descriptors that two file handles own. In both, a descriptor of -1
 * means the handle owns nothing, and each move leaves its source in that state, so one descriptor
 * is never closed by two handles.
 */
#include "platform/files.h"

#include <utility>

#include "platform/common/files_system.h"

namespace vexil::platform {

LockedAppendFile::LockedAppendFile(LockedAppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), fresh_(other.fresh_), endsLine_(other.endsLine_) {}

LockedAppendFile& LockedAppendFile::operator=(LockedAppendFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or overwriting fd_ would leak it and keep its
    // lock.
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
    fresh_ = other.fresh_;
    endsLine_ = other.endsLine_;
  }
  return *this;
}

LockedAppendFile::~LockedAppendFile() {
  if (fd_ >= 0) CloseDescriptor(fd_);  // closing releases the lock
}

bool LockedAppendFile::Append(std::string_view data) noexcept {
  // One write per entry: with the file's lock held, entries never mix.
  std::error_code error;
  return fd_ >= 0 && WriteDescriptor(fd_, data, error);
}

AtomicTempFile::AtomicTempFile(AtomicTempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::exchange(other.temp_, {})),
      destination_(std::move(other.destination_)) {}

AtomicTempFile& AtomicTempFile::operator=(AtomicTempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::exchange(other.temp_, {});
    destination_ = std::move(other.destination_);
  }
  return *this;
}

AtomicTempFile::~AtomicTempFile() { Discard(); }

bool AtomicTempFile::Write(const char* data, std::size_t size, std::error_code& error) noexcept {
  // A moved-from handle ends here with bad_file_descriptor instead of passing -1 to the system.
  if (fd_ < 0) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return false;
  }
  return WriteDescriptor(fd_, std::string_view(data, size), error);
}

}  // namespace vexil::platform
