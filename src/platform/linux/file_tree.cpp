#include "platform/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/common/file_tree_system.h"
#include "util/scope_exit.h"

namespace vexil::platform::files {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Reason(const std::string& path, int error) {
  if (error == ELOOP) return path + " is a link; links are not followed";
  return path + ": " + std::strerror(error);
}

// Opens the folder from the root of its path down, each part relative to the handle of the
// part above it and never through a link, so that a folder on the way that another account
// swaps for a link is refused whenever it is swapped. -1 with the reason when it cannot.
int OpenWay(const std::filesystem::path& folder, std::string& error) {
  std::filesystem::path shown = folder.root_path();
  int fd = ::open(folder.has_root_directory() ? "/" : ".", kOpenFolder);
  if (fd < 0) {
    const int e = errno;
    error = Reason(folder.string(), e);
    errno = e;
    return -1;
  }
  for (const auto& part : folder.relative_path()) {
    const auto& name = part.native();
    if (name.empty() || name == ".") continue;
    shown /= part;
    if (name == "..") {
      ::close(fd);
      error = folder.string() + ": a way up (..) is not walked";
      errno = EINVAL;
      return -1;
    }
    WalkStep(shown);
    const int next = ::openat(fd, name.c_str(), kOpenFolder);
    int e = errno;
    struct stat st {};
    // A link opened as a folder without following it answers "not a directory".
    if (next < 0 && e == ENOTDIR && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      e = ELOOP;
    }
    ::close(fd);
    if (next < 0) {
      error = Reason(shown.string(), e);
      errno = e;
      return -1;
    }
    fd = next;
  }
  return fd;
}

enum class Kind { Folder, File, Link, Other };

struct Entry {
  std::string Name;
  Kind Type;
};

Kind KindOf(int dirFd, const char* name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Other;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
  }
  if (type == DT_DIR) return Kind::Folder;
  if (type == DT_LNK) return Kind::Link;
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
      const auto path = shown + "/" + entry.Name;
      WalkStep(path);
      const int sub = ::openat(dirFd, entry.Name.c_str(), kOpenFolder);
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

// While the walk is below them, the folders this near the top keep their handles open;
// deeper ones keep only the current folder's, and are opened again by name from the
// deepest open one above when the walk comes back to them.
constexpr std::size_t kOpenLevels = 16;

struct Level {
  std::string Name;  // within its parent
  int Fd = -1;       // -1 while closed to keep the walk within its bound
  std::vector<Entry> Entries;
  std::size_t Next = 0;
};

void NotDeleted(DeleteOutcome& out, std::string path) {
  ++out.NotDeleted;
  if (out.NotDeletedPaths.size() < DeleteOutcome::kNamedNotDeleted) out.NotDeletedPaths.push_back(std::move(path));
}

std::string PathOf(const std::string& top, const std::vector<Level>& levels, std::string_view name) {
  std::string path = top;
  for (std::size_t i = 1; i < levels.size(); ++i) path += "/" + levels[i].Name;
  if (!name.empty()) path += "/" + std::string(name);
  return path;
}

// The handle of levels[i], opened again when it was closed: by name, one folder at a time,
// from the deepest open one above, never through a link. -1 when the way there is gone.
int FolderFd(std::vector<Level>& levels, std::size_t i) {
  if (levels[i].Fd >= 0) return levels[i].Fd;
  std::size_t open = i;
  while (levels[open].Fd < 0) --open;  // the top is always open
  int fd = levels[open].Fd;
  for (std::size_t j = open + 1; j <= i; ++j) {
    WalkStep(levels[j].Name);
    const int next = ::openat(fd, levels[j].Name.c_str(), kOpenFolder);
    if (fd != levels[open].Fd) ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  levels[i].Fd = fd;
  return fd;
}

// Deletes what is below the listed top folder; subfolders of the top only when `recursive`.
// With `only`, just the regular files whose name it accepts go, and every folder stays.
void EmptyTree(Level top, const std::string& shown, bool recursive, DeleteOutcome& out, const NameTest* only = nullptr) {
  std::vector<Level> levels;
  auto closeAll = scope_exit([&] {
    for (const auto& l : levels) {
      if (l.Fd >= 0) ::close(l.Fd);
    }
  });
  levels.push_back(std::move(top));
  while (!levels.empty()) {
    const std::size_t d = levels.size() - 1;
    if (levels[d].Next == levels[d].Entries.size()) {
      Level done = std::move(levels[d]);
      levels.pop_back();
      if (done.Fd >= 0) ::close(done.Fd);
      if (levels.empty()) break;
      if (only) continue;
      const int parent = FolderFd(levels, levels.size() - 1);
      WalkStep(PathOf(shown, levels, done.Name));
      // A folder that stays because something in it stayed is not counted again.
      if (parent >= 0 && ::unlinkat(parent, done.Name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
          errno != EEXIST && errno != ENOENT) {
        NotDeleted(out, PathOf(shown, levels, done.Name));
      }
      continue;
    }
    const Entry entry = levels[d].Entries[levels[d].Next++];
    const int fd = FolderFd(levels, d);
    if (fd < 0) {
      // Moved or replaced since it was listed: what is left in it stays.
      levels[d].Next = levels[d].Entries.size();
      NotDeleted(out, PathOf(shown, levels, ""));
      continue;
    }
    if (entry.Type == Kind::Folder) {
      if (d == 0 && !recursive) continue;
      WalkStep(PathOf(shown, levels, entry.Name));
      const int sub = ::openat(fd, entry.Name.c_str(), kOpenFolder);
      if (sub < 0) {
        if (errno != ENOENT) NotDeleted(out, PathOf(shown, levels, entry.Name));
        continue;
      }
      Level next{entry.Name};
      if (!ListFolder(sub, next.Entries, next.Fd)) {
        NotDeleted(out, PathOf(shown, levels, entry.Name));
        continue;
      }
      if (d >= kOpenLevels) {
        ::close(levels[d].Fd);
        levels[d].Fd = -1;
      }
      levels.push_back(std::move(next));
      continue;
    }
    struct stat st {};
    const bool known = ::fstatat(fd, entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (only && (entry.Type != Kind::File || !known || !S_ISREG(st.st_mode) || !(*only)(entry.Name))) continue;
    WalkStep(PathOf(shown, levels, entry.Name));
    if (::unlinkat(fd, entry.Name.c_str(), 0) == 0) {  // a link goes, its target stays
      if (known && S_ISREG(st.st_mode) && st.st_nlink == 1) out.FreedBytes += static_cast<std::int64_t>(st.st_size);
    } else if (errno != ENOENT) {
      NotDeleted(out, PathOf(shown, levels, entry.Name));
    }
  }
}

}  // namespace

bool Exists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsLink(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TreeListing ListTree(const std::filesystem::path& folder, bool recursive) noexcept {
  TreeListing out;
  try {
    std::string error;
    const int top = OpenWay(folder, error);
    if (top < 0) {
      out.Error = error;
      return out;
    }
    // Each folder is opened from the top one name at a time, never through a link, so a
    // wide tree holds no more than two handles open besides the top's.
    auto closeTop = scope_exit([&] { ::close(top); });
    std::vector<std::filesystem::path> pending{{}};
    while (!pending.empty()) {
      const auto relative = std::move(pending.back());
      pending.pop_back();
      int fd = ::dup(top);
      for (const auto& part : relative) {
        if (fd < 0) break;
        WalkStep(folder / relative);  // each part as it is opened
        const int next = ::openat(fd, part.c_str(), kOpenFolder);
        ::close(fd);
        fd = next;
      }
      const auto shown = relative.empty() ? folder : folder / relative;
      std::vector<Entry> entries;
      int dirFd = -1;
      if (fd < 0 || !ListFolder(fd, entries, dirFd)) {
        if (!out.Error) out.Error = Reason(shown.string(), errno);
        continue;
      }
      auto closeDir = scope_exit([&] { ::close(dirFd); });
      for (const auto& entry : entries) {
        TreeEntry listed{shown / entry.Name};
        struct stat st {};
        switch (entry.Type) {
          case Kind::Folder:
            listed.Kind = EntryKind::Folder;
            if (recursive) pending.push_back(relative / entry.Name);
            break;
          case Kind::File:
            listed.Kind = EntryKind::File;
            if (::fstatat(dirFd, entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) listed.Size = st.st_size;
            break;
          case Kind::Link:
            listed.Kind = EntryKind::Link;
            break;
          case Kind::Other:
            break;
        }
        out.Entries.push_back(std::move(listed));
      }
    }
  } catch (...) {
    out.Error = folder.string() + ": out of memory";
  }
  return out;
}

TreeSize MeasureTree(const std::filesystem::path& folder) noexcept {
  try {
    TreeSize result;
    const int fd = OpenWay(folder, result.Error);
    if (fd < 0) return result;
    std::int64_t total = 0;
    if (Measure(fd, folder.string(), total, result.Error)) result.Bytes = total;
    return result;
  } catch (...) {
    return {std::nullopt, folder.string() + ": out of memory"};
  }
}

DeleteOutcome EmptyFolder(const std::filesystem::path& folder, bool recursive, const NameTest* only) noexcept {
  DeleteOutcome out;
  try {
    std::string error;
    const int fd = OpenWay(folder, error);
    if (fd < 0) {
      out.Error = error;
      return out;
    }
    Level top;
    if (!ListFolder(fd, top.Entries, top.Fd)) {
      out.Error = Reason(folder.string(), errno);
      return out;
    }
    EmptyTree(std::move(top), folder.string(), recursive, out, only);
  } catch (...) {
    out.Error = folder.string() + ": out of memory";
  }
  return out;
}

std::optional<std::string> RemoveTree(const std::filesystem::path& folder) noexcept {
  try {
    const auto name = folder.filename().string();
    if (name.empty() || name == "." || name == "..") return "Refusing to remove " + folder.string();
    std::string error;
    const int parent = OpenWay(folder.parent_path().empty() ? "." : folder.parent_path(), error);
    if (parent < 0) return errno == ENOENT ? std::nullopt : std::optional(error);
    auto closeParent = scope_exit([&] { ::close(parent); });
    WalkStep(folder);
    const int fd = ::openat(parent, name.c_str(), kOpenFolder);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      if (errno != ELOOP && errno != ENOTDIR) return Reason(folder.string(), errno);
      // A link or a file in the folder's place: it goes itself, never what a link leads to.
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return Reason(folder.string(), errno);
      return std::nullopt;
    }
    Level top{name};
    if (!ListFolder(fd, top.Entries, top.Fd)) return Reason(folder.string(), errno);
    DeleteOutcome out;
    EmptyTree(std::move(top), folder.string(), true, out);
    WalkStep(folder);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
    const int e = errno;
    if (out.NotDeleted == 0) return Reason(folder.string(), e);
    return EntriesStayed(folder.string(), out);
  } catch (...) {
    return folder.string() + ": out of memory";
  }
}

}  // namespace vexil::platform::files
