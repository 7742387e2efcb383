/*
 * Stores a number's original text as the bytes of a binary JSON value marked by a subtype, and
 * reads numbers back from that form or from the library's own number types. The conversions try
 * the library types first, then the kept text.
 */
#include "json/json_value.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace vexil::json {

JsonValue MakeRawNumber(std::string_view text) {
  return JsonValue::binary(JsonValue::binary_t::container_type(text.begin(), text.end()), kRawNumberSubtype);
}

bool IsRawNumber(const JsonValue& v) noexcept {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumberSubtype;
}

std::string_view RawNumberText(const JsonValue& v) noexcept {
  // The view returned below points into v's own bytes, so it must not outlive v or a change to it.
  if (!IsRawNumber(v)) return {};
  const auto& bytes = v.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool IsNumber(const JsonValue& v) noexcept { return v.is_number() || IsRawNumber(v); }

std::optional<double> NumberAsDouble(const JsonValue& v) {
  if (v.is_number()) return v.get<double>();
  if (!IsRawNumber(v)) return std::nullopt;
  // strtod wants a terminated text; it gives an infinity beyond range, as wanted here.
  const std::string text(RawNumberText(v));
  return std::strtod(text.c_str(), nullptr);
}

std::optional<std::int64_t> NumberAsInt64(const JsonValue& v) noexcept {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 gives none instead of wrapping to a
    // negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const std::string_view text = RawNumberText(v);
  // Empty text also covers a parsed float such as 1.5, which is not raw and so gives none.
  if (text.empty() || text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t out = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked as
  // well as the range error.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace vexil::json
