#include "platform/registry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/common/registry_system.h"
#include "platform/linux/registry_store.h"
#include "platform/machine_root.h"
#include "platform/webview_runtime.h"

namespace vexil::platform::registry {

using detail::Change;
using detail::Fold;
using detail::HiveStore;
using detail::KeyIndex;
using detail::KeyPaths;
using detail::Node;
using detail::Tree;


// ---------------------------------------------------------------------------------------------
// Privileges of the process token

namespace {

std::mutex& PrivilegeMutex() {
  static std::mutex m;
  return m;
}
std::set<std::string, std::less<>>& EnabledPrivileges() {
  static std::set<std::string, std::less<>> s;
  return s;
}

}  // namespace

bool GrantPrivilege(std::string_view name) {
  std::lock_guard lock(PrivilegeMutex());
  EnabledPrivileges().emplace(name);
  return true;
}

bool IsPrivilegeEnabled(std::string_view name) noexcept {
  std::lock_guard lock(PrivilegeMutex());
  return EnabledPrivileges().contains(name);
}

void ResetPrivileges() noexcept {
  std::lock_guard lock(PrivilegeMutex());
  EnabledPrivileges().clear();
}

// ---------------------------------------------------------------------------------------------
// Keys

struct KeyFactory {
  static RegistryKey Make(Hive hive, std::string path, std::uint64_t id, KeyAccess access, OpenMode mode,
                          std::uint64_t tree = 0, const Node* node = nullptr, std::uint64_t removals = 0) {
    // The key names are found again from the path when needed: a handle carries no folded copy.
    RegistryKey k(hive, std::move(path), {}, id, access, mode);
    k.tree_ = tree;
    k.node_ = node;
    k.removals_ = removals;
    return k;
  }
  static std::uint64_t Id(const RegistryKey& k) { return k.id_; }
  static std::uint64_t TreeOf(const RegistryKey& k) { return k.tree_; }
  // The key a handle found in `tree`, while no key has left the tree since; else null.
  static const Node* Found(const RegistryKey& k, const Tree& tree) {
    return k.tree_ == tree.Stamp && k.removals_ == tree.Removals ? static_cast<const Node*>(k.node_) : nullptr;
  }
  static KeyAccess Access(const RegistryKey& k) { return k.access_; }
};

namespace {

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::size_t kMaxDepth = 512;

// Whether a path is one of at most `room` key names: false for an empty name (a leading,
// trailing or doubled backslash) and for a name longer than a key name may be.
bool ValidPath(std::string_view path, std::size_t room) {
  if (path.empty()) return true;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto end = path.find('\\', start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.size() > kMaxKeyName || part.find('\0') != std::string_view::npos) return false;
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count <= room;
}

// Calls `each` with every key name of a path that ValidPath has let through.
template <class F>
void EachName(std::string_view path, F&& each) {
  if (path.empty()) return;
  for (std::size_t start = 0;;) {
    const auto end = path.find('\\', start);
    each(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// How many key names a path checked by ValidPath has.
std::size_t Depth(std::string_view path) {
  return path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) + 1;
}

// A key name case-folded into a buffer of its own, so that looking a key up allocates nothing.
// Only for names ValidPath let through (no longer than a key name may be).
class FoldedName {
public:
  explicit FoldedName(std::string_view name) noexcept : size_(std::min(name.size(), kMaxKeyName)) {
    for (std::size_t i = 0; i < size_; ++i) {
      const char c = name[i];
      buf_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  [[nodiscard]] std::string_view view() const noexcept { return {buf_, size_}; }

private:
  char buf_[kMaxKeyName];
  std::size_t size_;
};

// A path below a key checked (as ValidPath does) and case-folded whole in one pass, with the
// key's own path in front, into a buffer of its own: the key's name in the cache of paths.
// Eight bytes at a time: this is most of the cost of opening a key found before.
class FoldedPath {
public:
  // False for a `sub` that ValidPath refuses with `room` names left.
  bool Set(std::string_view base, std::string_view sub, std::size_t room) noexcept {
    size_ = 0;
    fits_ = base.size() + 1 + sub.size() <= sizeof buf_;
    if (fits_) {
      Copy(base);
      if (!base.empty() && !sub.empty()) buf_[size_++] = '\\';
    }
    if (sub.empty()) return true;
    std::size_t names = 1, length = 0;
    std::size_t i = 0;
    for (; i + 8 <= sub.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, sub.data() + i, 8);
      if (ZeroBytes(w) != 0) return false;  // a NUL in a name
      std::size_t from = 0;  // where this word's part of the current name starts
      for (std::uint64_t cuts = ZeroBytes(w ^ (kOnes * '\\')); cuts != 0; cuts &= cuts - 1) {
        const auto at = static_cast<std::size_t>(std::countr_zero(cuts)) / 8;
        length += at - from;
        if (length == 0 || length > kMaxKeyName) return false;
        ++names;
        length = 0;
        from = at + 1;
      }
      length += 8 - from;
      if (length > kMaxKeyName) return false;
      if (fits_) Store(Lower(w));
    }
    for (; i < sub.size(); ++i) {
      if (!Take(sub[i], names, length)) return false;
    }
    return length != 0 && names <= room;
  }
  // Whether the whole path fitted the buffer (a longer one is walked, not cached).
  [[nodiscard]] bool fits() const noexcept { return fits_; }
  [[nodiscard]] std::string_view view() const noexcept { return {buf_, size_}; }

private:
  static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  static constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // The high bit of each byte of `w` that is zero, and no other bit.
  static std::uint64_t ZeroBytes(std::uint64_t w) noexcept {
    constexpr std::uint64_t kLows = ~kHighs;
    return ~(((w & kLows) + kLows) | w | kLows);
  }
  // 'A'..'Z' to lower case in each byte; every other byte, non-ASCII ones too, as it was.
  static std::uint64_t Lower(std::uint64_t w) noexcept {
    const std::uint64_t low = w & ~kHighs;
    const std::uint64_t atLeastA = low + kOnes * (0x80 - 'A');
    const std::uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
    return w | (((atLeastA & ~pastZ & ~w) & kHighs) >> 2);
  }
  static char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  void Store(std::uint64_t w) noexcept {
    std::memcpy(buf_ + size_, &w, 8);
    size_ += 8;
  }
  void Copy(std::string_view s) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      Store(Lower(w));
    }
    for (; i < s.size(); ++i) buf_[size_++] = Lower(s[i]);
  }
  bool Take(char c, std::size_t& names, std::size_t& length) noexcept {
    if (c == '\\') {
      if (length == 0) return false;
      ++names;
      length = 0;
    } else if (c == '\0' || ++length > kMaxKeyName) {
      return false;
    }
    if (fits_) buf_[size_++] = Lower(c);
    return true;
  }

  char buf_[1024];
  std::size_t size_ = 0;
  bool fits_ = false;
};

// Whether two paths name the same key: equal but for letter case.
bool SamePath(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
           if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
           return x == y;
         });
}

// The key below `n` at a path checked by ValidPath, or null.
const Node* Walk(const Node* n, std::string_view path) {
  EachName(path, [&](std::string_view name) {
    if (n) n = n->Child(FoldedName(name).view());
  });
  return n;
}

// Keys the machine provides rather than the store: answered from the machine on every read,
// read-only, and shadowed by a stored key of the same path (an installer's). Their handles
// carry ids above kProvidedIds, which the store never reaches.
struct ProvidedKey {
  Hive hive;
  std::string_view path;
  std::optional<std::vector<std::pair<std::string, RegistryValue>>> (*values)() noexcept;
};
constexpr ProvidedKey kProvided[] = {
    {Hive::LocalMachine, webview_runtime::kRegistrationKey, &webview_runtime::RegistrationValues},
};
constexpr std::uint64_t kProvidedIds = UINT64_MAX - 64;

bool IsProvided(std::uint64_t id) { return id > kProvidedIds; }
const ProvidedKey& ProvidedFor(std::uint64_t id) { return kProvided[UINT64_MAX - id]; }

// The provided key at this path, with its id.
std::optional<std::uint64_t> ProvidedAt(Hive hive, std::string_view path) {
  for (std::size_t i = 0; i < std::size(kProvided); ++i) {
    if (kProvided[i].hive == hive && SamePath(kProvided[i].path, path)) return UINT64_MAX - i;
  }
  return std::nullopt;
}

// The key that a handle of this path and id refers to, or null when it no longer exists.
const Node* Resolve(const Tree& tree, std::string_view path, std::uint64_t id) {
  const Node* n = Walk(&tree.Root, path);
  return n && n->Id == id ? n : nullptr;
}

// Resolve for a handle: by id while the tree is the one the handle found its key in, by path
// otherwise.
const Node* Locate(const Tree& tree, const KeyIndex& index, std::string_view path, std::uint64_t id,
                   std::uint64_t stamp) {
  if (stamp != tree.Stamp) return Resolve(tree, path, id);
  const auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}
const Node* Locate(const Tree& tree, const KeyIndex& index, const RegistryKey& key) {
  if (const Node* n = KeyFactory::Found(key, tree)) return n;
  return Locate(tree, index, key.path(), KeyFactory::Id(key), KeyFactory::TreeOf(key));
}

// Whether the access list of `n` lets an open with `access` and `mode` through. A
// backup-and-restore open passes over the list for reading with the backup privilege and
// for writing with the restore privilege; without them it is checked like any other.
inline bool AccessAllowed(const Node& n, KeyAccess access, OpenMode mode) {
  if (!n.Access.DenyRead && !n.Access.DenyWrite) return true;  // most keys: no privilege to look up
  const bool bypassRead = mode == OpenMode::BackupRestore && IsPrivilegeEnabled(kBackupPrivilege);
  const bool bypassWrite = mode == OpenMode::BackupRestore && IsPrivilegeEnabled(kRestorePrivilege);
  if (Has(access, KeyAccess::Read) && n.Access.DenyRead && !bypassRead) return false;
  if (Has(access, KeyAccess::Write) && n.Access.DenyWrite && !bypassWrite) return false;
  return true;
}

// Opens (or creates) `path` below the key `base` (of `basePath`, found as `baseId` in the tree
// stamped `baseTree`). Looking up a key that exists allocates nothing but the handle's path.
Result<RegistryKey> OpenFrom(Hive hive, const std::string& basePath, std::uint64_t baseId, std::uint64_t baseTree,
                             KeyAccess baseAccess, std::string_view path, KeyAccess access, OpenMode mode,
                             bool create) noexcept {
  try {
    const std::size_t baseDepth = Depth(basePath);
    FoldedPath folded;
    if (baseDepth > kMaxDepth || !folded.Set(basePath, path, kMaxDepth - baseDepth)) {
      return RegistryStatus::InvalidArgument;
    }
    HiveStore& store = *HiveStore::For(hive);
    std::uint64_t id = 0;
    std::uint64_t tree = 0;
    std::uint64_t removals = 0;
    const Node* found = nullptr;

    // An existing key needs no lock: look first, and take the lock only to create.
    bool missing = false;
    RegistryStatus s = store.ReadIndexed([&](const Tree& t, const KeyIndex& index, KeyPaths& paths) {
      tree = t.Stamp;
      const Node* base = Locate(t, index, basePath, baseId, baseTree);
      if (!base) return RegistryStatus::NotFound;
      const Node* n = folded.fits() ? paths.Find(t, index, folded.view()) : nullptr;
      if (!n) {
        n = Walk(base, path);
        if (!n) {
          missing = true;
          return RegistryStatus::NotFound;
        }
        if (folded.fits()) paths.Remember(t, index, folded.view(), *n);
      }
      if (!AccessAllowed(*n, access, mode)) return RegistryStatus::AccessDenied;
      id = n->Id;
      found = n;
      removals = t.Removals;
      return RegistryStatus::Ok;
    });
    if (s == RegistryStatus::NotFound && missing && create) {
      s = store.Mutate([&](Change& change) {
        tree = change.tree().Stamp;
        const Node* n = Resolve(change.tree(), basePath, baseId);
        if (!n) return RegistryStatus::NotFound;
        RegistryStatus made = RegistryStatus::Ok;
        bool creating = false;
        EachName(path, [&](std::string_view name) {
          if (made != RegistryStatus::Ok) return;
          if (!creating) {
            if (const Node* c = n->Child(FoldedName(name).view())) {
              n = c;
              return;
            }
            const bool bypass = mode == OpenMode::BackupRestore && IsPrivilegeEnabled(kRestorePrivilege);
            if (!bypass && (!Has(baseAccess, KeyAccess::Write) || n->Access.DenyCreateSubKey)) {
              made = RegistryStatus::AccessDenied;
              return;
            }
            creating = true;
          }
          n = change.CreateChild(*n, name);
          if (!n) made = RegistryStatus::StoreError;
        });
        if (made != RegistryStatus::Ok) return made;
        // Made by someone else meanwhile: checked like any open.
        if (!creating && !AccessAllowed(*n, access, mode)) return RegistryStatus::AccessDenied;
        id = n->Id;
        found = n;
        removals = change.tree().Removals;
        return RegistryStatus::Ok;
      });
    }
    if (s == RegistryStatus::NotFound && missing && !create) {
      auto full = JoinPath(basePath, path);
      if (auto provided = ProvidedAt(hive, full); provided && ProvidedFor(*provided).values()) {
        if (Has(access, KeyAccess::Write)) return RegistryStatus::AccessDenied;
        return KeyFactory::Make(hive, std::move(full), *provided, access, mode);
      }
    }
    if (s != RegistryStatus::Ok) return s;
    return KeyFactory::Make(hive, JoinPath(basePath, path), id, access, mode, tree, found, removals);
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

}  // namespace

Result<RegistryValue> RegistryKey::GetValue(std::string_view name) const noexcept {
  if (!Has(access_, KeyAccess::Read)) return RegistryStatus::AccessDenied;
  try {
    if (IsProvided(id_)) {
      const auto folded = Fold(name);
      auto values = ProvidedFor(id_).values();
      if (!values) return RegistryStatus::NotFound;  // gone since the open
      for (auto& [valueName, value] : *values)
        if (Fold(valueName) == folded) return std::move(value);
      return RegistryStatus::NotFound;
    }
    std::optional<RegistryValue> out;
    auto s = HiveStore::For(hive_)->ReadIndexed([&](const Tree& tree, const KeyIndex& index, KeyPaths&) {
      const Node* n = Locate(tree, index, *this);
      if (!n) return RegistryStatus::NotFound;
      const auto* v = n->FindValueNamed(name);
      if (!v) return RegistryStatus::NotFound;
      out.emplace(v->Data);
      return RegistryStatus::Ok;
    });
    if (s != RegistryStatus::Ok) return s;
    return std::move(*out);
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryStatus RegistryKey::SetValue(std::string_view name, const RegistryValue& value) noexcept {
  if (!Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
  if (name.size() > kMaxValueName) return RegistryStatus::InvalidArgument;
  switch (value.Kind) {
    case ValueKind::String:
    case ValueKind::ExpandString:
    case ValueKind::Binary:
    case ValueKind::DWord:
    case ValueKind::MultiString:
    case ValueKind::QWord:
      break;
    default:
      return RegistryStatus::InvalidArgument;
  }
  // The hive file records every length in 32 bits: a longer value could not be read back.
  constexpr std::size_t kMaxLength = 0xffffffffu;
  bool fits = value.Text.size() <= kMaxLength && value.Bytes.size() <= kMaxLength && value.Items.size() <= kMaxLength;
  for (const auto& item : value.Items) fits = fits && item.size() <= kMaxLength;
  if (!fits) return RegistryStatus::InvalidArgument;
  try {
    RegistryValue stored = value;
    if (stored.Kind == ValueKind::DWord) stored.Number &= 0xffffffffu;
    return HiveStore::For(hive_)->Mutate([&](Change& change) {
      const Node* n = Resolve(change.tree(), path_, id_);
      if (!n) return RegistryStatus::NotFound;
      change.SetValue(*n, name, stored);
      return RegistryStatus::Ok;
    });
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryStatus RegistryKey::DeleteValue(std::string_view name) noexcept {
  if (!Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
  try {
    return HiveStore::For(hive_)->Mutate([&](Change& change) {
      const Node* n = Resolve(change.tree(), path_, id_);
      if (!n) return RegistryStatus::NotFound;
      return change.DeleteValue(*n, name) ? RegistryStatus::Ok : RegistryStatus::NotFound;
    });
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<std::vector<std::string>> RegistryKey::ValueNames() const noexcept {
  if (!Has(access_, KeyAccess::Read)) return RegistryStatus::AccessDenied;
  try {
    std::vector<std::string> out;
    if (IsProvided(id_)) {
      auto values = ProvidedFor(id_).values();
      if (!values) return RegistryStatus::NotFound;
      for (const auto& [valueName, value] : *values) out.push_back(valueName);
      return out;
    }
    auto s = HiveStore::For(hive_)->ReadIndexed([&](const Tree& tree, const KeyIndex& index, KeyPaths&) {
      const Node* n = Locate(tree, index, *this);
      if (!n) return RegistryStatus::NotFound;
      for (const auto& v : n->Values) out.push_back(v.Name);
      return RegistryStatus::Ok;
    });
    if (s != RegistryStatus::Ok) return s;
    return out;
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const noexcept {
  if (!Has(access_, KeyAccess::Read)) return RegistryStatus::AccessDenied;
  try {
    std::vector<std::string> out;
    if (IsProvided(id_)) {
      if (!ProvidedFor(id_).values()) return RegistryStatus::NotFound;
      return out;  // a provided key has no subkeys
    }
    auto s = HiveStore::For(hive_)->ReadIndexed([&](const Tree& tree, const KeyIndex& index, KeyPaths&) {
      const Node* n = Locate(tree, index, *this);
      if (!n) return RegistryStatus::NotFound;
      for (const auto& [folded, child] : n->Children) out.push_back(child->Name);
      return RegistryStatus::Ok;
    });
    if (s != RegistryStatus::Ok) return s;
    return out;
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view path, KeyAccess access, OpenMode mode) const noexcept {
  return OpenFrom(hive_, path_, id_, tree_, access_, path, access, mode, false);
}

Result<RegistryKey> RegistryKey::CreateSubKey(std::string_view path, KeyAccess access, OpenMode mode) const noexcept {
  return OpenFrom(hive_, path_, id_, tree_, access_, path, access, mode, true);
}

RegistryStatus RegistryKey::DeleteTree(std::string_view path) noexcept {
  if (!Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
  try {
    // An empty path would name this key itself: refused rather than emptying it.
    if (path.empty() || !ValidPath(path, kMaxDepth)) return RegistryStatus::InvalidArgument;
    const auto cut = path.rfind('\\');
    const std::string_view above = cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
    const FoldedName last(cut == std::string_view::npos ? path : path.substr(cut + 1));
    const bool bypass = mode_ == OpenMode::BackupRestore && IsPrivilegeEnabled(kRestorePrivilege);
    return HiveStore::For(hive_)->Mutate([&](Change& change) {
      const Node* parent = Resolve(change.tree(), path_, id_);
      if (parent) parent = Walk(parent, above);
      if (!parent) return RegistryStatus::NotFound;
      // All or nothing: a key below that denies deletion keeps the whole tree.
      return change.DeleteChild(*parent, last.view(), !bypass);
    });
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryKey RootKey(Hive hive) noexcept {
  return KeyFactory::Make(hive, {}, 1, KeyAccess::ReadWrite, OpenMode::Ordinary);
}

Result<RegistryKey> OpenKey(Hive hive, std::string_view path, KeyAccess access, OpenMode mode) noexcept {
  return OpenFrom(hive, {}, 1, 0, KeyAccess::ReadWrite, path, access, mode, false);
}

Result<RegistryKey> CreateKey(Hive hive, std::string_view path, KeyAccess access, OpenMode mode) noexcept {
  return OpenFrom(hive, {}, 1, 0, KeyAccess::ReadWrite, path, access, mode, true);
}

RegistryStatus SetAccessList(Hive hive, std::string_view path, const KeyAccessList& list) noexcept {
  try {
    if (!ValidPath(path, kMaxDepth)) return RegistryStatus::InvalidArgument;
    return HiveStore::For(hive)->Mutate([&](Change& change) {
      const Node* n = Walk(&change.tree().Root, path);
      if (!n) return RegistryStatus::NotFound;
      change.SetAccess(*n, list);
      return RegistryStatus::Ok;
    });
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<KeyAccessList> GetAccessList(Hive hive, std::string_view path) noexcept {
  try {
    if (!ValidPath(path, kMaxDepth)) return RegistryStatus::InvalidArgument;
    KeyAccessList out;
    auto s = HiveStore::For(hive)->Read([&](const Tree& tree) {
      const Node* n = Walk(&tree.Root, path);
      if (!n) return RegistryStatus::NotFound;
      out = n->Access;
      return RegistryStatus::Ok;
    });
    if (s != RegistryStatus::Ok) return s;
    return out;
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

}  // namespace vexil::platform::registry
