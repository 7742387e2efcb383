/*
 * Reads and sets the frame-queue values of Radeon adapters, found by the same description test
 * that GpuPresenceService uses. The getter and the setter both start from GetRadeonSubKeyNames and
 * then open each adapter's UMD subkey, so they agree on which adapters count. The getter stops at
 * the first usable value, while the setter visits the adapters in turn, with no rollback if a
 * write throws.
 */
#include "features/gpu/radeon_gpu_service.h"

#include <cstdint>

#include "features/gpu/gpu_presence_service.h"
#include "platform/registry.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/safe_registry.h"
#include "util/error.h"

namespace vexil::features {

namespace reg = platform::registry;

namespace {

std::string AdapterPath(const std::string& name) { return std::string(GpuPresenceService::kDisplayClassKey) + "\\" + name; }

// Turns a failed status into an exception that names the key and value, which ends the loop in
// SetPreRenderedFrames at the first failed write.
void Write(reg::RegistryKey& key, std::string_view name, const reg::RegistryValue& value) {
  const auto status = key.SetValue(name, value);
  if (status != reg::RegistryStatus::Ok) {
    throw InvalidOperationError("The Radeon setting " + key.ToString() + "\\" + std::string(name) +
                                " couldn't be written (" + std::string(reg::StatusName(status)) + ").");
  }
}

}  // namespace

std::vector<std::string> RadeonGpuService::GetRadeonSubKeyNames() noexcept {
  // Declared outside the try, so names gathered before a failure are still returned.
  std::vector<std::string> found;
  try {
    auto classKey = tweaks::SafeRegistry::OpenRead("HKLM", GpuPresenceService::kDisplayClassKey);
    if (!classKey) return found;
    auto names = classKey->SubKeyNames();
    if (!names.ok()) return found;
    for (const auto& name : names.value()) {
      try {
        auto adapter = tweaks::SafeRegistry::OpenRead("HKLM", AdapterPath(name));
        if (!adapter) continue;
        auto desc = adapter->GetValue("DriverDesc");
        if (!desc.ok()) continue;
        const auto& v = desc.value();
        if (v.Kind != reg::ValueKind::String && v.Kind != reg::ValueKind::ExpandString) continue;
        if (tweaks::text::ContainsIgnoringCase(v.Text, "Radeon")) found.push_back(name);
      } catch (...) {
        // one adapter that cannot be read does not hide the others
      }
    }
  } catch (...) {
  }
  return found;
}

std::optional<std::string> RadeonGpuService::GetPreRenderedFrames() {
  for (const auto& name : GetRadeonSubKeyNames()) {
    auto umd = tweaks::SafeRegistry::OpenRead("HKLM", AdapterPath(name) + "\\UMD");
    if (!umd) continue;
    auto value = umd->GetValue("Main3D_DEF");
    if (!value.ok()) continue;
    const auto& v = value.value();
    // A kind without a case here leaves the switch, and the search goes on to the next adapter.
    switch (v.Kind) {
      case reg::ValueKind::String:
      case reg::ValueKind::ExpandString: return v.Text;
      case reg::ValueKind::DWord: return std::to_string(static_cast<std::uint32_t>(v.Number));
      case reg::ValueKind::QWord: return std::to_string(v.Number);
      case reg::ValueKind::MultiString: {
        std::string joined;
        for (const auto& item : v.Items) joined += (joined.empty() ? "" : " ") + item;
        return joined;
      }
      // Bytes become decimal numbers parted by spaces: 0x33 0x00 reads as "51 0".
      case reg::ValueKind::Binary: {
        std::string text;
        for (auto b : v.Bytes) text += (text.empty() ? "" : " ") + std::to_string(b);
        return text;
      }
    }
  }
  return std::nullopt;
}

void RadeonGpuService::SetPreRenderedFrames(const std::optional<std::string>& value) {
  std::optional<std::int32_t> frames;
  if (value) {
    frames = tweaks::text::ParseInteger<std::int32_t>(*value);
    // Main3D holds one character code: only a single digit round-trips through the driver.
    if (!frames || *frames < 0 || *frames > 9) throw ArgumentError("Invalid pre-rendered-frames value: " + *value);
  }
  // With no Radeon adapter found the loop body does not run and the call returns normally.
  for (const auto& name : GetRadeonSubKeyNames()) {
    auto umd = tweaks::SafeRegistry::CreateWrite("HKLM", AdapterPath(name) + "\\UMD");
    if (!umd) continue;
    if (frames) {
      const std::string text = std::to_string(*frames);
      Write(*umd, "FlipQueueSize", reg::RegistryValue::String(text));
      Write(*umd, "Main3D_DEF", reg::RegistryValue::String(text));
      // For 3 the first byte is '0' + 3 = 51, the character '3', followed by a zero byte; the
      // range check above keeps it a digit.
      Write(*umd, "Main3D", reg::RegistryValue::Binary({static_cast<std::uint8_t>('0' + *frames), 0}));
    } else {
      // Results are ignored, so a value that is already absent does not stop the other deletions.
      for (const char* n : {"FlipQueueSize", "Main3D_DEF", "Main3D"}) (void)umd->DeleteValue(n);
    }
  }
}

}  // namespace vexil::features
