/*
 * Turns service names into registry keys and moves start types between their "Start" values and
 * the enum. The functions that touch the registry check the name first, because it is joined into
 * a key path. Reads use an ordinary open while the write goes through SafeRegistry, and FromNumber
 * guards the range in both directions. ApplyServiceStartRule sits on top and ties these to
 * ServiceStateStorage: disabling captures before it writes, restoring writes before it clears the
 * capture.
 */
#include "tweaks/windows_service_helper.h"

#include "platform/registry.h"
#include "tweaks/safe_registry.h"
#include "tweaks/service_state_storage.h"

namespace vexil::tweaks {

namespace reg = platform::registry;

namespace {

// Joins without checking, so callers validate the name first: "Spooler" gives
// SYSTEM\CurrentControlSet\Services\Spooler, with the hive passed separately.
std::string ServiceKeyPath(std::string_view name) {
  return std::string(WindowsServiceHelper::kServicesPath) + "\\" + std::string(name);
}


}  // namespace

bool WindowsServiceHelper::IsValidServiceName(std::string_view name) noexcept {
  // Building the refusal text can throw on allocation; caught here, that counts as invalid instead
  // of ending the program through noexcept.
  try {
    return !CheckServiceName(name).has_value();
  } catch (...) {
    return false;
  }
}

std::string_view StartupTypeName(ServiceStartupType type) noexcept {
  switch (type) {
    case ServiceStartupType::Boot:
      return "Boot";
    case ServiceStartupType::System:
      return "System";
    case ServiceStartupType::Automatic:
      return "Automatic";
    case ServiceStartupType::Manual:
      return "Manual";
    case ServiceStartupType::Disabled:
      return "Disabled";
  }
  return "?";
}

std::optional<ServiceStartupType> WindowsServiceHelper::FromNumber(std::int64_t number) noexcept {
  // The range test must precede the cast, which would accept 5 and yield a value without an
  // enumerator.
  if (number < 0 || number > 4) return std::nullopt;
  return static_cast<ServiceStartupType>(number);
}

std::optional<std::string> WindowsServiceHelper::CheckServiceName(std::string_view name) {
  if (name.empty()) return "The service name is empty.";
  for (const char c : name) {
    if (c == '\\' || c == '/') return "The service name \"" + std::string(name) + "\" holds a path separator.";
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "The service name holds a control character.";
  }
  return std::nullopt;
}

std::optional<ServiceStartupType> WindowsServiceHelper::GetServiceStartupType(std::string_view name) noexcept {
  try {
    if (!IsValidServiceName(name)) return std::nullopt;
    // An ordinary open: a status read never goes through the privileged path.
    auto key = reg::OpenKey(reg::Hive::LocalMachine, ServiceKeyPath(name), reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto value = key.value().GetValue("Start");
    if (!value.ok() || value.value().Kind != reg::ValueKind::DWord) return std::nullopt;
    return FromNumber(static_cast<std::int64_t>(value.value().Number));
  } catch (...) {
    return std::nullopt;
  }
}

bool WindowsServiceHelper::ServiceExists(std::string_view name) noexcept {
  try {
    if (!IsValidServiceName(name)) return false;
    return reg::OpenKey(reg::Hive::LocalMachine, ServiceKeyPath(name), reg::KeyAccess::Read).ok();
  } catch (...) {
    return false;
  }
}

bool WindowsServiceHelper::ServiceIsMissing(std::string_view name) noexcept {
  try {
    if (!IsValidServiceName(name)) return false;
    // Not the opposite of ServiceExists: for a refused name or a denied open, both return false.
    return reg::OpenKey(reg::Hive::LocalMachine, ServiceKeyPath(name), reg::KeyAccess::Read).status() ==
           reg::RegistryStatus::NotFound;
  } catch (...) {
    return false;
  }
}

bool WindowsServiceHelper::AreServicesDisabled(const std::vector<std::string>& names) noexcept {
  for (const auto& name : names) {
    // An empty optional never equals Disabled, so an unreadable service counts as not disabled.
    if (GetServiceStartupType(name) != ServiceStartupType::Disabled) return false;
  }
  return true;
}

bool WindowsServiceHelper::SetServiceStartupType(std::string_view name, ServiceStartupType type) noexcept {
  try {
    // A cast can put any 32-bit number in the enum; -1 would otherwise be written as 0xFFFFFFFF.
    if (!IsValidServiceName(name) || !FromNumber(static_cast<std::int64_t>(type))) return false;
    auto key = SafeRegistry::OpenWrite("HKLM", ServiceKeyPath(name));
    if (!key) return false;
    return key->SetValue("Start", reg::RegistryValue::DWord(static_cast<std::uint32_t>(type))) ==
           reg::RegistryStatus::Ok;
  } catch (...) {
    return false;
  }
}

void WindowsServiceHelper::ApplyServiceStates(
    const std::vector<std::pair<std::string, ServiceStartupType>>& states) noexcept {
  // A failed entry does not stop the later ones.
  for (const auto& [name, type] : states) (void)SetServiceStartupType(name, type);
}

bool ApplyServiceStartRule(std::string_view name, ServiceStartupType target) noexcept {
  if (target == ServiceStartupType::Disabled) {
    const auto current = WindowsServiceHelper::GetServiceStartupType(name);
    // A service already Disabled is not captured, since restoring would then disable it again.
    if (current == ServiceStartupType::Automatic || current == ServiceStartupType::Manual) {
      if (!ServiceStateStorage::CaptureIfAbsent(name, *current)) return false;
    }
    return WindowsServiceHelper::SetServiceStartupType(name, ServiceStartupType::Disabled);
  }
  const auto captured = ServiceStateStorage::TryGetCaptured(name);
  // With Automatic captured and Manual as target, 2 is written, not 3.
  const bool written = WindowsServiceHelper::SetServiceStartupType(name, captured.value_or(target));
  // A failed write keeps the capture: it is the only record of what the user had.
  if (written) (void)ServiceStateStorage::Clear(name);
  return written;
}

}  // namespace vexil::tweaks
