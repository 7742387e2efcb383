/*
 * Remembers a service's start type as a number in the current user's registry, so that it can be
 * looked up after the service has been changed. The first capture stays in force until it is
 * cleared, and only then can a new one be recorded. An invalid service name is refused before the
 * registry is touched.
 */
#include "tweaks/service_state_storage.h"

#include "platform/registry.h"

namespace vexil::tweaks {

namespace reg = platform::registry;

bool ServiceStateStorage::CaptureIfAbsent(std::string_view name, ServiceStartupType type) noexcept {
  if (!WindowsServiceHelper::IsValidServiceName(name) || !WindowsServiceHelper::FromNumber(static_cast<std::int64_t>(type))) return false;
  auto key = reg::CreateKey(reg::Hive::CurrentUser, kCapturePath, reg::KeyAccess::ReadWrite);
  if (!key.ok()) return false;
  auto existing = key.value().GetValue(name);
  // Keeps the first capture: a later call, made once the service is disabled, would otherwise put
  // 4 over an original 2.
  if (existing.ok()) return true;
  // Only a definite absence allows the write. After any other read error an earlier capture may
  // still be there and would be overwritten.
  if (existing.status() != reg::RegistryStatus::NotFound) return false;
  return key.value().SetValue(name, reg::RegistryValue::DWord(static_cast<std::uint32_t>(type))) ==
         reg::RegistryStatus::Ok;
}

std::optional<ServiceStartupType> ServiceStateStorage::TryGetCaptured(std::string_view name) noexcept {
  if (!WindowsServiceHelper::IsValidServiceName(name)) return std::nullopt;
  auto key = reg::OpenKey(reg::Hive::CurrentUser, kCapturePath, reg::KeyAccess::Read);
  if (!key.ok()) return std::nullopt;
  auto value = key.value().GetValue(name);
  if (!value.ok() || value.value().Kind != reg::ValueKind::DWord) return std::nullopt;
  return WindowsServiceHelper::FromNumber(static_cast<std::int64_t>(value.value().Number));
}

bool ServiceStateStorage::Clear(std::string_view name) noexcept {
  if (!WindowsServiceHelper::IsValidServiceName(name)) return false;
  auto key = reg::OpenKey(reg::Hive::CurrentUser, kCapturePath, reg::KeyAccess::ReadWrite);
  if (key.status() == reg::RegistryStatus::NotFound) return true;
  if (!key.ok()) return false;
  const auto s = key.value().DeleteValue(name);
  return s == reg::RegistryStatus::Ok || s == reg::RegistryStatus::NotFound;
}

}  // namespace vexil::tweaks
