#include "tweaks/toggle_direction_storage.h"

#include "platform/registry.h"

namespace vexil::tweaks {

namespace reg = platform::registry;

bool ToggleDirectionStorage::Record(std::string_view tweakId, bool enabled) noexcept {
  try {
    if (tweakId.empty()) return false;
    auto key = reg::CreateKey(reg::Hive::CurrentUser, kPath, reg::KeyAccess::ReadWrite);
    if (!key.ok()) return false;
    return key.value().SetValue(tweakId, reg::RegistryValue::DWord(enabled ? 1u : 0u)) == reg::RegistryStatus::Ok;
  } catch (...) {
    return false;
  }
}

std::optional<bool> ToggleDirectionStorage::TryGet(std::string_view tweakId) noexcept {
  try {
    if (tweakId.empty()) return std::nullopt;
    auto key = reg::OpenKey(reg::Hive::CurrentUser, kPath, reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto value = key.value().GetValue(tweakId);
    if (!value.ok() || value.value().Kind != reg::ValueKind::DWord) return std::nullopt;
    return value.value().Number != 0;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::tweaks
