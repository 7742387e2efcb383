#include "features/system/mitigations_service.h"

#include <string>

#include "platform/registry.h"
#include "tweaks/safe_registry.h"
#include "tweaks/system_restore_helper.h"
#include "util/error.h"

namespace vexil::features {
namespace {

namespace reg = platform::registry;

constexpr std::uint32_t kSpectreBit = 1;
constexpr std::uint32_t kMeltdownBit = 2;
constexpr std::uint32_t kBoth = kSpectreBit | kMeltdownBit;

std::uint32_t DWordOrZero(const reg::RegistryKey& key, std::string_view name) noexcept {
  auto value = key.GetValue(name);
  if (!value.ok() || value.value().Kind != reg::ValueKind::DWord) return 0;
  return static_cast<std::uint32_t>(value.value().Number);
}

// Whether every mitigation that `a` switches off is also off in `b`.
bool NoMoreOffThan(const MitigationsState& a, const MitigationsState& b) noexcept {
  return (!a.Meltdown || b.Meltdown) && (!a.Spectre || b.Spectre);
}

void Write(reg::RegistryKey& key, std::string_view name, std::uint32_t number) {
  const auto status = key.SetValue(name, reg::RegistryValue::DWord(number));
  if (status != reg::RegistryStatus::Ok) {
    throw InvalidOperationError("Could not write " + std::string(name) + " (" + std::string(reg::StatusName(status)) +
                                ").");
  }
}

}  // namespace

std::string MitigationsState::ToString() const {
  return std::string("MitigationsState { Meltdown = ") + (Meltdown ? "true" : "false") +
         ", Spectre = " + (Spectre ? "true" : "false") + " }";
}

MitigationsState MitigationsService::FromValues(std::uint32_t override, std::uint32_t mask) noexcept {
  const std::uint32_t off = override & mask;
  return {(off & kMeltdownBit) != 0, (off & kSpectreBit) != 0};
}

MitigationsService::Values MitigationsService::ToValues(const MitigationsState& state, Values current) noexcept {
  std::uint32_t override = 0;
  if (state.Spectre) override |= kSpectreBit;
  if (state.Meltdown) override |= kMeltdownBit;
  // With Spectre alone off the mask leaves the Meltdown bit out, as Windows documents it.
  const std::uint32_t mask = state.Spectre && !state.Meltdown ? kSpectreBit : kBoth;
  return {(current.Override & ~kBoth) | override, (current.Mask & ~kBoth) | mask};
}

MitigationsState MitigationsService::Read() noexcept {
  auto key = tweaks::SafeRegistry::OpenRead("HKLM", kKeyPath);
  if (!key) return {};
  return FromValues(DWordOrZero(*key, kOverride), DWordOrZero(*key, kMask));
}

bool MitigationsService::Apply(const MitigationsState& state) {
  if (!tweaks::SystemRestoreHelper::CreateRestorePoint("Manage CPU Side-Channel Mitigations")) return false;
  auto key = tweaks::SafeRegistry::CreateWrite("HKLM", kKeyPath);
  if (!key) return false;
  const Values old{DWordOrZero(*key, kOverride), DWordOrZero(*key, kMask)};
  const Values next = ToValues(state, old);
  const MitigationsState before = FromValues(old.Override, old.Mask);
  // Should the second write fail, the first one alone must not switch off a mitigation that
  // neither the old nor the new state has off. The mask goes first unless that could.
  const MitigationsState maskFirst = FromValues(old.Override, next.Mask);
  if (NoMoreOffThan(maskFirst, before) || NoMoreOffThan(maskFirst, state)) {
    Write(*key, kMask, next.Mask);
    Write(*key, kOverride, next.Override);
  } else {
    Write(*key, kOverride, next.Override);
    Write(*key, kMask, next.Mask);
  }
  return true;
}

}  // namespace vexil::features
