/*
 * Reads whole files, opens an append file under an exclusive lock, replaces files through a
 * temporary beside them, and renders the call stack as text. Files are opened as Win32 handles so
 * that sharing, locking and attributes can be chosen. The append and temporary files then become C
 * runtime descriptors, which own the handle from there on. A replacement runs in order: Create
 * makes the temporary, its descriptor is written, and Commit flushes, closes and renames it, while
 * Discard drops it.
 */
#include "platform/files.h"
#include "platform/windows/win32.h"

#include <io.h>
#include <fcntl.h>

#include <cstdio>
#include <utility>

#include "platform/common/files_system.h"
#include "platform/crypto.h"

namespace vexil::platform {
namespace {

// The file descriptors of these classes are C runtime descriptors over Win32 handles.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Takes over the handle in both outcomes: on success _close on the descriptor closes it too, on
// failure it is closed here. The caller must not use or close it afterwards.
int Adopt(HANDLE h) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

// WriteFile takes a 32-bit count and may write less than asked, so the data goes out in pieces of
// at most 1 GiB: 2.5 GiB takes at least three calls. Empty data succeeds without a call.
bool WriteAllTo(HANDLE h, const char* data, std::size_t size) {
  while (size) {
    DWORD written = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) noexcept {
  try {
    // Shared as the C runtime's own opens share; the handle is not inherited.
    const win32::Handle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::nullopt;
    return win32::ReadToEnd(h.get());
  } catch (...) {
    return std::nullopt;
  }
}

void CloseDescriptor(int fd) noexcept { ::_close(fd); }

bool WriteDescriptor(int fd, std::string_view data, std::error_code& error) noexcept {
  // The system's last error is read straight after the failed write, before another call can
  // replace it. On success the error argument is left as it was.
  if (WriteAllTo(HandleOf(fd), data.data(), data.size())) return true;
  error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  return false;
}

std::optional<LockedAppendFile> LockedAppendFile::Open(const std::filesystem::path& path,
                                                       std::uintmax_t maxSize) noexcept {
  try {
    // A pass repeats only after an oversized file was marked for deletion; other failures return
    // at once. The handle has append access without general write access, so each write lands at
    // the end of the file.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // A reparse point is opened as itself, never followed, and then refused.
      // Readable too, for the last byte: whether the file ends a line.
      HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) return std::nullopt;
      win32::Handle file(h);
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(h, &info) ||
          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
      // Offset zero and the largest length cover the whole file. Without the fail-immediately flag
      // the call waits until another holder lets go, and the lock then lasts until the descriptor
      // is closed.
      OVERLAPPED whole{};
      if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return std::nullopt;
      const std::uintmax_t size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
      if (size > maxSize) {
        // Started again: the full file is removed and a new one made.
        FILE_DISPOSITION_INFO dispose{TRUE};
        ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
        // Leaving this pass closes the handle, which drops the lock and lets the deletion take
        // effect before the path is opened again.
        continue;
      }
      // An empty file counts as ending a line, since nothing unfinished stands before the next
      // entry.
      bool endsLine = size == 0;
      if (!endsLine) {
        char last = 0;
        DWORD read = 0;
        OVERLAPPED at{};
        // The position of the last byte is split into 32-bit halves: a size of 0x100000001 gives
        // Offset 0 and OffsetHigh 1. A failed read counts as an unfinished line.
        at.Offset = static_cast<DWORD>((size - 1) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
        endsLine = ::ReadFile(h, &last, 1, &read, &at) && read == 1 && last == '\n';
      }
      const int fd = Adopt(file.release());
      if (fd < 0) return std::nullopt;
      return LockedAppendFile(fd, size == 0, endsLine);
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<AtomicTempFile> AtomicTempFile::Create(const std::filesystem::path& destination,
                                                     std::error_code& error) noexcept {
  try {
    // Only a name that is already taken leads to another try with new random text; other errors go
    // back to the caller at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const auto random = crypto::RandomHex(6);
      if (!random) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
      }
      // The temporary sits in the destination's own folder, so the final move is a rename within
      // one volume. For "a.json" the name is ".a.json.part-" and the random text.
      const std::wstring name = L"." + destination.filename().native() + L".part-" + win32::Wide(*random);
      const auto temp = destination.parent_path().empty() ? std::filesystem::path(name)
                                                          : destination.parent_path() / name;
      // CREATE_NEW refuses an existing file instead of opening it, and the zero share mode keeps
      // others from opening the temporary while it is being written.
      HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_EXISTS) continue;
        error = std::error_code(static_cast<int>(e), std::system_category());
        return std::nullopt;
      }
      const int fd = Adopt(h);
      if (fd < 0) {
        error = std::make_error_code(std::errc::too_many_files_open);
        return std::nullopt;
      }
      AtomicTempFile file;
      file.fd_ = fd;
      file.temp_ = temp;
      file.destination_ = destination;
      return file;
    }
    error = std::make_error_code(std::errc::file_exists);
  } catch (...) {
    error = std::make_error_code(std::errc::not_enough_memory);
  }
  return std::nullopt;
}

bool AtomicTempFile::Commit(std::error_code& error) noexcept {
  if (fd_ < 0) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return false;
  }
  // The data must be on disk before the rename; otherwise a crash could leave the destination's
  // name on incomplete contents.
  if (!::FlushFileBuffers(HandleOf(fd_))) {
    error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    Discard();
    return false;
  }
  ::_close(fd_);
  // The file was opened unshared, so it is closed before it is touched by path. The -1 keeps
  // Discard from closing the descriptor twice. The attributes are reset next because a rename
  // would carry hidden and temporary over to the destination.
  fd_ = -1;
  ::SetFileAttributesW(temp_.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!::MoveFileExW(temp_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Stored before Discard, whose own system calls could replace the last error.
    error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    Discard();
    return false;
  }
  // With the path empty, a later Discard has nothing to delete.
  temp_.clear();
  return true;
}

// Can be called repeatedly and after Commit: each part is marked as gone once handled. The
// descriptor goes first, because the unshared file cannot be deleted by path while it is open.
void AtomicTempFile::Discard() noexcept {
  if (fd_ >= 0) {
    ::_close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::SetFileAttributesW(temp_.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(temp_.c_str());
    temp_.clear();
  }
}

std::string CaptureStackTrace(int skip) {
  void* frames[64];
  // One frame more than asked is skipped to leave out this function itself: 0 becomes 1, 2 becomes
  // 3, and a negative value counts as 0. At most 64 frames are kept.
  const USHORT n = ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip < 0 ? 1 : skip + 1), 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    // The module is looked up by an address inside it, without raising its reference count, so
    // nothing has to be released. If no module is found, the name stays "?" and the offset below
    // is the full address.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module)) {
      ::GetModuleFileNameW(module, name, MAX_PATH);
    }
    char offset[32];
    // An offset from the module's base stays comparable between runs, although the module may be
    // loaded at a different address each time.
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                  reinterpret_cast<std::uintptr_t>(module)));
    if (i) out += "\r\n";
    out += "   at " + win32::Utf8(std::filesystem::path(name).filename().native()) + offset;
  }
  return out;
}

}  // namespace vexil::platform
