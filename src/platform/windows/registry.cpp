// The registry through Win32: every operation opens its key by path with the rights it needs
// and closes it again, so an open key holds no handle; a backup-and-restore open uses
// REG_OPTION_BACKUP_RESTORE once the process has enabled the privilege it needs.
#include "platform/registry.h"
#include "platform/windows/win32.h"

#include <algorithm>
#include <cwctype>
#include <memory>

#include <aclapi.h>
#include <sddl.h>

#include "platform/common/registry_system.h"
#include "platform/crypto.h"
#include "platform/machine_root.h"

namespace vexil::platform::registry {

// Lets free functions such as RootKey build a RegistryKey and reach its native handle, which the
// class does not offer them directly.
struct KeyFactory {
  static RegistryKey Make(Hive hive, std::string path, KeyAccess access, OpenMode mode, HKEY handle, bool owned) {
    // Copies of a key share one handle, which is closed when the last copy goes. Predefined roots
    // such as HKEY_LOCAL_MACHINE come with owned false and are left open.
    std::shared_ptr<void> native(handle, [owned](void* h) {
      if (owned && h) ::RegCloseKey(static_cast<HKEY>(h));
    });
    return RegistryKey(hive, std::move(path), {}, 0, access, mode, std::move(native));
  }
  static HKEY Native(const RegistryKey& k) { return static_cast<HKEY>(k.native_.get()); }
};

namespace {

// Windows' limit for one key name, in UTF-16 units without the terminating null. Buffers for names
// are therefore one larger.
constexpr std::size_t kMaxKeyName = 255;
// Added to the opens, creates and deletes by name below, so that a 32-bit build works on the same
// 64-bit view of the registry as a 64-bit one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Groups Win32 errors into the statuses callers act on. ERROR_KEY_DELETED counts as not found: a
// handle can outlive its key when someone else deletes it. Codes not listed become StoreError.
RegistryStatus StatusOf(LONG error) {
  switch (error) {
    case ERROR_SUCCESS: return RegistryStatus::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED: return RegistryStatus::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return RegistryStatus::AccessDenied;
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_CHILD_MUST_BE_VOLATILE: return RegistryStatus::InvalidArgument;
    default: return RegistryStatus::StoreError;
  }
}

// A key name's length as Windows counts it: in UTF-16 units, so a character beyond the basic
// plane counts two and every other character one, however many UTF-8 bytes it takes.
std::size_t Utf16Units(std::string_view name) noexcept {
  std::size_t units = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of the form 10xxxxxx continue a character and add nothing. The two bytes C3 A9 count
    // 1, while the four bytes F0 9F 98 80 count 2, a surrogate pair.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// An empty path is valid and means the key itself. Otherwise every part between backslashes must
// be non-empty, so "\a", "a\" and "a\\b" (with a doubled separator) are refused.
bool ValidPath(std::string_view path) {
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('\\', start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A null inside a part is refused because the paths are passed on as null-terminated text: the
    // rest would be cut off and a different key opened.
    if (part.empty() || Utf16Units(part) > kMaxKeyName || part.find('\0') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Holds a handle for the length of a scope, so early returns close it. It can be moved but not
// copied, since two owners would close the same handle twice.
class Key {
public:
  Key() = default;
  explicit Key(HKEY k, bool owned = true) : k_(k), owned_(owned) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& o) noexcept : k_(o.k_), owned_(o.owned_) { o.k_ = nullptr; }
  // Swaps instead of closing: the old handle moves into the source and is closed when that is
  // destroyed, at once for a temporary as in OpenForSecurity.
  Key& operator=(Key&& o) noexcept {
    std::swap(k_, o.k_);
    std::swap(owned_, o.owned_);
    return *this;
  }
  ~Key() {
    if (k_ && owned_) ::RegCloseKey(k_);
  }
  [[nodiscard]] HKEY get() const { return k_; }

private:
  HKEY k_ = nullptr;
  bool owned_ = false;
};

HKEY Predefined(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine: return HKEY_LOCAL_MACHINE;
    case Hive::CurrentUser: return HKEY_CURRENT_USER;
    case Hive::ClassesRoot: return HKEY_CLASSES_ROOT;
  }
  return HKEY_LOCAL_MACHINE;
}

// The hive's root: the machine's own, or, for a machine root that stands in for the machine,
// a key of that root's own below the user's hive.
RegistryStatus OpenHive(Hive hive, HKEY& out, bool& owned) {
  if (!win32::MachineRootStandsIn()) {
    out = Predefined(hive);
    owned = false;
    return RegistryStatus::Ok;
  }
  // The root's path is hashed so that each root gets a key of its own with a name of fixed length
  // and no backslashes. The first 16 bytes give 32 hex digits.
  const auto digest = crypto::Sha256(win32::PathText(MachineRoot()));
  const std::string path = "Software\\Tarvo Vexil\\Machine roots\\" +
                           crypto::ToHex(std::span(digest).first(16)) + "\\" + std::string(HiveName(hive));
  HKEY k = nullptr;
  // Opens the key if it exists and creates it with any missing parents if not, so the first use of
  // a root needs no setup.
  const LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, win32::Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS | kView, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return RegistryStatus::StoreError;
  out = k;
  owned = true;
  return RegistryStatus::Ok;
}

// Reading needs the backup privilege and writing the restore privilege; ReadWrite needs both. With
// just one of them enabled, a ReadWrite open is treated as an ordinary one.
bool PrivilegesFor(KeyAccess access) {
  if (Has(access, KeyAccess::Read) && !IsPrivilegeEnabled(kBackupPrivilege)) return false;
  if (Has(access, KeyAccess::Write) && !IsPrivilegeEnabled(kRestorePrivilege)) return false;
  return true;
}

REGSAM RightsFor(KeyAccess access) {
  REGSAM sam = 0;
  if (Has(access, KeyAccess::Read)) sam |= KEY_READ;
  // Write access alone does not include querying values or listing subkeys, which matches
  // GetValue, ValueNames and SubKeyNames refusing a key without Read.
  if (Has(access, KeyAccess::Write)) sam |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY | READ_CONTROL;
  return sam;
}

// Opens (or creates) a key below an open one. A backup-and-restore open uses the system's
// backup-and-restore option once the privileges its rights need are enabled, and is checked
// like any other open until then.
LONG OpenBelow(HKEY base, const std::wstring& sub, REGSAM sam, KeyAccess access, OpenMode mode, bool create, HKEY& out) {
  // Missing privileges are not an error here. The call falls through to an ordinary open, where
  // the key's access list decides.
  const bool backup = mode == OpenMode::BackupRestore && PrivilegesFor(access);
  if (!backup) {
    if (create)
      return ::RegCreateKeyExW(base, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam | kView, nullptr, &out,
                               nullptr);
    return ::RegOpenKeyExW(base, sub.c_str(), 0, sam | kView, &out);
  }
  if (!create) {
    // An "open" must not make the key: first make sure it is there (a key that refuses the
    // probe is there all the same).
    HKEY probe = nullptr;
    // RegCreateKeyExW below is what accepts the backup option, and it would create a missing key.
    // This probe returns the not-found error first, which CreateSubKey relies on to know that it
    // must create.
    const LONG rc = ::RegOpenKeyExW(base, sub.c_str(), 0, KEY_QUERY_VALUE | kView, &probe);
    if (rc == ERROR_SUCCESS) ::RegCloseKey(probe);
    // Access denied shows that the key exists but its list refuses the caller, the very case the
    // backup option is meant to pass.
    if (rc != ERROR_SUCCESS && rc != ERROR_ACCESS_DENIED) return rc;
  }
  // With REG_OPTION_BACKUP_RESTORE the system ignores the requested rights and grants what the
  // enabled privileges allow.
  return ::RegCreateKeyExW(base, sub.c_str(), 0, nullptr, REG_OPTION_BACKUP_RESTORE, sam | kView, nullptr, &out,
                           nullptr);
}

// Whether every key of a tree lets an ordinary open delete it; checked before anything goes.
RegistryStatus CheckDeletable(HKEY parent, const std::wstring& name) {
  HKEY k = nullptr;
  LONG rc = ::RegOpenKeyExW(parent, name.c_str(), 0, DELETE | KEY_ENUMERATE_SUB_KEYS | kView, &k);
  if (rc != ERROR_SUCCESS) return StatusOf(rc);
  Key key(k);
  wchar_t buffer[kMaxKeyName + 1];
  for (DWORD i = 0;; ++i) {
    // Goes in as the buffer's size with the null and comes back as the name's length without it,
    // so it must be reset on every turn.
    DWORD len = kMaxKeyName + 1;
    rc = ::RegEnumKeyExW(k, i, buffer, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return RegistryStatus::Ok;
    if (rc != ERROR_SUCCESS) return StatusOf(rc);
    if (auto s = CheckDeletable(k, std::wstring(buffer, len)); s != RegistryStatus::Ok) return s;
  }
}

// Turns a value into the bytes the registry stores and sets the matching type. Decode is its
// counterpart.
std::vector<std::uint8_t> Encode(const RegistryValue& value, DWORD& type) {
  std::vector<std::uint8_t> data;
  auto appendWide = [&](const std::string& text) {
    const std::wstring w = win32::Wide(text);
    const auto* p = reinterpret_cast<const std::uint8_t*>(w.data());
    data.insert(data.end(), p, p + w.size() * sizeof(wchar_t));
    // Two zero bytes make one wide null. The registry does not add terminators itself, and other
    // programs expect them in the stored text.
    data.push_back(0);
    data.push_back(0);
  };
  switch (value.Kind) {
    case ValueKind::String:
    case ValueKind::ExpandString:
      type = value.Kind == ValueKind::String ? REG_SZ : REG_EXPAND_SZ;
      appendWide(value.Text);
      break;
    case ValueKind::MultiString:
      type = REG_MULTI_SZ;
      // Each item brings its own null and one more closes the list: "a" and "b" are stored as 61
      // 00 00 00 62 00 00 00 00 00.
      for (const auto& item : value.Items) appendWide(item);
      data.push_back(0);
      data.push_back(0);
      break;
    case ValueKind::Binary:
      type = REG_BINARY;
      data = value.Bytes;
      break;
    case ValueKind::DWord:
      type = REG_DWORD;
      // Writes the lowest byte first, whatever the machine's own order: 0x12345678 is stored as 78
      // 56 34 12.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value.Number >> (8 * i)));
      break;
    case ValueKind::QWord:
      type = REG_QWORD;
      for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(value.Number >> (8 * i)));
      break;
  }
  return data;
}

std::wstring_view WideData(const std::vector<std::uint8_t>& data) {
  // The view points into the vector, so it is valid just as long as that is unchanged. An odd last
  // byte is dropped: 5 bytes give 2 characters.
  return {reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t)};
}

RegistryValue Decode(DWORD type, const std::vector<std::uint8_t>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      auto w = WideData(data);
      // Removes one terminator if there is one. Text stored without it, which the registry allows,
      // keeps its last character.
      if (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
      std::string text = win32::Utf8(w);
      return type == REG_SZ ? RegistryValue::String(std::move(text)) : RegistryValue::ExpandString(std::move(text));
    }
    case REG_MULTI_SZ: {
      auto w = WideData(data);
      // Takes off the list's closing null and then the last item's. What is left of "a\0b\0\0" is
      // "a\0b", which splits into "a" and "b" with no empty item at the end.
      if (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
      if (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
      std::vector<std::string> items;
      if (!w.empty() || data.size() >= 2 * sizeof(wchar_t)) {
        if (!w.empty()) {
          std::size_t start = 0;
          while (true) {
            const auto end = w.find(L'\0', start);
            items.push_back(win32::Utf8(w.substr(start, end == std::wstring_view::npos ? end : end - start)));
            if (end == std::wstring_view::npos) break;
            start = end + 1;
          }
        }
      }
      return RegistryValue::MultiString(std::move(items));
    }
    case REG_DWORD: {
      std::uint32_t n = 0;
      // Data shorter than 4 bytes counts as if zeros followed, and extra bytes are ignored: the
      // single byte 05 gives 5.
      for (std::size_t i = 0; i < 4 && i < data.size(); ++i) n |= static_cast<std::uint32_t>(data[i]) << (8 * i);
      return RegistryValue::DWord(n);
    }
    case REG_QWORD: {
      std::uint64_t n = 0;
      for (std::size_t i = 0; i < 8 && i < data.size(); ++i) n |= static_cast<std::uint64_t>(data[i]) << (8 * i);
      return RegistryValue::QWord(n);
    }
    // Types without a kind of their own come back as Binary. The original type is not kept, so
    // writing such a value back stores it as REG_BINARY.
    default: return RegistryValue::Binary(data);
  }
}

// The trustee whose access a key's list refuses: everyone, so that only a backup-and-restore
// open passes.
constexpr const wchar_t* kEveryone = L"S-1-1-0";

// READ_CONTROL and WRITE_DAC are left out on purpose of the mask, so OpenForSecurity can still
// open the key to read or replace its list.
DWORD DeniedRights(const KeyAccessList& list) {
  DWORD rights = 0;
  // RightsFor asks for KEY_READ, which contains both of these, so an ordinary open for reading
  // fails as a whole instead of losing single rights.
  if (list.DenyRead) rights |= KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
  if (list.DenyWrite) rights |= KEY_SET_VALUE;
  // RightsFor asks for value and subkey rights together. Denying either one therefore makes an
  // ordinary open for writing fail.
  if (list.DenyCreateSubKey) rights |= KEY_CREATE_SUB_KEY;
  if (list.DenyDelete) rights |= DELETE;
  return rights;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Privileges of the process token

namespace {

bool AdjustPrivilege(std::string_view name, bool enable) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return false;
  win32::Handle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  if (!::LookupPrivilegeValueW(nullptr, win32::Wide(name).c_str(), &tp.Privileges[0].Luid)) return false;
  // An attribute of 0 disables the privilege but leaves it in the token, so it can be enabled
  // again later.
  tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  if (!::AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof tp, nullptr, nullptr)) return false;
  // AdjustTokenPrivileges reports success even if the token does not hold the privilege; the last
  // error alone tells. It must be read right here, before another call can change it.
  return ::GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

}  // namespace

bool GrantPrivilege(std::string_view name) { return AdjustPrivilege(name, true); }

bool IsPrivilegeEnabled(std::string_view name) noexcept {
  try {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    win32::Handle token(raw);
    LUID luid{};
    if (!::LookupPrivilegeValueW(nullptr, win32::Wide(name).c_str(), &luid)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
    // The first call fails by design and just reports the size needed. If that stays 0, the check
    // below returns false before the buffer is used.
    std::vector<std::uint8_t> buffer(size);
    if (!size || !::GetTokenInformation(token.get(), TokenPrivileges, buffer.data(), size, &size)) return false;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const auto& p = privileges->Privileges[i];
      if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart)
        return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
  } catch (...) {
    return false;
  }
}

// The token belongs to the whole process, so this affects every thread. Keys already open keep the
// rights they were opened with; later backup-and-restore opens fall back to ordinary ones.
void ResetPrivileges() noexcept {
  AdjustPrivilege(kBackupPrivilege, false);
  AdjustPrivilege(kRestorePrivilege, false);
}

// ---------------------------------------------------------------------------------------------
// Keys

Result<RegistryValue> RegistryKey::GetValue(std::string_view name) const noexcept {
  // Checks the access the key was opened with before asking the system, because a predefined root
  // or a backup open may carry other rights than the key claims.
  if (!Has(access_, KeyAccess::Read)) return RegistryStatus::AccessDenied;
  try {
    HKEY k = KeyFactory::Native(*this);
    // A null handle comes from RootKey when the hive could not be opened. It is reported here, at
    // first use.
    if (!k) return RegistryStatus::StoreError;
    const std::wstring wname = win32::Wide(name);
    std::vector<std::uint8_t> data(256);
    // Starts with 256 bytes and tries again with the size reported. It is a loop because another
    // program may make the value larger between two calls.
    for (;;) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(data.size());
      const LONG rc = ::RegQueryValueExW(k, wname.c_str(), nullptr, &type, data.data(), &size);
      if (rc == ERROR_MORE_DATA) {
        data.resize(size + 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return StatusOf(rc);
      // Cuts the buffer to the bytes actually returned, since Decode takes the value's length from
      // the vector.
      data.resize(size);
      return Decode(type, data);
    }
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryStatus RegistryKey::SetValue(std::string_view name, const RegistryValue& value) noexcept {
  if (!Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
  try {
    HKEY k = KeyFactory::Native(*this);
    if (!k) return RegistryStatus::StoreError;
    DWORD type = REG_NONE;
    // Encode sets type as it builds the data, so it must run before the call that passes both on.
    const auto data = Encode(value, type);
    return StatusOf(::RegSetValueExW(k, win32::Wide(name).c_str(), 0, type, data.data(),
                                     static_cast<DWORD>(data.size())));
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryStatus RegistryKey::DeleteValue(std::string_view name) noexcept {
  if (!Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
  try {
    HKEY k = KeyFactory::Native(*this);
    if (!k) return RegistryStatus::StoreError;
    // A value that does not exist gives NotFound, not Ok; callers that just want it gone must
    // accept both.
    return StatusOf(::RegDeleteValueW(k, win32::Wide(name).c_str()));
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<std::vector<std::string>> RegistryKey::ValueNames() const noexcept {
  if (!Has(access_, KeyAccess::Read)) return RegistryStatus::AccessDenied;
  try {
    HKEY k = KeyFactory::Native(*this);
    if (!k) return RegistryStatus::StoreError;
    std::vector<std::string> names;
    // A value name can have 16383 characters, so with the null the longest one fits and the loop
    // needs no growing.
    std::vector<wchar_t> buffer(16384);
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(buffer.size());
      const LONG rc = ::RegEnumValueW(k, i, buffer.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return StatusOf(rc);
      // Names come in the order the system lists them, which is not sorted, unlike SubKeyNames.
      // The unnamed default value appears as an empty name if it is set.
      names.push_back(win32::Utf8(std::wstring_view(buffer.data(), len)));
    }
    return names;
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const noexcept {
  if (!Has(access_, KeyAccess::Read)) return RegistryStatus::AccessDenied;
  try {
    HKEY k = KeyFactory::Native(*this);
    if (!k) return RegistryStatus::StoreError;
    std::vector<std::wstring> names;
    wchar_t buffer[kMaxKeyName + 1];
    for (DWORD i = 0;; ++i) {
      DWORD len = kMaxKeyName + 1;
      const LONG rc = ::RegEnumKeyExW(k, i, buffer, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return StatusOf(rc);
      names.emplace_back(buffer, len);
    }
    // Sorted while still wide, with the system's own comparison that ignores case, so the order
    // does not depend on the user's language.
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
      return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(win32::Utf8(n));
    return out;
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view path, KeyAccess access, OpenMode mode) const noexcept {
  try {
    // An empty path passes and opens this same key again, which is a way to get it with another
    // access or mode.
    if (!ValidPath(path)) return RegistryStatus::InvalidArgument;
    HKEY base = KeyFactory::Native(*this);
    if (!base) return RegistryStatus::StoreError;
    HKEY k = nullptr;
    // The access of this key is not checked: the new one is judged by its own list or the
    // privileges. The mode is the one passed in and is not inherited from this key.
    if (LONG rc = OpenBelow(base, win32::Wide(path), RightsFor(access), access, mode, false, k); rc != ERROR_SUCCESS)
      return StatusOf(rc);
    return KeyFactory::Make(hive_, JoinPath(path_, path), access, mode, k, true);
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<RegistryKey> RegistryKey::CreateSubKey(std::string_view path, KeyAccess access, OpenMode mode) const noexcept {
  try {
    if (!ValidPath(path)) return RegistryStatus::InvalidArgument;
    HKEY base = KeyFactory::Native(*this);
    if (!base) return RegistryStatus::StoreError;
    const std::wstring sub = win32::Wide(path);
    HKEY k = nullptr;
    // Tries to open first, so an existing key is returned even if this one was opened just for
    // reading. Write access matters once something must be created.
    LONG rc = OpenBelow(base, sub, RightsFor(access), access, mode, false, k);
    // Other errors, such as access denied, must not lead to a create; they are reported as they
    // are.
    if (rc == ERROR_FILE_NOT_FOUND) {
      // Making a key needs write rights on this one, unless the restore privilege passes over.
      const bool bypass = mode == OpenMode::BackupRestore && IsPrivilegeEnabled(kRestorePrivilege);
      if (!bypass && !Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
      rc = OpenBelow(base, sub, RightsFor(access), access, mode, true, k);
    }
    if (rc != ERROR_SUCCESS) return StatusOf(rc);
    return KeyFactory::Make(hive_, JoinPath(path_, path), access, mode, k, true);
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryStatus RegistryKey::DeleteTree(std::string_view path) noexcept {
  if (!Has(access_, KeyAccess::Write)) return RegistryStatus::AccessDenied;
  try {
    // An empty path would name this key itself: refused rather than emptying it.
    if (path.empty() || !ValidPath(path)) return RegistryStatus::InvalidArgument;
    HKEY base = KeyFactory::Native(*this);
    if (!base) return RegistryStatus::StoreError;
    // The system deletes a key by name below its parent, so the path is split: "a\b\c" gives the
    // parent "a\b" and the leaf "c". For plain "c" the parent path is empty and opens this key
    // again.
    const auto slash = path.rfind('\\');
    const std::wstring parentPath = slash == std::string_view::npos ? L"" : win32::Wide(path.substr(0, slash));
    const std::wstring leaf = win32::Wide(slash == std::string_view::npos ? path : path.substr(slash + 1));
    const REGSAM parentRights = KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE | KEY_QUERY_VALUE | DELETE;
    HKEY p = nullptr;
    if (LONG rc = OpenBelow(base, parentPath, parentRights, KeyAccess::ReadWrite, mode_, false, p); rc != ERROR_SUCCESS)
      return StatusOf(rc);
    Key parent(p);
    const bool bypass = mode_ == OpenMode::BackupRestore && PrivilegesFor(KeyAccess::ReadWrite);
    // All or nothing: an ordinary open checks the whole tree before removing any of it.
    if (!bypass) {
      // Without this check, a protected key deep in the tree would stop the removal halfway, with
      // its siblings already gone.
      if (auto s = CheckDeletable(parent.get(), leaf); s != RegistryStatus::Ok) return s;
    }
    HKEY t = nullptr;
    if (LONG rc = OpenBelow(parent.get(), leaf, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE,
                            KeyAccess::ReadWrite, mode_, false, t);
        rc != ERROR_SUCCESS)
      return StatusOf(rc);
    Key tree(t);
    // With a null name this removes the values and subkeys but leaves the key itself, which the
    // next call deletes through its parent.
    if (LONG rc = ::RegDeleteTreeW(tree.get(), nullptr); rc != ERROR_SUCCESS) return StatusOf(rc);
    return StatusOf(::RegDeleteKeyExW(parent.get(), leaf.c_str(), kView, 0));
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

RegistryKey RootKey(Hive hive) noexcept {
  HKEY k = nullptr;
  bool owned = false;
  try {
    // A hive that can't be opened still yields a key, with a null handle, as this function has no
    // status to return. Operations on that key then answer StoreError.
    if (OpenHive(hive, k, owned) != RegistryStatus::Ok) k = nullptr;
    return KeyFactory::Make(hive, {}, KeyAccess::ReadWrite, OpenMode::Ordinary, k, owned);
  } catch (...) {
    if (owned && k) ::RegCloseKey(k);
    return KeyFactory::Make(hive, {}, KeyAccess::ReadWrite, OpenMode::Ordinary, nullptr, false);
  }
}

Result<RegistryKey> OpenKey(Hive hive, std::string_view path, KeyAccess access, OpenMode mode) noexcept {
  // The root is a temporary that is closed at the end of this statement. The key returned has a
  // handle of its own and does not depend on it.
  return RootKey(hive).OpenSubKey(path, access, mode);
}

Result<RegistryKey> CreateKey(Hive hive, std::string_view path, KeyAccess access, OpenMode mode) noexcept {
  return RootKey(hive).CreateSubKey(path, access, mode);
}

namespace {

// Opens a key by path for the machine's own administration of its access list.
RegistryStatus OpenForSecurity(Hive hive, std::string_view path, REGSAM rights, Key& out) {
  if (!ValidPath(path)) return RegistryStatus::InvalidArgument;
  // Must stay a named variable: base is borrowed from it and would be closed too early if the root
  // were a temporary.
  auto root = RootKey(hive);
  HKEY base = KeyFactory::Native(root);
  if (!base) return RegistryStatus::StoreError;
  HKEY k = nullptr;
  if (LONG rc = ::RegOpenKeyExW(base, win32::Wide(path).c_str(), 0, rights | kView, &k); rc != ERROR_SUCCESS)
    return StatusOf(rc);
  out = Key(k);
  return RegistryStatus::Ok;
}

}  // namespace

RegistryStatus SetAccessList(Hive hive, std::string_view path, const KeyAccessList& list) noexcept {
  try {
    Key k;
    // Asks just for the rights to read and replace the list, which DeniedRights does not take
    // away, so a list set earlier can be changed again.
    if (auto s = OpenForSecurity(hive, path, READ_CONTROL | WRITE_DAC, k); s != RegistryStatus::Ok) return s;
    PSID everyone = nullptr;
    if (!::ConvertStringSidToSidW(kEveryone, &everyone)) return RegistryStatus::StoreError;
    // Frees the SID on every way out. The entries below keep pointers to it, so it must live until
    // the access list is built.
    std::unique_ptr<void, decltype(&::LocalFree)> sidHolder(everyone, &::LocalFree);
    // Deny entries first, then full access for everyone else: an empty list is open to all.
    std::vector<EXPLICIT_ACCESS_W> entries;
    EXPLICIT_ACCESS_W allow{};
    allow.grfAccessPermissions = KEY_ALL_ACCESS;
    allow.grfAccessMode = GRANT_ACCESS;
    // The entries apply to this key alone; subkeys do not inherit them.
    allow.grfInheritance = NO_INHERITANCE;
    allow.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    allow.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field holds the SID pointer and not a name, hence the cast.
    allow.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    // Nothing denied means no deny entry at all. With DenyWrite alone the list has two entries:
    // KEY_SET_VALUE denied to everyone, then full access granted.
    if (const DWORD denied = DeniedRights(list)) {
      EXPLICIT_ACCESS_W deny = allow;
      deny.grfAccessPermissions = denied;
      deny.grfAccessMode = DENY_ACCESS;
      entries.push_back(deny);
    }
    entries.push_back(allow);
    PACL acl = nullptr;
    // No old list is passed in, so the result holds these entries alone and replaces what the key
    // had instead of adding to it.
    if (::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl) != ERROR_SUCCESS)
      return RegistryStatus::StoreError;
    // The descriptor refers to this list without copying it, so it must not be freed before
    // RegSetKeySecurity has returned.
    std::unique_ptr<void, decltype(&::LocalFree)> aclHolder(acl, &::LocalFree);
    SECURITY_DESCRIPTOR sd{};
    ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    return StatusOf(::RegSetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, &sd));
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

Result<KeyAccessList> GetAccessList(Hive hive, std::string_view path) noexcept {
  try {
    Key k;
    if (auto s = OpenForSecurity(hive, path, READ_CONTROL, k); s != RegistryStatus::Ok) return s;
    DWORD size = 0;
    ::RegGetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
    // At least one byte, so that data() is a real pointer even when no size was reported. The
    // second call then gives the error that is returned.
    std::vector<std::uint8_t> buffer(size ? size : 1);
    if (LONG rc = ::RegGetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, buffer.data(), &size); rc != ERROR_SUCCESS)
      return StatusOf(rc);
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    KeyAccessList list;
    // A key with no list at all refuses nobody, so the result is returned with no flag set here.
    if (!::GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted) || !present || !acl) return list;
    DWORD denied = 0;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(acl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      // Gathers the rights of all plain deny entries, whoever they name, so a list made by another
      // program can set these flags too.
      if (header->AceType == ACCESS_DENIED_ACE_TYPE) denied |= static_cast<const ACCESS_DENIED_ACE*>(ace)->Mask;
    }
    // One bit is enough for each flag. DenyRead was written as two rights, and KEY_QUERY_VALUE
    // stands for both when it is read back.
    list.DenyRead = (denied & KEY_QUERY_VALUE) != 0;
    list.DenyWrite = (denied & KEY_SET_VALUE) != 0;
    list.DenyCreateSubKey = (denied & KEY_CREATE_SUB_KEY) != 0;
    list.DenyDelete = (denied & DELETE) != 0;
    return list;
  } catch (...) {
    return RegistryStatus::StoreError;
  }
}

}  // namespace vexil::platform::registry
