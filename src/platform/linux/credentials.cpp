#include "platform/credentials.h"

#include "platform/linux/file_io.h"
#include "platform/linux/users.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/machine_root.h"
#include "platform/memory_protection.h"
#include "util/scope_exit.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "vexil-credentials 1";
constexpr const char* kStoreName = "credentials";
constexpr const char* kKeyName = "credentials.key";
constexpr const char* kLockName = "credentials.lock";
// Left when secrets were lost (a damaged key replaced, or entries that could not be read),
// until the program has told the user.
constexpr const char* kNoticeName = "credentials.key-replaced";

// Serialises the threads of this process; the file lock serialises the processes.
std::mutex& ProcessLock() {
  static std::mutex m;
  return m;
}

class FileLock {
public:
  FileLock(const fs::path& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      int rc;
      do {
        rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  [[nodiscard]] bool Held() const noexcept { return fd_ >= 0; }
  void Release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

bool ValidTarget(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

using linux_io::WriteAll;

// Temporary files are "<file>.tmp-XXXXXX"; earlier builds used "<file>.XXXXXX".
constexpr std::string_view kTempMark = ".tmp-";

// Replaces `path` with `data`: a 0600 temporary file in the same folder, fsync, rename,
// then fsync of the folder so that the rename itself survives a crash.
bool ReplaceFile(const fs::path& path, std::string_view data) {
  std::string tmp = (path.parent_path() / (path.filename().string() + std::string(kTempMark) + "XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  auto cleanup = scope_exit([&] { ::unlink(tmp.c_str()); });
  const bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
  cleanup.release();
  (void)linux_io::FsyncFolder(path.parent_path());
  return true;
}

bool IsTempName(std::string_view name) {
  for (std::string_view file : {std::string_view(kStoreName), std::string_view(kKeyName)}) {
    if (name.size() <= file.size() || name.substr(0, file.size()) != file) continue;
    const std::string_view rest = name.substr(file.size());
    if (rest.substr(0, kTempMark.size()) == kTempMark) return true;
    // mkstemp's six letters and digits after a dot.
    if (rest.size() == 7 && rest[0] == '.' &&
        std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      return true;
    }
  }
  return false;
}

// A writer killed between creating its temporary file and renaming it leaves a whole sealed
// copy of the store (or the key) behind, in which deleted entries would live on. Called under
// the store's lock, shared or exclusive: no live writer holds a temporary file then.
void RemoveLeftovers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsTempName(name)) (void)::unlink(it->path().c_str());
  }
}

bool EnsureFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return false;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return true;
}

// Keeps a copy of a damaged store file beside it, as "<file><mark>" or "<file><mark>-<n>", before
// it is written over: the copy may hold what could not be read.
bool KeepCopy(const fs::path& path, std::string_view mark) {
  for (int n = 0; n < 1000; ++n) {
    const fs::path aside = path.string() + std::string(mark) + (n > 0 ? "-" + std::to_string(n) : "");
    if (::link(path.c_str(), aside.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Moves a file to "<file><mark>" (or "-<n>" after it) the same way: an earlier one is never
// overwritten.
bool SetAside(const fs::path& path, std::string_view mark = ".damaged") {
  return KeepCopy(path, mark) && ::unlink(path.c_str()) == 0;
}

// Store file: a header line, then one line per entry: target, a tab, and Base64 of
// nonce + AES-GCM(1, u64 sequence, target NUL blob). The target inside the seal binds each entry
// to its name, so that an entry is read whatever befell the name before the tab (or the
// header); the sequence, one past the store's highest at each write, tells the newest line of
// a name. Seals of the first format hold target NUL blob: no target starts with a control
// character, and they count as older than any of the current one.
constexpr std::uint8_t kSealFormat = 1;

struct Line {
  std::string Target;  // as written before the tab; the seal's own decides
  std::string Sealed;
};

struct Store {
  std::vector<Line> Lines;     // in file order
  std::size_t Unparsed = 0;    // lines with no seal to try
  bool HeaderDamaged = false;  // present, but its header is not the store's
  bool Unreadable = false;     // present but could not be read at all
};

Store LoadStore(const fs::path& path) {
  Store store;
  std::error_code ec;
  if (!fs::exists(path, ec)) return store;
  auto text = ReadWholeFile(path);
  if (!text) {
    store.Unreadable = true;
    return store;
  }
  std::istringstream in(*text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      first = false;
      if (line == kHeader) continue;
      // The header itself is no secret: its line is tried as an entry (an entry run into it),
      // and counts as lost only then.
      store.HeaderDamaged = true;
      if (line.find('\t') == std::string::npos) continue;
    }
    if (line.empty()) continue;
    // The seal is Base64, which holds no tab: it follows the last.
    const auto tab = line.rfind('\t');
    if (tab == std::string::npos) {
      ++store.Unparsed;
      continue;
    }
    // Tabs before it: entries whose line ends were lost ran into this one.
    store.Unparsed += static_cast<std::size_t>(std::count(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(tab), '\t'));
    store.Lines.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  if (first) store.HeaderDamaged = true;  // empty
  return store;
}

struct Opened {
  std::string Target;
  std::uint64_t Sequence = 0;
  SecureBuffer Blob;
};

std::optional<std::string> SealEntry(std::span<const std::uint8_t> key, std::string_view target, std::uint64_t sequence,
                                     std::span<const std::uint8_t> blob) {
  std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
  if (!crypto::RandomBytes(nonce)) return std::nullopt;
  SecureBuffer plain(1 + 8 + target.size() + 1 + blob.size());
  std::uint8_t* p = plain.data();
  *p++ = kSealFormat;
  for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(sequence >> (8 * i));
  p = std::copy(target.begin(), target.end(), p);
  *p++ = 0;
  std::copy(blob.begin(), blob.end(), p);
  auto sealed = crypto::AesGcmSeal(key, nonce, plain.span());
  if (!sealed) return std::nullopt;
  sealed->insert(sealed->begin(), nonce.begin(), nonce.end());
  return crypto::Base64Encode(*sealed);
}

std::optional<Opened> OpenEntry(std::span<const std::uint8_t> key, std::string_view sealedText) {
  auto sealed = crypto::Base64Decode(sealedText);
  if (!sealed || sealed->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return std::nullopt;
  auto plain = crypto::AesGcmOpen(key, sealed->span().first(crypto::kGcmNonceSize),
                                  sealed->span().subspan(crypto::kGcmNonceSize));
  if (!plain || plain->size() == 0) return std::nullopt;
  Opened out;
  std::string_view rest = plain->view();
  if (static_cast<std::uint8_t>(rest[0]) == kSealFormat) {
    if (rest.size() < 9) return std::nullopt;
    for (int i = 0; i < 8; ++i) out.Sequence |= std::uint64_t{static_cast<std::uint8_t>(rest[1 + i])} << (8 * i);
    rest.remove_prefix(9);
  }
  const auto end = rest.find('\0');
  if (end == std::string_view::npos || !ValidTarget(rest.substr(0, end))) return std::nullopt;
  out.Target = std::string(rest.substr(0, end));
  const std::size_t at = static_cast<std::size_t>(rest.data() + end + 1 - plain->view().data());
  out.Blob = SecureBuffer(plain->span().subspan(at));
  return out;
}

// The entries of a store as its key opens them: the newest line of each name (the later in the
// file of two equally new), and how many lines hold none that opens.
struct Entries {
  struct Entry {
    std::string Sealed;
    std::uint64_t Sequence = 0;
  };
  std::map<std::string, Entry, std::less<>> ByTarget;
  std::uint64_t Newest = 0;
  std::size_t Lost = 0;
  bool Misnamed = false;  // a line's name is not its seal's
  std::optional<SecureBuffer> Found;  // the blob of the name OpenAll was asked for, when stored
};

// `find`: a name whose blob is kept as its line is opened, so that no line is opened twice;
// every other blob is wiped at once.
Entries OpenAll(const Store& store, std::span<const std::uint8_t> key, std::optional<std::string_view> find = {}) {
  Entries out;
  out.Lost = store.Unparsed;
  for (const auto& line : store.Lines) {
    auto opened = OpenEntry(key, line.Sealed);
    if (!opened) {
      ++out.Lost;
      continue;
    }
    out.Newest = std::max(out.Newest, opened->Sequence);
    out.Misnamed |= line.Target != opened->Target;
    auto [it, added] = out.ByTarget.try_emplace(opened->Target, Entries::Entry{line.Sealed, opened->Sequence});
    const bool newest = added || it->second.Sequence <= opened->Sequence;
    if (!added && newest) it->second = {line.Sealed, opened->Sequence};
    if (newest && find && opened->Target == *find) out.Found = std::move(opened->Blob);
  }
  return out;
}

std::string StoreText(const Entries& entries) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [target, entry] : entries.ByTarget) {
    out += target;
    out += '\t';
    out += entry.Sealed;
    out += '\n';
  }
  return out;
}

// Whether `key` opens none of the store's lines (and there is one): then it is not the key
// they were sealed with. The first line that opens settles it.
bool OpensNone(const Store& store, std::span<const std::uint8_t> key) {
  for (const auto& line : store.Lines) {
    if (OpenEntry(key, line.Sealed)) return false;
  }
  return !store.Lines.empty();
}

// The user key: read when present; created (under the exclusive lock) when `create` is set
// and there is none. A key that opens no entry of `store` (`damaged`: a key file cut short or
// changed, or a deleted key while entries remain) never will: with `create` it is set aside,
// with the store sealed by it, the user is to be told, and a new key is made.
std::optional<SecureBuffer> UserKey(const fs::path& dir, const Store& store, bool create, bool& damaged) {
  const fs::path path = dir / kKeyName;
  damaged = false;
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  if (present) {
    auto text = ReadWholeFile(path);
    if (!text) return std::nullopt;
    SecureBuffer key{std::string_view(*text)};
    SecureWipe(text->data(), text->size());
    if (key.size() == crypto::kAesKeySize && !OpensNone(store, key.span())) return key;
    damaged = true;
  } else {
    damaged = !store.Lines.empty();
    if (!create) return std::nullopt;
  }
  if (damaged) {
    if (!create) return std::nullopt;
    const fs::path storeFile = dir / kStoreName;
    if ((present && !SetAside(path)) || (fs::exists(storeFile, ec) && !SetAside(storeFile))) return std::nullopt;
    if (!ReplaceFile(dir / kNoticeName, "")) return std::nullopt;
  }
  auto key = crypto::RandomSecret(crypto::kAesKeySize);
  if (!key || !ReplaceFile(path, key->view())) return std::nullopt;
  return key;
}

// A store file that is not as written: its header or a name damaged, or lines that hold no
// entry.
bool NeedsMending(const Store& store, const Entries& entries) {
  return store.HeaderDamaged || entries.Lost > 0 || entries.Misnamed;
}

// Read-modify-write of the store under the exclusive lock. `change` edits the entries and
// returns whether anything is to be written. A store found damaged is mended on the way: the
// sound entries kept, the file as it was kept beside, and the user to be told when a secret was
// lost. A caller that holds the process lock already says so.
template <class Change>
bool Modify(Change&& change, bool takeProcessLock = true) noexcept {
  try {
    std::unique_lock guard(ProcessLock(), std::defer_lock);
    if (takeProcessLock) guard.lock();
    const fs::path dir = CredentialFolder();
    if (!EnsureFolder(dir)) return false;
    FileLock lock(dir / kLockName, true);
    if (!lock.Held()) return false;
    RemoveLeftovers(dir);
    const fs::path path = dir / kStoreName;
    Store store = LoadStore(path);
    // Keep what cannot be read rather than writing over it, beside any kept before.
    if (store.Unreadable && !SetAside(path, ".unreadable")) return false;
    bool replaced = false;
    auto key = UserKey(dir, store, true, replaced);
    if (!key) return false;
    // Entries sealed with a damaged key went aside with it.
    Entries entries = replaced ? Entries{} : OpenAll(store, key->span());
    const bool mended = !replaced && NeedsMending(store, entries);
    if (mended) {
      if (!KeepCopy(path, ".unreadable")) return false;
      if (entries.Lost > 0 && !ReplaceFile(dir / kNoticeName, "")) return false;
    }
    const bool changed = change(entries, key->span());
    if (!changed && !replaced && !mended) return false;
    return ReplaceFile(path, StoreText(entries)) && changed;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string CurrentUserName() {
  if (const char* env = std::getenv("VEXIL_USER_NAME"); env && *env) return env;
  const auto user = linux_users::LookUp(::geteuid());
  const std::string name = user ? user->Name : std::string();
  return name.empty() ? "uid" + std::to_string(::geteuid()) : name;
}

fs::path CredentialFolder() {
  std::string user = CurrentUserName();
  // A user name is one path element.
  for (char& c : user) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (user == "." || user == "..") user = "_" + user;
  return MachineRoot() / "users" / user / ".config" / "tarvo-vexil";
}

bool CredentialWrite(std::string_view target, std::span<const std::uint8_t> blob) noexcept {
  if (!ValidTarget(target)) return false;
  return Modify([&](Entries& entries, std::span<const std::uint8_t> key) {
    auto sealed = SealEntry(key, target, entries.Newest + 1, blob);
    if (!sealed) return false;
    ++entries.Newest;
    entries.ByTarget.insert_or_assign(std::string(target), Entries::Entry{std::move(*sealed), entries.Newest});
    return true;
  });
}

bool CredentialDelete(std::string_view target) noexcept {
  if (!ValidTarget(target)) return false;
  return Modify([&](Entries& entries, std::span<const std::uint8_t>) {
    auto it = entries.ByTarget.find(target);
    if (it == entries.ByTarget.end()) return false;
    entries.ByTarget.erase(it);
    return true;
  });
}

std::optional<SecureBuffer> CredentialRead(std::string_view target) noexcept {
  if (!ValidTarget(target)) return std::nullopt;
  try {
    std::lock_guard guard(ProcessLock());
    const fs::path dir = CredentialFolder();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    FileLock lock(dir / kLockName, false);
    if (!lock.Held()) return std::nullopt;
    RemoveLeftovers(dir);
    Store store = LoadStore(dir / kStoreName);
    bool damaged = false;
    auto key = UserKey(dir, store, false, damaged);
    if (damaged) {
      // Replaced at once, so that what is saved from now on can be read again.
      lock.Release();
      (void)Modify([](Entries&, std::span<const std::uint8_t>) { return false; }, false);
      return std::nullopt;
    }
    if (!key) return std::nullopt;
    Entries entries = OpenAll(store, key->span(), target);
    if (NeedsMending(store, entries)) {
      // Mended at once, so that the loss is told once and the file reads clean from now on.
      lock.Release();
      (void)Modify([](Entries&, std::span<const std::uint8_t>) { return false; }, false);
    }
    return std::move(entries.Found);
  } catch (...) {
    return std::nullopt;
  }
}

bool TakeCredentialKeyNotice() noexcept {
  try {
    std::lock_guard guard(ProcessLock());
    const fs::path dir = CredentialFolder();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    FileLock lock(dir / kLockName, true);
    return lock.Held() && ::unlink((dir / kNoticeName).c_str()) == 0;
  } catch (...) {
    return false;
  }
}

DataProtectionResult TransformUserData(std::span<const std::uint8_t> data, bool protect) noexcept {
  DataProtectionResult result;
  try {
    if (protect) {
      auto sealed = ProtectMemory(data);
      if (!sealed) {
        result.ErrorCode = kErrorRandomSource;
        return result;
      }
      result.Data = SecureBuffer(std::span<const std::uint8_t>(*sealed));
    } else {
      result.Data = UnprotectMemory(data);
      if (!result.Data) result.ErrorCode = kErrorInvalidData;
    }
  } catch (...) {
    result.Data.reset();
    result.ErrorCode = kErrorInvalidData;
  }
  return result;
}

}  // namespace vexil::platform
