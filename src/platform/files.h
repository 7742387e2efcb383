#pragma once
// File primitives that the shared services need beyond std::filesystem: a whole file read at
// once, an append-only log file shared by several processes, and a temporary file that
// replaces its destination only when it is complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vexil::platform {

// Every byte of the file as it is; none when it cannot be opened or read through (a missing
// file, a folder, a read error). The file is opened for this process only: no program it
// starts meanwhile inherits it.
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) noexcept;

// A file opened for appending under an exclusive lock held until the object is destroyed.
// Open() never follows a link, gives new files owner-only access, and starts the file again
// when it is larger than maxSize. Entries written with one Append() never mix with another
// process's entries.
class LockedAppendFile {
 public:
  // Empty when the file cannot be opened or locked, or is not a regular file.
  [[nodiscard]] static std::optional<LockedAppendFile> Open(const std::filesystem::path& path,
                                                            std::uintmax_t maxSize) noexcept;
  LockedAppendFile(LockedAppendFile&&) noexcept;
  LockedAppendFile& operator=(LockedAppendFile&&) noexcept;
  ~LockedAppendFile();

  // True when the file was empty when it was opened (new, or just started again).
  [[nodiscard]] bool Fresh() const noexcept { return fresh_; }
  // True when the file was empty or its last byte ended a line when it was opened: an entry
  // cut short (a full disk) leaves its line open, and the next entry must not join it.
  [[nodiscard]] bool EndsLine() const noexcept { return endsLine_; }
  // Writes all of data at the end of the file; false on a write error.
  [[nodiscard]] bool Append(std::string_view data) noexcept;

 private:
  LockedAppendFile(int fd, bool fresh, bool endsLine) noexcept : fd_(fd), fresh_(fresh), endsLine_(endsLine) {}
  int fd_ = -1;
  bool fresh_ = false;
  bool endsLine_ = true;
};

// A hidden temporary file beside its destination. Commit() makes the content durable and
// renames it over the destination; a temporary that is never committed is removed, so a
// failed or cancelled write never leaves a partial destination behind.
class AtomicTempFile {
 public:
  // Empty (with the reason in error) when no temporary can be made in the folder.
  [[nodiscard]] static std::optional<AtomicTempFile> Create(const std::filesystem::path& destination,
                                                            std::error_code& error) noexcept;
  AtomicTempFile(AtomicTempFile&&) noexcept;
  AtomicTempFile& operator=(AtomicTempFile&&) noexcept;
  ~AtomicTempFile();

  [[nodiscard]] bool Write(const char* data, std::size_t size, std::error_code& error) noexcept;
  // Flushes, gives the file the usual readable mode, and renames it into place.
  [[nodiscard]] bool Commit(std::error_code& error) noexcept;
  // Removes the temporary now (also done by the destructor).
  void Discard() noexcept;

  [[nodiscard]] const std::filesystem::path& TempPath() const noexcept { return temp_; }

 private:
  AtomicTempFile() = default;
  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path destination_;
};

// The calling thread's stack as one line per frame ("   at <frame>", joined by CR LF),
// leaving out the innermost `skip` frames and this function itself.
[[nodiscard]] std::string CaptureStackTrace(int skip);

}  // namespace vexil::platform
