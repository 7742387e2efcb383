/*
 * Checks the page's event message, flattens its properties to text and hands both to the analytics
 * service, answering false without calling it when the name is missing or blank.
 */
#include "shell/analytics_handlers.h"

#include "backend/analytics_service.h"
#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
#include "json/json_writer.h"

namespace vexil::shell {
namespace {

bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// A property value as text: strings as they are, everything else as its JSON text.
std::string PropertyText(const json::JsonValue& value) {
  // Taken out raw, because the JSON text of a string would carry quotes; a number or nested object
  // falls through to the writer.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  json::JsonWriter writer;
  writer.Value(value);
  return std::move(writer).Take();
}

}  // namespace

void RegisterAnalyticsHandlers(ShellBridge& bridge) {
  bridge.Register("trackEvent", [](const Payload& payload) -> HandlerResult {
    const bridge::PayloadReader reader(payload);
    const auto name = reader.String("name");
    if (!name || IsBlank(*name)) return ShellBridge::Node(bridge::OkResponse{false, std::nullopt});
    std::optional<backend::AnalyticsProperties> properties;
    // Properties that are not an object count as absent, while an empty object still passes on an
    // empty map.
    if (const auto* members = reader.Find("properties"); members && members->is_object()) {
      properties.emplace();
      for (const auto& [key, value] : members->items()) {
        // A null member is left out, not sent as the text "null".
        if (value.is_null()) continue;
        (*properties)[key] = PropertyText(value);  // a later duplicate replaces an earlier one
      }
    }
    backend::AnalyticsService::Track(*name, properties);
    return ShellBridge::Node(bridge::OkResponse{true, std::nullopt});
  });
}

}  // namespace vexil::shell
