#pragma once
// The direction last applied with success to each toggle that has no state checks, one
// 32-bit value per tweak id under HKCU\Software\Tarvo\Vexil\ToggleDirection (1 on, 0 off,
// 2 partly on: a run failed after some of its actions had changed the system).
// Such a toggle cannot be read back from the system, so this record is its state: without
// it the switch would draw off after every restart and its revert list could not be reached.
// No operation throws.

#include <optional>
#include <string_view>

namespace vexil::tweaks {

class ToggleDirectionStorage {
public:
  inline static constexpr std::string_view kPath = "Software\\Tarvo\\Vexil\\ToggleDirection";

  // Records the direction; false for an empty id or when it could not be written.
  [[nodiscard]] static bool Record(std::string_view tweakId, bool enabled) noexcept;

  // Records the toggle as partly on, so that it reads on and its revert list can be reached;
  // false for an empty id or when it could not be written.
  [[nodiscard]] static bool RecordPartlyOn(std::string_view tweakId) noexcept;

  // What is recorded for a toggle: its direction (partly on reads on), and whether a run left
  // it partly on.
  struct Recorded {
    bool On = false;
    bool PartlyOn = false;
  };

  // The recorded direction, in one read of the value, or none when nothing (or no 32-bit
  // value) is recorded.
  [[nodiscard]] static std::optional<Recorded> TryGet(std::string_view tweakId) noexcept;
};

}  // namespace vexil::tweaks
