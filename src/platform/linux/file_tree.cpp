#include "platform/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vexil::platform::files {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Reason(const std::string& path, int error) {
  if (error == ELOOP) return path + " is a link; links are not followed";
  return path + ": " + std::strerror(error);
}

enum class Kind { Folder, File, Other };

struct Entry {
  std::string Name;
  Kind Type;
};

Kind KindOf(int dirFd, const char* name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Other;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
  }
  if (type == DT_DIR) return Kind::Folder;
  return type == DT_REG ? Kind::File : Kind::Other;
}

// Reads the whole folder before anything in it changes, and takes ownership of `fd`. False
// (with errno) when it cannot be listed.
bool ListFolder(int fd, std::vector<Entry>& entries, int& dupFd) {
  dupFd = ::dup(fd);
  if (dupFd < 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    ::close(dupFd);
    errno = e;
    return false;
  }
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) break;
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    entries.push_back({d->d_name, KindOf(dupFd, d->d_name, d->d_type)});
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) {
    ::close(dupFd);
    errno = e;
    return false;
  }
  return true;
}

bool Measure(int fd, const std::string& shown, std::int64_t& total, std::string& error) {
  std::vector<Entry> entries;
  int dirFd = -1;
  if (!ListFolder(fd, entries, dirFd)) {
    error = Reason(shown, errno);
    return false;
  }
  bool ok = true;
  for (const auto& entry : entries) {
    if (entry.Type == Kind::File) {
      struct stat st {};
      if (::fstatat(dirFd, entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        total += static_cast<std::int64_t>(st.st_size);
      }
    } else if (entry.Type == Kind::Folder) {
      const int sub = ::openat(dirFd, entry.Name.c_str(), kOpenFolder);
      const auto path = shown + "/" + entry.Name;
      if (sub < 0) {
        if (errno == ENOENT) continue;  // gone since it was listed: nothing to count
        error = Reason(path, errno);
        ok = false;
        break;
      }
      if (!Measure(sub, path, total, error)) {
        ok = false;
        break;
      }
    }
  }
  ::close(dirFd);
  return ok;
}

// Empties the folder behind `fd` (taking ownership); failures are passed over.
void Empty(int fd) {
  std::vector<Entry> entries;
  int dirFd = -1;
  if (!ListFolder(fd, entries, dirFd)) return;
  for (const auto& entry : entries) {
    if (entry.Type == Kind::Folder) {
      const int sub = ::openat(dirFd, entry.Name.c_str(), kOpenFolder);
      if (sub >= 0) Empty(sub);
      (void)::unlinkat(dirFd, entry.Name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(dirFd, entry.Name.c_str(), 0);  // a link goes, its target stays
    }
  }
  ::close(dirFd);
}

}  // namespace

bool Exists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TreeSize MeasureTree(const std::filesystem::path& folder) noexcept {
  try {
    TreeSize result;
    const int fd = ::open(folder.c_str(), kOpenFolder);
    if (fd < 0) {
      result.Error = Reason(folder.string(), errno);
      return result;
    }
    std::int64_t total = 0;
    if (Measure(fd, folder.string(), total, result.Error)) result.Bytes = total;
    return result;
  } catch (...) {
    return {std::nullopt, folder.string() + ": out of memory"};
  }
}

std::optional<std::string> DeleteContents(const std::filesystem::path& folder, bool recursive) noexcept {
  try {
    const int fd = ::open(folder.c_str(), kOpenFolder);
    if (fd < 0) return Reason(folder.string(), errno);
    std::vector<Entry> entries;
    int dirFd = -1;
    if (!ListFolder(fd, entries, dirFd)) return Reason(folder.string(), errno);
    for (const auto& entry : entries) {
      if (entry.Type == Kind::Folder) {
        if (!recursive) continue;
        const int sub = ::openat(dirFd, entry.Name.c_str(), kOpenFolder);
        if (sub >= 0) Empty(sub);
        (void)::unlinkat(dirFd, entry.Name.c_str(), AT_REMOVEDIR);
      } else {
        (void)::unlinkat(dirFd, entry.Name.c_str(), 0);
      }
    }
    ::close(dirFd);
    return std::nullopt;
  } catch (...) {
    return folder.string() + ": out of memory";
  }
}

}  // namespace vexil::platform::files
