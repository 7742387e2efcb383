/*
 * Turns a request payload into typed values, or throws InvalidOperationError with a text naming
 * the kind wanted and the kind found. The constructor accepts only an object; each typed getter
 * then goes through Find, which folds absent and null members into nullptr, and checks the kind
 * itself. Flag is the exception that never reports a wrong kind.
 */
#include "bridge/payload_reader.h"

#include <cmath>
#include <limits>

namespace vexil::bridge {
namespace {

// Integers and floating-point values both fall to the default and read as "Number".
const char* KindName(const json::JsonValue& v) {
  switch (v.type()) {
    case json::JsonValue::value_t::object: return "Object";
    case json::JsonValue::value_t::array: return "Array";
    case json::JsonValue::value_t::string: return "String";
    case json::JsonValue::value_t::boolean: return "Boolean";
    case json::JsonValue::value_t::null: return "Null";
    default: return "Number";
  }
}

// Being noreturn, it lets callers use the value straight after their check without an else branch.
[[noreturn]] void WrongKind(std::string_view name, const char* wanted, const json::JsonValue& v) {
  throw InvalidOperationError("The payload member \"" + std::string(name) + "\" must be of kind " + wanted +
                              ", but it is of kind " + KindName(v) + ".");
}

}  // namespace

PayloadReader::PayloadReader(const std::optional<json::JsonValue>& payload) {
  if (!payload.has_value()) throw InvalidOperationError("The request has no payload; this message needs an object.");
  if (!payload->is_object()) {
    throw InvalidOperationError(std::string("The request payload must be of kind Object, but it is of kind ") +
                                KindName(*payload) + ".");
  }
  // Keeps a pointer, not a copy: the caller's payload must outlive the reader and every pointer
  // that Find, Array or Object returns.
  root_ = &*payload;
}

const json::JsonValue* PayloadReader::Find(std::string_view name) const {
  auto it = root_->find(std::string(name));
  if (it == root_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> PayloadReader::String(std::string_view name) const {
  const auto* v = Find(name);
  if (!v) return std::nullopt;
  if (!v->is_string()) WrongKind(name, "String", *v);
  return v->get<std::string>();
}

bool PayloadReader::Flag(std::string_view name) const {
  const auto* v = Find(name);
  // The string "true" or the number 1 gives false here, where Bool would throw.
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<bool> PayloadReader::Bool(std::string_view name) const {
  const auto* v = Find(name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) WrongKind(name, "Boolean", *v);
  return v->get<bool>();
}

std::optional<std::int64_t> PayloadReader::Int64(std::string_view name) const {
  const auto* v = Find(name);
  if (!v) return std::nullopt;
  const auto n = json::NumberAsInt64(*v);
  if (!n) WrongKind(name, "Int64", *v);
  return n;
}

std::optional<std::int32_t> PayloadReader::Int32(std::string_view name) const {
  const auto* v = Find(name);
  if (!v) return std::nullopt;
  const auto n = json::NumberAsInt64(*v);
  // The empty test comes first so that *n is never read without a value. The bounds keep the cast
  // below lossless: 2147483647 passes, 2147483648 throws.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    WrongKind(name, "Int32", *v);
  }
  return static_cast<std::int32_t>(*n);
}

std::optional<double> PayloadReader::Double(std::string_view name) const {
  const auto* v = Find(name);
  if (!v) return std::nullopt;
  const auto n = json::NumberAsDouble(*v);
  // Infinity and NaN are refused like a wrong kind, so callers get only finite numbers.
  if (!n || !std::isfinite(*n)) WrongKind(name, "Number", *v);
  return n;
}

const json::JsonValue* PayloadReader::Array(std::string_view name) const {
  const auto* v = Find(name);
  // An empty array passes and returns a non-null pointer, so callers can tell it from an absent
  // member.
  if (v && !v->is_array()) WrongKind(name, "Array", *v);
  return v;
}

const json::JsonValue* PayloadReader::Object(std::string_view name) const {
  const auto* v = Find(name);
  if (v && !v->is_object()) WrongKind(name, "Object", *v);
  return v;
}

}  // namespace vexil::bridge
