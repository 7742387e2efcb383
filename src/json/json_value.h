#pragma once
// The JSON value kinds shared by the whole system.

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace vexil::json {

// A parsed JSON tree. Objects keep their members in document order, so a value read from
// a text is written back in the order it arrived.
using JsonValue = nlohmann::ordered_json;

// A text that is not JSON, or JSON of the wrong shape for the type being read, or a value
// that cannot be written (a non-finite number).
VEXIL_DECLARE_ERROR(JsonError, Error);

}  // namespace vexil::json
