// Reads arbitrary texts as a tweak catalog: whatever reads must write back and read again to
// the same text (sealed copies are re-written from what was read). Once the definitions that
// do not read are left out, the rest of the list always reads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/vexil_json_context.h"
#include "tweaks/tweak_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexil::json::JsonHelper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto node = vexil::json::ParseJson(text);
    const auto dropped = vexil::tweaks::DropUnreadableTweaks(node);
    if (auto* list = vexil::json::FindMember(node, "tweaks")) {
      try {
        (void)vexil::json::VexilJsonContext::Default().FromNode<vexil::json::List<vexil::tweaks::TweakDefinition>>(*list);
      } catch (const vexil::json::JsonError&) {
        if (list->is_array()) std::abort();
      }
    } else if (!dropped.empty()) {
      std::abort();
    }
  } catch (const vexil::json::JsonError&) {
  }
  auto catalog = JsonHelper::Deserialize<vexil::tweaks::TweaksResponse>(text);
  if (!catalog) return 0;
  const std::string once = JsonHelper::Serialize(*catalog);
  auto again = JsonHelper::Deserialize<vexil::tweaks::TweaksResponse>(once);
  if (!again || JsonHelper::Serialize(*again) != once) std::abort();
  return 0;
}
