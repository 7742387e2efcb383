#include "platform/file_security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vexil::platform {
namespace {

[[noreturn]] void Fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

bool IsOwnAccount(const std::string& trustee) {
  return trustee == kTrusteeAdministrators || trustee == kTrusteeLocalSystem;
}

}  // namespace

unsigned FolderModeFor(const FolderSecurity& security) noexcept {
  unsigned mode = 0;
  for (const auto& entry : security.Entries) {
    bool writes = (entry.Rights & kRightsModify) == kRightsModify;
    bool reads = (entry.Rights & 0x1) != 0;
    unsigned bits = (reads ? 05 : 0) | (writes ? 07 : 0);
    if (IsOwnAccount(entry.Trustee)) mode |= bits << 6;
    else if (entry.Trustee == kTrusteeUsers) mode |= bits << 3;
  }
  return mode;
}

void ApplyFolderSecurity(const std::filesystem::path& folder, const FolderSecurity& security) {
  if (!IsOwnAccount(security.Owner)) Fail(EINVAL, "Unsupported folder owner for", folder);
  // O_NOFOLLOW: a link planted at the path is refused, never secured in its target's place.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail(errno == ELOOP ? ENOTDIR : errno, "Cannot open folder", folder);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) Fail(errno, "Cannot read folder", folder);
  const uid_t self = ::geteuid();
  if (st.st_uid != self && ::fchown(fd, self, static_cast<gid_t>(-1)) != 0)
    Fail(errno, "Cannot take ownership of", folder);
  // A protected list: nothing inherited from the parent and no extra entries.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
      Fail(errno, "Cannot reset the access list of", folder);
  }
  if (::fchmod(fd, FolderModeFor(security)) != 0) Fail(errno, "Cannot set the access list of", folder);
}

bool IsOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  // Extended entries are never ours: we remove them whenever we set the list.
  bool extended = false;
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fgetxattr(fd, name, nullptr, 0) >= 0) extended = true;
  }
  ::close(fd);
  if (!stated || st.st_uid != ::geteuid() || extended) return false;
  // Write access for group or others that the list does not grant.
  return (st.st_mode & 022 & ~FolderModeFor(security)) == 0;
}

void CreateSecuredFolder(const std::filesystem::path& folder, const FolderSecurity& security) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) throw std::system_error(ec, "Cannot create " + folder.parent_path().string());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Fail(errno, "Cannot create", folder);
  ApplyFolderSecurity(folder, security);
}

namespace {

// Removes `name` below the open folder `parentFd`. Every step is relative to an open
// descriptor and opens with O_NOFOLLOW, so a link swapped in mid-way is unlinked, never
// walked into.
void RemoveAt(int parentFd, const std::string& name, const std::filesystem::path& shown) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) Fail(errno, "Cannot remove", shown);
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail(errno, "Cannot open folder", shown);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int error = errno;
    ::close(fd);
    Fail(error, "Cannot read folder", shown);
  }
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) Fail(errno, "Cannot read folder", shown);
      break;
    }
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    RemoveAt(::dirfd(dir), child, shown / child);
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    Fail(errno, "Cannot remove", shown);
}

}  // namespace

void RemoveFolderTree(const std::filesystem::path& folder) {
  auto parent = folder.parent_path().empty() ? std::filesystem::path(".") : folder.parent_path();
  auto name = folder.filename();
  if (name.empty() || name == "." || name == "..") Fail(EINVAL, "Refusing to remove", folder);
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) Fail(errno, "Cannot open folder", parent);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{parentFd};
  RemoveAt(parentFd, name.string(), folder);
}

}  // namespace vexil::platform
