#pragma once
// The Radeon driver's frame-queue option ("radeon.prerenderedFrames"): three values in the
// `UMD` driver-settings subkey of every Radeon adapter under the display-adapter class key.
// Stateless: every call walks the key afresh.

#include <optional>
#include <string>
#include <vector>

namespace vexil::features {

class RadeonGpuService {
public:
  // The adapter subkey names whose "DriverDesc" contains "Radeon" (ignoring case), in
  // registry order. An adapter that cannot be read is passed over. Never throws.
  [[nodiscard]] static std::vector<std::string> GetRadeonSubKeyNames() noexcept;

  // "Main3D_DEF" of the first Radeon adapter that has it, as text; none when no adapter
  // holds it (or there is no Radeon adapter).
  [[nodiscard]] static std::optional<std::string> GetPreRenderedFrames();

  // Writes the value on every Radeon adapter ("FlipQueueSize" and "Main3D_DEF" as decimal
  // text, "Main3D" as the digit's character code and 0); none deletes the three values.
  // Throws ArgumentError "Invalid pre-rendered-frames value: <value>" before writing
  // anything for text that is not a whole number from 0 to 9 (the driver stores one digit),
  // and RegistryWriteError when a write fails; adapters done before it keep the new value.
  static void SetPreRenderedFrames(const std::optional<std::string>& value);
};

}  // namespace vexil::features
