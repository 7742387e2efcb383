#pragma once
// The two boot-time override values that switch Windows' Spectre and Meltdown mitigations
// off, read as two flags and written back from two flags after offering a restore point.

#include <cstdint>
#include <string>

namespace vexil::features {

// True means the mitigation is switched off by the override values.
struct MitigationsState {
  bool Meltdown = false;
  bool Spectre = false;

  bool operator==(const MitigationsState&) const = default;
  [[nodiscard]] std::string ToString() const;
};

class MitigationsService {
public:
  inline static constexpr std::string_view kKeyPath =
      "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  inline static constexpr std::string_view kOverride = "FeatureSettingsOverride";
  inline static constexpr std::string_view kMask = "FeatureSettingsOverrideMask";

  // The flags of an override and mask pair: bit 0 switches Spectre off and bit 1 Meltdown,
  // each only where the mask holds the same bit.
  [[nodiscard]] static MitigationsState FromValues(std::uint32_t override, std::uint32_t mask) noexcept;

  // The override and mask to write for `state`, keeping every bit of the current values
  // other than the two mitigation bits.
  struct Values {
    std::uint32_t Override = 0;
    std::uint32_t Mask = 0;
  };
  [[nodiscard]] static Values ToValues(const MitigationsState& state, Values current) noexcept;

  // The current flags; both false when the key does not exist. A value that is missing or of
  // another kind counts as 0.
  [[nodiscard]] static MitigationsState Read() noexcept;

  // Offers a restore point, then writes both values. False when the restore-point step said
  // stop or the key could not be opened for writing (nothing written then). A failed write
  // throws with the registry's message; the values are written in the order that never
  // leaves a mitigation off that neither the old nor the new state had off.
  [[nodiscard]] static bool Apply(const MitigationsState& state);
};

}  // namespace vexil::features
