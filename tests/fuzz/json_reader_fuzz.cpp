// Reads arbitrary texts through the JSON entry into the transport records; whatever reads must
// write back and read again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/transport_records.h"
#include "json/vexil_json_context.h"

namespace {
template <class T>
void RoundTrip(std::string_view text) {
  auto v = vexil::json::JsonHelper::Deserialize<T>(text);
  if (!v) return;
  const std::string once = vexil::json::JsonHelper::Serialize(*v);
  auto again = vexil::json::JsonHelper::Deserialize<T>(once);
  if (!again || vexil::json::JsonHelper::Serialize(*again) != once) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A NUL or a leading byte-order mark is never JSON, wherever it stands.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    try {
      (void)vexil::json::ParseJson(text);
      std::abort();
    } catch (const vexil::json::JsonError&) {
    }
  }
  RoundTrip<vexil::bridge::BridgeResponsePayload>(text);
  RoundTrip<vexil::bridge::OkResponse>(text);
  RoundTrip<std::vector<std::optional<std::string>>>(text);
  RoundTrip<vexil::json::MapOf<std::int64_t>>(text);
  RoundTrip<vexil::json::JsonValue>(text);
  return 0;
}
