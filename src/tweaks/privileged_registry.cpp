/*
 * Opens registry keys in backup-and-restore mode, which depends on privileges of the process. Both
 * open methods first consult a shared flag, computed under a mutex on first use, and give none
 * when it is false. Only then do they look up the hive and open or create the key.
 */
#include "tweaks/privileged_registry.h"

#include <mutex>
#include <string>

#include "util/error.h"

namespace vexil::tweaks {

namespace reg = platform::registry;

namespace {
// A function-local static is built on first call, so initializers in other source files can use it
// too.
std::mutex& FlagMutex() {
  static std::mutex m;
  return m;
}
std::optional<bool>& Flag() {
  static std::optional<bool> flag;
  return flag;
}
}  // namespace

bool PrivilegedRegistry::EnablePrivilege(std::string_view name) noexcept { return reg::EnablePrivilege(name); }

bool PrivilegedRegistry::PrivilegesEnabled() noexcept {
  std::lock_guard lock(FlagMutex());
  // Empty means not tried yet; a stored false is an answer too, so a failed attempt is not
  // repeated.
  if (!Flag()) {
    // Only the restore privilege decides: backup alone cannot write.
    (void)EnablePrivilege(reg::kBackupPrivilege);
    Flag() = EnablePrivilege(reg::kRestorePrivilege);
  }
  return *Flag();
}

void PrivilegedRegistry::ResetForTests() noexcept {
  std::lock_guard lock(FlagMutex());
  // Clears only the remembered answer; privileges already enabled on the token stay enabled.
  Flag().reset();
}

reg::Hive PrivilegedRegistry::HiveHandle(std::string_view hive) {
  if (auto h = reg::ParseHive(hive)) return *h;
  throw ArgumentError("Unknown registry hive: " + std::string(hive));
}

std::optional<reg::RegistryKey> PrivilegedRegistry::OpenWritable(std::string_view hive, std::string_view path) {
  if (!PrivilegesEnabled()) return std::nullopt;
  const auto handle = HiveHandle(hive);
  return reg::CreateKey(handle, path, reg::KeyAccess::ReadWrite, reg::OpenMode::BackupRestore).take();
}

std::optional<reg::RegistryKey> PrivilegedRegistry::OpenExisting(std::string_view hive, std::string_view path,
                                                                 reg::KeyAccess access) {
  if (!PrivilegesEnabled()) return std::nullopt;
  const auto handle = HiveHandle(hive);
  return reg::OpenKey(handle, path, access, reg::OpenMode::BackupRestore).take();
}

}  // namespace vexil::tweaks
