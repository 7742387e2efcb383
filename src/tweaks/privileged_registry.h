#pragma once
// Opens registry keys with backup-and-restore semantics, after enabling the backup and
// restore privileges of the process once per process.

#include <optional>
#include <string_view>

#include "platform/registry.h"

namespace vexil::tweaks {

class PrivilegedRegistry {
public:
  // The key opened (created when missing) with backup-and-restore semantics for reading and
  // writing, or none when the privileges could not be enabled or the open fails. Throws
  // ArgumentError for an unknown hive.
  [[nodiscard]] static std::optional<platform::registry::RegistryKey> OpenWritable(std::string_view hive,
                                                                                 std::string_view path);

  // The existing key opened with backup-and-restore semantics and `access`, or none; never
  // creates a key (the read fallback must not leave keys behind). Throws ArgumentError for an
  // unknown hive.
  [[nodiscard]] static std::optional<platform::registry::RegistryKey> OpenExisting(
      std::string_view hive, std::string_view path, platform::registry::KeyAccess access);

  // The predefined key of "HKLM", "HKCU" or "HKCR"; any other text (lower case included)
  // throws ArgumentError "Unknown registry hive: " followed by the text.
  [[nodiscard]] static platform::registry::Hive HiveHandle(std::string_view hive);

  // True when the privilege is now enabled on the process token.
  [[nodiscard]] static bool EnablePrivilege(std::string_view name) noexcept;

  // Whether both privileges were enabled: computed on first use by exactly one thread and
  // kept for the life of the process, false included.
  [[nodiscard]] static bool PrivilegesEnabled() noexcept;

  // Forgets the computed flag (tests start from a fresh process state).
  static void ResetForTests() noexcept;
};

}  // namespace vexil::tweaks
