#pragma once
// Reads the members of a request payload by their exact, case-sensitive names.
//
// A handler that reads members needs a JSON object: a missing or non-object payload fails.
// A member that is absent or JSON null takes the handler's default; a member of the wrong
// kind fails the request. Failures are InvalidOperationError, answered as error replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace vexil::bridge {

class PayloadReader {
public:
  explicit PayloadReader(const std::optional<json::JsonValue>& payload);

  // The member, or nullptr when absent or JSON null.
  [[nodiscard]] const json::JsonValue* Find(std::string_view name) const;

  [[nodiscard]] std::optional<std::string> String(std::string_view name) const;
  [[nodiscard]] std::string String(std::string_view name, std::string_view fallback) const {
    auto v = String(name);
    return v ? std::move(*v) : std::string(fallback);
  }
  [[nodiscard]] std::optional<bool> Bool(std::string_view name) const;
  [[nodiscard]] bool Bool(std::string_view name, bool fallback) const { return Bool(name).value_or(fallback); }
  // A flag: true only when the member is the JSON literal true; never fails.
  [[nodiscard]] bool Flag(std::string_view name) const;
  [[nodiscard]] std::optional<std::int32_t> Int32(std::string_view name) const;
  [[nodiscard]] std::optional<std::int64_t> Int64(std::string_view name) const;
  [[nodiscard]] std::optional<double> Double(std::string_view name) const;
  // An array member, or nullptr when absent or null; any other kind fails.
  [[nodiscard]] const json::JsonValue* Array(std::string_view name) const;
  // An object member, or nullptr when absent or null; any other kind fails.
  [[nodiscard]] const json::JsonValue* Object(std::string_view name) const;

  [[nodiscard]] const json::JsonValue& Root() const noexcept { return *root_; }

private:
  const json::JsonValue* root_;
};

}  // namespace vexil::bridge
