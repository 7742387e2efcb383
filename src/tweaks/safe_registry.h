#pragma once
// Registry access by hive text and path that never throws, and falls back to the
// backup-and-restore path when an ordinary open is refused for lack of rights.

#include <optional>
#include <string_view>

#include "platform/registry.h"

namespace vexil::tweaks {

class SafeRegistry {
public:
  // The root key of "HKLM", "HKCU" or "HKCR" (exact, upper case), or none for any other text.
  [[nodiscard]] static std::optional<platform::registry::RegistryKey> Root(std::string_view hive) noexcept;

  // Whether the text names a key below a hive: one or more names joined by single
  // backslashes. An empty text, or one with an empty part (a leading, trailing or doubled
  // backslash), names none; the operations below give none for it without opening anything.
  [[nodiscard]] static bool IsValidKeyPath(std::string_view path) noexcept;

  // The existing key opened for reading, or none. A refused open is retried through the
  // backup-and-restore path, which never creates the key.
  [[nodiscard]] static std::optional<platform::registry::RegistryKey> OpenRead(std::string_view hive,
                                                                             std::string_view path) noexcept;

  // The existing key opened for reading and writing, or none; a missing key is not created,
  // also on the backup-and-restore path.
  [[nodiscard]] static std::optional<platform::registry::RegistryKey> OpenWrite(std::string_view hive,
                                                                              std::string_view path) noexcept;

  // The key opened for reading and writing, created with its missing parents when absent, or
  // none. A refused open or create is retried through `TryPrivileged`.
  [[nodiscard]] static std::optional<platform::registry::RegistryKey> CreateWrite(std::string_view hive,
                                                                                std::string_view path) noexcept;

  // PrivilegedRegistry::OpenWritable with every error turned into none.
  [[nodiscard]] static std::optional<platform::registry::RegistryKey> TryPrivileged(std::string_view hive,
                                                                                  std::string_view path) noexcept;
};

}  // namespace vexil::tweaks
