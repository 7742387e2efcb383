/*
 * Opens and creates registry keys from a hive text and a path, and reports failure as an empty
 * result instead of an exception. Control runs the same way in each operation: the hive and path
 * are checked first, an ordinary attempt follows, and only an access-denied status leads on to
 * PrivilegedRegistry. Other outcomes of the ordinary attempt are returned without a second try.
 */
#include "tweaks/safe_registry.h"

#include "tweaks/privileged_registry.h"

namespace vexil::tweaks {

namespace reg = platform::registry;

namespace {

std::optional<reg::RegistryKey> TryPrivilegedExisting(std::string_view hive, std::string_view path,
                                                      reg::KeyAccess access) noexcept {
  try {
    return PrivilegedRegistry::OpenExisting(hive, path, access);
  } catch (...) {
    // The callers are noexcept, so an exception that got past this point would end the process. A
    // failed fallback therefore looks the same to them as a missing key.
    return std::nullopt;
  }
}

}  // namespace

std::optional<reg::RegistryKey> SafeRegistry::Root(std::string_view hive) noexcept {
  if (auto h = reg::ParseHive(hive)) return reg::RootKey(*h);
  return std::nullopt;
}

bool SafeRegistry::IsValidKeyPath(std::string_view path) noexcept {
  // The empty test has to come first, since front() and back() need at least one character. "A\B"
  // passes; "\A" and "A\" are refused here and "A\\B" by the search below.
  if (path.empty() || path.front() == '\\' || path.back() == '\\') return false;
  return path.find("\\\\") == std::string_view::npos;
}

std::optional<reg::RegistryKey> SafeRegistry::OpenRead(std::string_view hive, std::string_view path) noexcept {
  auto base = Root(hive);
  if (!base || !IsValidKeyPath(path)) return std::nullopt;
  auto key = base->OpenSubKey(path, reg::KeyAccess::Read);
  if (key.status() == reg::RegistryStatus::AccessDenied) {
    return TryPrivilegedExisting(hive, path, reg::KeyAccess::Read);
  }
  return std::move(key).take();
}

std::optional<reg::RegistryKey> SafeRegistry::OpenWrite(std::string_view hive, std::string_view path) noexcept {
  auto base = Root(hive);
  if (!base || !IsValidKeyPath(path)) return std::nullopt;
  auto key = base->OpenSubKey(path, reg::KeyAccess::ReadWrite);
  if (key.status() == reg::RegistryStatus::AccessDenied) {
    return TryPrivilegedExisting(hive, path, reg::KeyAccess::ReadWrite);
  }
  return std::move(key).take();
}

std::optional<reg::RegistryKey> SafeRegistry::CreateWrite(std::string_view hive, std::string_view path) noexcept {
  auto base = Root(hive);
  if (!base || !IsValidKeyPath(path)) return std::nullopt;
  auto key = base->CreateSubKey(path, reg::KeyAccess::ReadWrite);
  if (key.status() == reg::RegistryStatus::AccessDenied) return TryPrivileged(hive, path);
  return std::move(key).take();
}

std::optional<reg::RegistryKey> SafeRegistry::TryPrivileged(std::string_view hive, std::string_view path) noexcept {
  try {
    return PrivilegedRegistry::OpenWritable(hive, path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::tweaks
