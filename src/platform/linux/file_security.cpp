/*
 * Expresses an access list as POSIX mode bits, and applies it to folders or checks them against
 * it. A folder is opened without following a link in its last path element, then examined and
 * changed through that descriptor, so that renaming it meanwhile cannot redirect the work. New
 * folders are built and secured under a random name before they are moved into place. The
 * functions returning bool answer false for both a refusal and a failure; those that apply, create
 * or remove without a result throw std::system_error.
 */
#include "platform/file_security.h"
#include "platform/file_tree.h"
#include "platform/common/file_security_system.h"
#include "platform/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <system_error>

#include "util/scope_exit.h"

namespace vexil::platform {
namespace {

[[noreturn]] void Fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Both trustees stand for the account the program runs as, so their rights land in the owner bits.
bool IsOwnAccount(const std::string& trustee) {
  return trustee == kTrusteeAdministrators || trustee == kTrusteeLocalSystem;
}

}  // namespace

// Administrators with modify rights give 07 << 6 = 0700, and users with read only give 05 << 3 =
// 0050, together 0750. Entries for other trustees are ignored, and the bits for others stay zero.
unsigned FolderModeFor(const FolderSecurity& security) noexcept {
  unsigned mode = 0;
  for (const auto& entry : security.Entries) {
    // Every bit of kRightsModify must be present; a partial write right grants no write at all.
    bool writes = (entry.Rights & kRightsModify) == kRightsModify;
    bool reads = (entry.Rights & 0x1) != 0;
    // Reading brings the execute bit along, since a folder cannot be entered without it.
    unsigned bits = (reads ? 05 : 0) | (writes ? 07 : 0);
    if (IsOwnAccount(entry.Trustee)) mode |= bits << 6;
    else if (entry.Trustee == kTrusteeUsers) mode |= bits << 3;
  }
  return mode;
}

namespace {

// Owns one descriptor and closes it on scope exit; copying is barred because two owners would
// close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int OpenFolderNoFollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// With size 0, fgetxattr only reports the value's length, so zero or more means that the list
// exists. Default lists occur on folders only.
bool HasExtendedEntries(int fd, bool folder) {
  // Extended entries are never ours: we remove them whenever we set the list.
  if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return folder && ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) >= 0;
}

// Owned by the program's account, with no write access for group or others beyond `allowed`.
bool IsOwnFd(int fd, unsigned allowed, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (HasExtendedEntries(fd, folder)) return false;
  // 022 picks the write bits of group and others. With `allowed` 0770 a group write bit passes but
  // one for others is refused; with 0 both are refused.
  return (st.st_mode & 022 & ~allowed) == 0;
}

void ApplyToFd(int fd, const FolderSecurity& security, const std::filesystem::path& folder) {
  if (!IsOwnAccount(security.Owner)) Fail(EINVAL, "Unsupported folder owner for", folder);
  struct stat st {};
  if (::fstat(fd, &st) != 0) Fail(errno, "Cannot read folder", folder);
  const uid_t self = ::geteuid();
  // A group of -1 leaves the folder's group as it is.
  if (st.st_uid != self && ::fchown(fd, self, static_cast<gid_t>(-1)) != 0)
    Fail(errno, "Cannot take ownership of", folder);
  // A protected list: nothing inherited from the parent and no extra entries.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // Having no such list, or a file system without them, is as good as having removed it.
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
      Fail(errno, "Cannot reset the access list of", folder);
  }
  // Set after the lists are gone: while an access list exists, the group bits of chmod change its
  // mask instead of the owning group's entry.
  if (::fchmod(fd, FolderModeFor(security)) != 0) Fail(errno, "Cannot set the access list of", folder);
}

}  // namespace

void ApplyFolderSecurity(const std::filesystem::path& folder, const FolderSecurity& security) {
  // O_NOFOLLOW: a link planted at the path is refused, never secured in its target's place.
  Fd fd(OpenFolderNoFollow(AT_FDCWD, folder.c_str()));
  // A link in the folder's place is reported as "not a directory", whichever of the two errors the
  // system chose.
  if (fd.fd < 0) Fail(errno == ELOOP ? ENOTDIR : errno, "Cannot open folder", folder);
  ApplyToFd(fd.fd, security, folder);
}

bool IsOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept {
  Fd fd(OpenFolderNoFollow(AT_FDCWD, folder.c_str()));
  return fd.fd >= 0 && IsOwnFd(fd.fd, FolderModeFor(security), true);
}

bool SecureOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept {
  try {
    Fd fd(OpenFolderNoFollow(AT_FDCWD, folder.c_str()));
    // The check and the change share one descriptor, so the folder found to be ours is the one
    // altered.
    if (fd.fd < 0 || !IsOwnFd(fd.fd, FolderModeFor(security), true)) return false;
    ApplyToFd(fd.fd, security, folder);
    return true;
  } catch (...) {
    return false;
  }
}

void CreateSecuredFolder(const std::filesystem::path& folder, const FolderSecurity& security) {
  if (!IsOwnAccount(security.Owner)) Fail(EINVAL, "Unsupported folder owner for", folder);
  const auto name = folder.filename().string();
  // A path ending in a slash has an empty filename and is refused here too.
  if (name.empty() || name == "." || name == "..") Fail(EINVAL, "Cannot create", folder);
  const auto parent = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw std::system_error(ec, "Cannot create " + parent.string());
  Fd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd.fd < 0) Fail(errno, "Cannot open folder", parent);

  // A name nobody can guess, so the folder made is the folder secured and placed.
  const auto random = crypto::RandomHex(8);
  if (!random) throw std::system_error(EIO, std::generic_category(), "Cannot read random bytes");
  const std::string temp = "." + name + ".new-" + *random;
  // Open to the owner alone until ApplyToFd sets the requested mode.
  if (::mkdirat(parentFd.fd, temp.c_str(), 0700) != 0) Fail(errno, "Cannot create", parent / temp);
  // Made between parentFd and fd: it runs once the folder is closed, with the parent still open.
  auto undo = scope_exit([&] { ::unlinkat(parentFd.fd, temp.c_str(), AT_REMOVEDIR); });  // only ever empty
  Fd fd(OpenFolderNoFollow(parentFd.fd, temp.c_str()));
  // Its device and inode numbers identify the folder again after the rename.
  struct stat made {};
  if (fd.fd < 0 || ::fstat(fd.fd, &made) != 0 || made.st_uid != ::geteuid())
    Fail(EEXIST, "Something took the place of", parent / temp);
  ApplyToFd(fd.fd, security, folder);
  FolderStepReached(FolderStep::BeforePlace, folder);

  // Never over something that stands there: that is somebody else's, however it looks.
  if (::renameat2(parentFd.fd, temp.c_str(), parentFd.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
    int error = errno;
    // The file system or the kernel does not know RENAME_NOREPLACE.
    if (error == EINVAL || error == ENOSYS) {
      // Without the flag: a folder replaces only an empty folder, and nothing of anybody's
      // content is taken over.
      error = ::renameat(parentFd.fd, temp.c_str(), parentFd.fd, name.c_str()) == 0 ? 0 : errno;
    }
    if (error == EEXIST || error == ENOTEMPTY || error == ENOTDIR || error == EISDIR)
      Fail(EEXIST, "Something took the place of", folder);
    if (error != 0) Fail(error, "Cannot create", folder);
  }
  // The folder now bears its final name, so a mismatch found below throws without removing
  // anything.
  undo.release();
  struct stat there {};
  if (::fstatat(parentFd.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != made.st_dev ||
      there.st_ino != made.st_ino)
    Fail(EEXIST, "Something took the place of", folder);
}

// Walks from `top` down to `path` one element at a time, each opened relative to the descriptor
// before it, so no link is followed from `top` on. Equal paths give ".", which the loop skips,
// leaving just the check of `top`.
bool IsOwnPath(const std::filesystem::path& top, const std::filesystem::path& path) noexcept {
  try {
    const auto relative = path.lexically_normal().lexically_relative(top.lexically_normal());
    // For top /a/b, the path /a/c gives ../c and is refused; an empty result means the two cannot
    // be related.
    if (relative.empty() || *relative.begin() == "..") return false;
    Fd current(OpenFolderNoFollow(AT_FDCWD, top.c_str()));
    if (current.fd < 0 || !IsOwnFd(current.fd, 0, true)) return false;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
      const auto part = it->string();
      if (part.empty() || part == ".") continue;
      if (part == "..") return false;
      const bool last = std::next(it) == relative.end();
      // O_NONBLOCK: a pipe planted in a file's place is refused, never waited on.
      Fd next(::openat(current.fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (next.fd < 0) return false;
      struct stat st {};
      if (::fstat(next.fd, &st) != 0) return false;
      const bool folder = S_ISDIR(st.st_mode);
      // Only the last element may be a regular file, and group or other write access is refused at
      // each level.
      if ((!folder && !last) || !IsOwnFd(next.fd, 0, folder)) return false;
      // The parent's descriptor moves into `next` and is closed at the end of this round.
      std::swap(current.fd, next.fd);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void RemoveFolderTree(const std::filesystem::path& folder) {
  // RemoveTree hands back a message rather than an error code, so each failure is thrown as a
  // general I/O error carrying that text.
  if (auto error = files::RemoveTree(folder)) throw std::system_error(std::make_error_code(std::errc::io_error), *error);
}

}  // namespace vexil::platform
