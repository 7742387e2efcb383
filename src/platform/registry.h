#pragma once
// The registry: hives of keys, each key holding typed values and subkeys.
//
// Keys are addressed by a hive and a path of key names separated by backslashes
// ("SYSTEM\CurrentControlSet\Services\Spooler"). Key and value names are matched without
// regard to ASCII letter case and keep the case they were created with; subkeys enumerate in
// that case-insensitive order, values in the order they were first written.
//
// A key may carry an access list that refuses ordinary opens (reading, writing, creating
// subkeys, deleting). A backup-and-restore open passes over every access list, provided the
// process has enabled the backup privilege (for reading) and the restore privilege (for
// writing); it also creates a missing key when asked to.
//
// The registry is kept under the machine root (platform::MachineRoot()). Every change is
// durable when the call returns, survives a crash of the process at any point, and several
// processes may use the registry at once without losing one another's changes.
//
// A few keys are the machine's own rather than the store's: the web-view runtime's
// registration (webview_runtime.h) is answered from the runtime this machine has, on every
// read. Such a key opens for reading only (an open with write rights is refused), has no
// subkeys, is not listed among its parent's subkeys, and is shadowed by a stored key of the
// same path, as an installer would write it.
//
// No operation throws; each reports a `RegistryStatus`.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::platform::registry {

// The predefined root keys. Their numbers are the predefined key handles of the hives.
enum class Hive : std::uint32_t {
  ClassesRoot = 0x80000000u,   // "HKCR"
  CurrentUser = 0x80000001u,   // "HKCU"
  LocalMachine = 0x80000002u,  // "HKLM"
};

// "HKLM", "HKCU" or "HKCR".
[[nodiscard]] std::string_view HiveName(Hive hive) noexcept;
// The hive of an upper-case short name ("HKLM", "HKCU", "HKCR"); none for any other text.
[[nodiscard]] std::optional<Hive> ParseHive(std::string_view name) noexcept;

enum class RegistryStatus {
  Ok,
  NotFound,         // no such key or value, or the key was deleted after it was opened
  AccessDenied,     // an access list, a missing privilege or the rights of the open refused it
  InvalidArgument,  // a malformed path or name, or an operation the registry refuses
  StoreError,       // the store could not be read or written; nothing was changed
};

[[nodiscard]] std::string_view StatusName(RegistryStatus status) noexcept;

// The six value kinds.
enum class ValueKind : std::uint8_t {
  String = 1,        // text
  ExpandString = 2,  // text that may hold %VARIABLE% references
  Binary = 3,        // bytes
  DWord = 4,         // unsigned 32-bit number
  MultiString = 7,   // list of texts
  QWord = 11,        // unsigned 64-bit number
};

[[nodiscard]] std::string_view ValueKindName(ValueKind kind) noexcept;  // "DWord", ...

// One typed value. Only the member that belongs to the kind is meaningful.
struct RegistryValue {
  ValueKind Kind = ValueKind::String;
  std::string Text;                // String, ExpandString (any bytes, NUL included)
  std::vector<std::string> Items;  // MultiString
  std::vector<std::uint8_t> Bytes; // Binary
  std::uint64_t Number = 0;        // DWord (low 32 bits), QWord

  [[nodiscard]] static RegistryValue String(std::string text);
  [[nodiscard]] static RegistryValue ExpandString(std::string text);
  [[nodiscard]] static RegistryValue Binary(std::vector<std::uint8_t> bytes);
  [[nodiscard]] static RegistryValue DWord(std::uint32_t number);
  [[nodiscard]] static RegistryValue QWord(std::uint64_t number);
  [[nodiscard]] static RegistryValue MultiString(std::vector<std::string> items);

  // "1 (DWord)", "\"text\" (String)", "01 ff (Binary)", "[a, b] (MultiString)".
  [[nodiscard]] std::string ToString() const;
  bool operator==(const RegistryValue&) const = default;
};

// What an ordinary open of a key is refused.
struct KeyAccessList {
  bool DenyRead = false;
  bool DenyWrite = false;
  bool DenyCreateSubKey = false;
  bool DenyDelete = false;

  bool operator==(const KeyAccessList&) const = default;
};

// The rights an open asks for.
enum class KeyAccess : std::uint8_t { Read = 1, Write = 2, ReadWrite = 3 };

// How a key is opened.
enum class OpenMode : std::uint8_t {
  Ordinary,       // subject to the key's access list
  BackupRestore,  // passes over access lists with the backup and restore privileges
};

// A result: a status, and the value when the status is Ok.
template <class T>
class Result {
public:
  Result(RegistryStatus status) : status_(status) {}  // NOLINT: a failure converts implicitly
  Result(T value) : status_(RegistryStatus::Ok), value_(std::move(value)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return status_ == RegistryStatus::Ok; }
  [[nodiscard]] RegistryStatus status() const noexcept { return status_; }
  [[nodiscard]] T& value() & { return *value_; }
  [[nodiscard]] const T& value() const& { return *value_; }
  [[nodiscard]] T&& value() && { return std::move(*value_); }
  [[nodiscard]] std::optional<T> take() && { return std::move(value_); }

private:
  RegistryStatus status_;
  std::optional<T> value_;
};

// An open key. Move-only; it stays valid while the key exists (operations on a key that was
// deleted after the open give NotFound, also when a key of the same name was made since).
class RegistryKey {
public:
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey(RegistryKey&&) noexcept = default;
  RegistryKey& operator=(RegistryKey&&) noexcept = default;
  ~RegistryKey() = default;

  [[nodiscard]] Hive hive() const noexcept { return hive_; }
  // The path as written at the open, relative to the hive ("" for the hive's root).
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] KeyAccess access() const noexcept { return access_; }
  [[nodiscard]] OpenMode mode() const noexcept { return mode_; }
  // "HKLM\SYSTEM\Setup".
  [[nodiscard]] std::string ToString() const;

  // A value by name ("" is the key's default value). Needs read rights.
  [[nodiscard]] Result<RegistryValue> GetValue(std::string_view name) const noexcept;
  // Writes a value, replacing one of the same name whatever its kind. Needs write rights.
  [[nodiscard]] RegistryStatus SetValue(std::string_view name, const RegistryValue& value) noexcept;
  // Removes a value; NotFound when there is none. Needs write rights.
  [[nodiscard]] RegistryStatus DeleteValue(std::string_view name) noexcept;
  [[nodiscard]] Result<std::vector<std::string>> ValueNames() const noexcept;
  [[nodiscard]] Result<std::vector<std::string>> SubKeyNames() const noexcept;

  // Opens an existing subkey (NotFound when missing).
  [[nodiscard]] Result<RegistryKey> OpenSubKey(std::string_view path, KeyAccess access,
                                               OpenMode mode = OpenMode::Ordinary) const noexcept;
  // Opens a subkey, creating it and its missing parents first. An ordinary create needs write
  // rights on this key and that the nearest existing key allows subkey creation.
  [[nodiscard]] Result<RegistryKey> CreateSubKey(std::string_view path, KeyAccess access,
                                                 OpenMode mode = OpenMode::Ordinary) const noexcept;
  // Deletes a subkey with all its values and subkeys, all or nothing. Needs write rights; an
  // ordinary open also needs every key of the tree to allow deletion. An empty path is
  // refused (InvalidArgument): it never empties this key.
  [[nodiscard]] RegistryStatus DeleteTree(std::string_view path) noexcept;

private:
  friend struct KeyFactory;
  RegistryKey(Hive hive, std::string path, std::vector<std::string> folded, std::uint64_t id, KeyAccess access,
              OpenMode mode, std::shared_ptr<void> native = {})
      : hive_(hive),
        path_(std::move(path)),
        folded_(std::move(folded)),
        id_(id),
        access_(access),
        mode_(mode),
        native_(std::move(native)) {}

  Hive hive_;
  std::string path_;
  std::vector<std::string> folded_;  // the path's key names, case-folded
  std::uint64_t id_;                 // identity of the opened key
  std::uint64_t tree_ = 0;           // the stored tree `id_` was found in, where the store has one
  const void* node_ = nullptr;       // the stored key itself, used while no key left `tree_`
  std::uint64_t removals_ = 0;       // of `tree_` when `node_` was found
  KeyAccess access_;
  OpenMode mode_;
  std::shared_ptr<void> native_;     // the system's own handle of the open key, where it keeps one
};

// The root key of a hive, open for reading and writing.
[[nodiscard]] RegistryKey RootKey(Hive hive) noexcept;

// Opens an existing key.
[[nodiscard]] Result<RegistryKey> OpenKey(Hive hive, std::string_view path, KeyAccess access,
                                          OpenMode mode = OpenMode::Ordinary) noexcept;
// Opens a key, creating it and its missing parents first (see RegistryKey::CreateSubKey).
[[nodiscard]] Result<RegistryKey> CreateKey(Hive hive, std::string_view path, KeyAccess access,
                                            OpenMode mode = OpenMode::Ordinary) noexcept;

// Sets the access list of an existing key (the machine's own administration: seeding, tests).
[[nodiscard]] RegistryStatus SetAccessList(Hive hive, std::string_view path, const KeyAccessList& list) noexcept;
[[nodiscard]] Result<KeyAccessList> GetAccessList(Hive hive, std::string_view path) noexcept;

// Process privileges that backup-and-restore opens need.
inline constexpr std::string_view kBackupPrivilege = "SeBackupPrivilege";
inline constexpr std::string_view kRestorePrivilege = "SeRestorePrivilege";

// Enables a privilege on the process token. True when it is now enabled; false for a name
// that is no privilege, or one that the process does not hold. The process holds both
// privileges unless the machine root's file "registry/withheld-privileges" names them, one a
// line.
[[nodiscard]] bool EnablePrivilege(std::string_view name) noexcept;
[[nodiscard]] bool IsPrivilegeEnabled(std::string_view name) noexcept;
// Drops every enabled privilege (tests start from a fresh token).
void ResetPrivileges() noexcept;

// Told one line each time the store sets a damaged hive file aside and goes on with what it
// could read of it; the program writes it to its crash log. None by default.
using DamageReporter = void (*)(std::string_view line) noexcept;
void SetDamageReporter(DamageReporter reporter) noexcept;

}  // namespace vexil::platform::registry
