#pragma once
#include <string_view>

#include "json/json_value.h"

namespace vexil::json {

// Nesting deeper than this fails to read.
inline constexpr int kMaxDepth = 64;

// Parses one JSON text strictly: no comments, no trailing commas, well-formed UTF-8 in
// strings, at most kMaxDepth levels of nesting, nothing but white space after the value.
// Repeated member names keep the last value, in its own place. Numbers that the writer
// would not give back as they came, and numbers beyond the range of a double, are kept as
// their text (MakeRawNumber). Throws JsonError on any failure.
[[nodiscard]] JsonValue ParseJson(std::string_view text);

}  // namespace vexil::json
