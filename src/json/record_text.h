/*
 * Builds a readable line from a value by choosing, at compile time, one branch of AppendText for
 * its type. Records, lists, optionals and shared pointers call AppendText again for what they
 * hold, all appending to the string that RecordText owns. The result is for people to read, not
 * for parsing: strings go in without quotes or escapes.
 */
#pragma once
// The text form of a registered record, made for log lines and test failures:
// "OkResponse { Ok = true, Error = null }".

#include <string>

#include "json/json_entry.h"

namespace vexil::json {

namespace detail {
template <class T>
void AppendText(std::string& out, const T& v) {
  // Must come before the arithmetic branch, since bool is arithmetic too and would print as 1 or
  // 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, Text>) {
    out += v.IsNull() ? std::string_view("null") : std::string_view(v);
  } else if constexpr (IsList<T>::value) {
    if (v.IsNull()) {
      out += "null";
    } else {
      // The cast to the base vector selects the vector branch, so an empty list that was given a
      // value prints "[]", not "null".
      AppendText(out, static_cast<const std::vector<typename T::value_type>&>(v));
    }
  } else if constexpr (std::is_same_v<T, DateTime> || std::is_same_v<T, DateTimeOffset> ||
                       std::is_same_v<T, Guid>) {
    out += v.ToString();
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendText(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsSharedPtr<T>::value) {
    if (v) {
      AppendText(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    JsonWriter w;
    // Throws JsonError when the tree holds something the writer refuses, such as a non-finite
    // number.
    w.Value(v);
    out += w.Text();
  } else if constexpr (IsVector<T>::value) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      AppendText(out, v[i]);
    }
    out += "]";
  } else if constexpr (RegisteredRecord<T>) {
    std::string_view name = Record<T>::Name;
    // Keeps what follows the last "::", so "a::b::OkResponse" prints as "OkResponse"; a name
    // without it stays whole.
    if (auto colon = name.rfind("::"); colon != std::string_view::npos) name.remove_prefix(colon + 2);
    out += name;
    out += " { ";
    bool first = true;
    // The comma fold runs left to right, so fields appear in the order of Fields, and first is
    // cleared only after the separator has been chosen.
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ", ", first = false, out += f.Declared, out += " = ", AppendText(out, v.*(f.Ptr))),
           ...);
        },
        Record<T>::Fields);
    out += " }";
  } else {
    out += "{...}";
  }
}
}  // namespace detail

template <class T>
[[nodiscard]] std::string RecordText(const T& v) {
  std::string out;
  detail::AppendText(out, v);
  return out;
}

}  // namespace vexil::json
