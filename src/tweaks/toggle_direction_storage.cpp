/*
 * Keeps one registry number per toggle for the current user. Both record calls go through Write
 * and TryGet goes through Read, and these two turn every failure, exceptions included, into false
 * or none.
 */
#include "tweaks/toggle_direction_storage.h"

#include <cstdint>

#include "platform/registry.h"

namespace vexil::tweaks {

namespace reg = platform::registry;

namespace {

constexpr std::uint32_t kOff = 0;
constexpr std::uint32_t kOn = 1;
constexpr std::uint32_t kPartlyOn = 2;

bool Write(std::string_view tweakId, std::uint32_t value) noexcept {
  try {
    // An empty value name would address the key's default value, so an empty id is refused before
    // the registry is touched.
    if (tweakId.empty()) return false;
    auto key = reg::CreateKey(reg::Hive::CurrentUser, ToggleDirectionStorage::kPath, reg::KeyAccess::ReadWrite);
    if (!key.ok()) return false;
    return key.value().SetValue(tweakId, reg::RegistryValue::DWord(value)) == reg::RegistryStatus::Ok;
  } catch (...) {
    return false;
  }
}

// None covers a missing key, a missing value and a value of another kind alike.
std::optional<std::uint64_t> Read(std::string_view tweakId) noexcept {
  try {
    if (tweakId.empty()) return std::nullopt;
    auto key = reg::OpenKey(reg::Hive::CurrentUser, ToggleDirectionStorage::kPath, reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto value = key.value().GetValue(tweakId);
    if (!value.ok() || value.value().Kind != reg::ValueKind::DWord) return std::nullopt;
    return value.value().Number;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool ToggleDirectionStorage::Record(std::string_view tweakId, bool enabled) noexcept {
  return Write(tweakId, enabled ? kOn : kOff);
}

bool ToggleDirectionStorage::RecordPartlyOn(std::string_view tweakId) noexcept { return Write(tweakId, kPartlyOn); }

std::optional<ToggleDirectionStorage::Recorded> ToggleDirectionStorage::TryGet(std::string_view tweakId) noexcept {
  const auto value = Read(tweakId);
  if (!value) return std::nullopt;
  // 0 gives off, 1 gives on, 2 gives on and partly on; any other number, such as 5, reads as
  // plainly on.
  return Recorded{*value != kOff, *value == kPartlyOn};
}

}  // namespace vexil::tweaks
