#include "platform/registry.h"

#include <algorithm>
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
  static RegistryKey Make(Hive hive, std::string path, std::vector<std::string> folded, std::uint64_t id,
                          KeyAccess access, OpenMode mode, std::uint64_t tree = 0) {
    RegistryKey k(hive, std::move(path), std::move(folded), id, access, mode);
    k.tree_ = tree;
    return k;
  }
  static const std::vector<std::string>& Folded(const RegistryKey& k) { return k.folded_; }
  static std::uint64_t Id(const RegistryKey& k) { return k.id_; }
  static std::uint64_t TreeOf(const RegistryKey& k) { return k.tree_; }
};

namespace {

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::size_t kMaxDepth = 512;

// Calls `each` with every key name of a path, in order. False, before any call, for a path
// with an empty name (a leading, trailing or doubled backslash), a name longer than a key
// name may be, or more than `room` names.
template <class F>
bool ForEachName(std::string_view path, std::size_t room, F&& each) {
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
  if (count > room) return false;
  for (std::size_t start = 0;;) {
    const auto end = path.find('\\', start);
    each(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Splits a path into key names (see ForEachName).
bool SplitPath(std::string_view path, std::vector<std::string>& names) {
  names.clear();
  return ForEachName(path, kMaxDepth, [&](std::string_view name) { names.emplace_back(name); });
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

// The provided key at this case-folded path, with its id.
std::optional<std::uint64_t> ProvidedAt(Hive hive, const std::vector<std::string>& folded) {
  for (std::size_t i = 0; i < std::size(kProvided); ++i) {
    if (kProvided[i].hive != hive) continue;
    std::vector<std::string> names;
    for (std::string_view rest = kProvided[i].path;;) {
      const auto end = rest.find('\\');
      names.push_back(Fold(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (names == folded) return UINT64_MAX - i;
  }
  return std::nullopt;
}

// The key that a handle refers to, or null when it no longer exists.
const Node* Resolve(const Tree& tree, const std::vector<std::string>& folded, std::uint64_t id) {
  const Node* n = &tree.Root;
  for (const auto& name : folded) {
    n = n->Child(name);
    if (!n) return nullptr;
  }
  return n->Id == id ? n : nullptr;
}

// Resolve for a handle: by id while the tree is the one the handle found its key in, by path
// otherwise.
const Node* Locate(const Tree& tree, const KeyIndex& index, const RegistryKey& key) {
  const std::uint64_t id = KeyFactory::Id(key);
  if (KeyFactory::TreeOf(key) != tree.Stamp) return Resolve(tree, KeyFactory::Folded(key), id);
  const auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// Whether the access list of `n` lets an open with `access` and `mode` through. A
// backup-and-restore open passes over the list for reading with the backup privilege and
// for writing with the restore privilege; without them it is checked like any other.
bool AccessAllowed(const Node& n, KeyAccess access, OpenMode mode) {
  const bool bypassRead = mode == OpenMode::BackupRestore && IsPrivilegeEnabled(kBackupPrivilege);
  const bool bypassWrite = mode == OpenMode::BackupRestore && IsPrivilegeEnabled(kRestorePrivilege);
  if (Has(access, KeyAccess::Read) && n.Access.DenyRead && !bypassRead) return false;
  if (Has(access, KeyAccess::Write) && n.Access.DenyWrite && !bypassWrite) return false;
  return true;
}

Result<RegistryKey> OpenFrom(Hive hive, const std::string& basePath, const std::vector<std::string>& baseFolded,
                             std::uint64_t baseId, KeyAccess baseAccess, std::string_view path, KeyAccess access,
                             OpenMode mode, bool create) noexcept {
  try {
    // The folded names are the handle's own; the names as written are only needed to create.
    std::vector<std::string> folded;
    folded.reserve(baseFolded.size() + static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) + 1);
    folded = baseFolded;
    if (baseFolded.size() > kMaxDepth ||
        !ForEachName(path, kMaxDepth - baseFolded.size(), [&](std::string_view n) { folded.push_back(Fold(n)); })) {
      return RegistryStatus::InvalidArgument;
    }
    HiveStore& store = *HiveStore::For(hive);
    std::uint64_t id = 0;
    std::uint64_t tree = 0;

    // An existing key needs no lock: look first, and take the lock only to create.
    bool missing = false;
    RegistryStatus s = store.ReadIndexed([&](const Tree& t, const KeyIndex&) {
      tree = t.Stamp;
      const Node* n = Resolve(t, baseFolded, baseId);
      if (!n) return RegistryStatus::NotFound;
      for (std::size_t i = baseFolded.size(); i < folded.size(); ++i) {
        n = n->Child(folded[i]);
        if (!n) {
          missing = true;
          return RegistryStatus::NotFound;
        }
      }
      if (!AccessAllowed(*n, access, mode)) return RegistryStatus::AccessDenied;
      id = n->Id;
      return RegistryStatus::Ok;
    });
    if (s == RegistryStatus::NotFound && missing && create) {
      std::vector<std::string> names;
      (void)SplitPath(path, names);  // checked above
      s = store.Mutate([&](Change& change) {
        tree = change.tree().Stamp;
        const Node* n = Resolve(change.tree(), baseFolded, baseId);
        if (!n) return RegistryStatus::NotFound;
        std::size_t i = baseFolded.size();
        for (; i < folded.size(); ++i) {
          const Node* c = n->Child(folded[i]);
          if (!c) break;
          n = c;
        }
        if (i == folded.size()) {  // made by someone else meanwhile
          if (!AccessAllowed(*n, access, mode)) return RegistryStatus::AccessDenied;
          id = n->Id;
          return RegistryStatus::Ok;
        }
        const bool bypass = mode == OpenMode::BackupRestore && IsPrivilegeEnabled(kRestorePrivilege);
        if (!bypass && (!Has(baseAccess, KeyAccess::Write) || n->Access.DenyCreateSubKey)) {
          return RegistryStatus::AccessDenied;
        }
        for (; i < folded.size(); ++i) {
          n = change.CreateChild(*n, names[i - baseFolded.size()]);
          if (!n) return RegistryStatus::StoreError;
        }
        id = n->Id;
        return RegistryStatus::Ok;
      });
    }
    if (s == RegistryStatus::NotFound && missing && !create) {
      if (auto provided = ProvidedAt(hive, folded); provided && ProvidedFor(*provided).values()) {
        if (Has(access, KeyAccess::Write)) return RegistryStatus::AccessDenied;
        return KeyFactory::Make(hive, JoinPath(basePath, path), std::move(folded), *provided, access, mode);
      }
    }
    if (s != RegistryStatus::Ok) return s;
    return KeyFactory::Make(hive, JoinPath(basePath, path), std::move(folded), id, access, mode, tree);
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
    Result<RegistryValue> out = RegistryStatus::NotFound;
    auto s = HiveStore::For(hive_)->ReadIndexed([&](const Tree& tree, const KeyIndex& index) {
      const Node* n = Locate(tree, index, *this);
      if (!n) return RegistryStatus::NotFound;
      const auto* v = n->FindValueNamed(name);
      if (!v) return RegistryStatus::NotFound;
      out = v->Data;
      return RegistryStatus::Ok;
    });
    if (s != RegistryStatus::Ok) return s;
    return out;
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
      const Node* n = Resolve(change.tree(), folded_, id_);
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
      const Node* n = Resolve(change.tree(), folded_, id_);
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
    auto s = HiveStore::For(hive_)->ReadIndexed([&](const Tree& tree, const KeyIndex& index) {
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
    auto s = HiveStore::For(hive_)->ReadIndexed([&](const Tree& tree, const KeyIndex& index) {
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
  return OpenFrom(hive_, path_, folded_, id_, access_, path, access, mode, false);
}

Result<RegistryKey> RegistryKey::CreateSubKey(std::string_view path, KeyAccess access, OpenMode mode) const noexcept {
  return OpenFrom(hive_, path_, folded_, id_, access_, path, access, mode, true);
}

RegistryStatus RegistryKey::DeleteTree(std::string_view path) noexcept {
  if (!Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
  try {
    std::vector<std::string> names;
    // An empty path would name this key itself: refused rather than emptying it.
    if (path.empty() || !SplitPath(path, names)) return RegistryStatus::InvalidArgument;
    std::vector<std::string> folded;
    for (const auto& n : names) folded.push_back(Fold(n));
    const bool bypass = mode_ == OpenMode::BackupRestore && IsPrivilegeEnabled(kRestorePrivilege);
    return HiveStore::For(hive_)->Mutate([&](Change& change) {
      const Node* parent = Resolve(change.tree(), folded_, id_);
      if (!parent) return RegistryStatus::NotFound;
      for (std::size_t i = 0; i + 1 < folded.size(); ++i) {
        parent = parent->Child(folded[i]);
        if (!parent) return RegistryStatus::NotFound;
      }
      auto it = parent->Children.find(folded.back());
      if (it == parent->Children.end()) return RegistryStatus::NotFound;
      if (!bypass) {
        // All or nothing: check the whole tree before removing any of it.
        std::vector<const Node*> pending{it->second.get()};
        while (!pending.empty()) {
          const Node* n = pending.back();
          pending.pop_back();
          if (n->Access.DenyDelete) return RegistryStatus::AccessDenied;
          for (const auto& [name, child] : n->Children) pending.push_back(child.get());
        }
      }
      change.DeleteChild(*parent, folded.back());
      return RegistryStatus::Ok;
    });
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryKey RootKey(Hive hive) noexcept {
  return KeyFactory::Make(hive, {}, {}, 1, KeyAccess::ReadWrite, OpenMode::Ordinary);
}

Result<RegistryKey> OpenKey(Hive hive, std::string_view path, KeyAccess access, OpenMode mode) noexcept {
  return OpenFrom(hive, {}, {}, 1, KeyAccess::ReadWrite, path, access, mode, false);
}

Result<RegistryKey> CreateKey(Hive hive, std::string_view path, KeyAccess access, OpenMode mode) noexcept {
  return OpenFrom(hive, {}, {}, 1, KeyAccess::ReadWrite, path, access, mode, true);
}

RegistryStatus SetAccessList(Hive hive, std::string_view path, const KeyAccessList& list) noexcept {
  try {
    std::vector<std::string> names;
    if (!SplitPath(path, names)) return RegistryStatus::InvalidArgument;
    return HiveStore::For(hive)->Mutate([&](Change& change) {
      const Node* n = &change.tree().Root;
      for (const auto& name : names) {
        n = n->Child(Fold(name));
        if (!n) return RegistryStatus::NotFound;
      }
      change.SetAccess(*n, list);
      return RegistryStatus::Ok;
    });
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<KeyAccessList> GetAccessList(Hive hive, std::string_view path) noexcept {
  try {
    std::vector<std::string> names;
    if (!SplitPath(path, names)) return RegistryStatus::InvalidArgument;
    KeyAccessList out;
    auto s = HiveStore::For(hive)->Read([&](const Tree& tree) {
      const Node* n = &tree.Root;
      for (const auto& name : names) {
        n = n->Child(Fold(name));
        if (!n) return RegistryStatus::NotFound;
      }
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
