#pragma once
// The JSON value kinds shared by the whole system.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace vexil::json {

// A parsed JSON tree. Objects keep their members in document order, so a value read from
// a text is written back in the order it arrived.
using JsonValue = nlohmann::ordered_json;

// A text that is not JSON, or JSON of the wrong shape for the type being read, or a value
// that cannot be written (a non-finite number).
VEXIL_DECLARE_ERROR(JsonError, Error);

// Numbers. A number that the writer would not give back in the form it arrived in ("1.10",
// "1E2", "-0", or one beyond the range of a double) is kept as its text, so that a value read
// unchanged is written back unchanged. Such a number is a binary value of this subtype (JSON
// text never gives binary values otherwise); read numbers through the helpers below, which
// see both forms.
inline constexpr std::uint8_t kRawNumberSubtype = 0x4E;

[[nodiscard]] JsonValue MakeRawNumber(std::string_view text);
[[nodiscard]] bool IsRawNumber(const JsonValue& v) noexcept;
// The kept text of a raw number; empty for anything else.
[[nodiscard]] std::string_view RawNumberText(const JsonValue& v) noexcept;
// A JSON number in either form.
[[nodiscard]] bool IsNumber(const JsonValue& v) noexcept;
// The number's value (an infinity for one beyond the range of a double); none for a value
// that is no number.
[[nodiscard]] std::optional<double> NumberAsDouble(const JsonValue& v);
// The number as a 64-bit integer when it is written without fraction or exponent and fits;
// none otherwise.
[[nodiscard]] std::optional<std::int64_t> NumberAsInt64(const JsonValue& v) noexcept;

}  // namespace vexil::json
