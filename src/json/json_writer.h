#pragma once
// The compact JSON writer with the wire's escaping rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace vexil::json {

class JsonWriter {
public:
  JsonWriter() { out_.reserve(256); }

  // Appends text already in wire form (a pre-encoded member name, a literal).
  void Raw(std::string_view text) { out_.append(text); }
  void Raw(char c) { out_.push_back(c); }

  // Writes a JSON string. Outside printable ASCII, and for " \ < > & ' + `, characters are
  // written as \uXXXX escapes (upper-case digits); line feed, carriage return, tab, backspace,
  // form feed and the backslash use their two-character forms. Bytes that are not valid
  // UTF-8 are written as U+FFFD.
  void String(std::string_view text);
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Null() { out_.append("null"); }
  void Int(std::int64_t v);
  void UInt(std::uint64_t v);
  // The shortest text that reads back to the same value. Fails for NaN and infinities.
  void Double(double v);
  // Writes a parsed tree with the same rules.
  void Value(const JsonValue& v);

  [[nodiscard]] const std::string& Text() const& noexcept { return out_; }
  [[nodiscard]] std::string Take() && noexcept { return std::move(out_); }

private:
  std::string out_;
};

// The string in quotes with the escaping above, as a member name prefix is built from it.
[[nodiscard]] std::string EncodeString(std::string_view text);

}  // namespace vexil::json
