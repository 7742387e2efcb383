// Reads arbitrary texts as a tweak catalog: whatever reads must write back and read again to
// the same text (sealed copies are re-written from what was read).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/vexil_json_context.h"
#include "tweaks/tweak_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexil::json::JsonHelper;
  auto catalog = JsonHelper::Deserialize<vexil::tweaks::TweaksResponse>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!catalog) return 0;
  const std::string once = JsonHelper::Serialize(*catalog);
  auto again = JsonHelper::Deserialize<vexil::tweaks::TweaksResponse>(once);
  if (!again || JsonHelper::Serialize(*again) != once) std::abort();
  return 0;
}
