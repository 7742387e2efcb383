#pragma once
// The compact JSON writer with the wire's escaping rules.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace vexil::json {

class JsonWriter {
public:
  JsonWriter() { out_.reserve(256); }

  // A writer for text that holds secrets (a sealed request before sealing): whenever the
  // text outgrows its buffer, the old buffer is wiped before it is freed, and so is the text
  // when the writer goes without being taken. The caller wipes the text it takes.
  struct ForSecrets {};
  explicit JsonWriter(ForSecrets) : wipe_(true) { out_.reserve(256); }
  ~JsonWriter() {
    if (wipe_) WipeText();
  }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Makes room for n bytes at once.
  void Reserve(std::size_t n) { Room(n > out_.size() ? n - out_.size() : 0); }
  // The most bytes a string of n bytes takes when written: each byte as \uXXXX, and quotes.
  [[nodiscard]] static constexpr std::size_t MaxStringSize(std::size_t n) noexcept { return 6 * n + 2; }

  // Appends text already in wire form (a pre-encoded member name, a literal).
  void Raw(std::string_view text) {
    Room(text.size());
    out_.append(text);
  }
  void Raw(char c) {
    Room(1);
    out_.push_back(c);
  }

  // Writes a JSON string. Outside printable ASCII, and for " \ < > & ' + `, characters are
  // written as \uXXXX escapes (upper-case digits); line feed, carriage return, tab, backspace,
  // form feed and the backslash use their two-character forms. Bytes that are not valid
  // UTF-8 are written as U+FFFD.
  void String(std::string_view text);
  void Bool(bool v) { Raw(v ? std::string_view("true") : std::string_view("false")); }
  void Null() { Raw(std::string_view("null")); }
  void Int(std::int64_t v);
  void UInt(std::uint64_t v);
  // The shortest text that reads back to the same value. Fails for NaN and infinities.
  void Double(double v);
  // Writes a parsed tree with the same rules.
  void Value(const JsonValue& v);

  [[nodiscard]] const std::string& Text() const& noexcept { return out_; }
  [[nodiscard]] std::string Take() && noexcept { return std::move(out_); }

private:
  void Room(std::size_t n) {
    if (wipe_ && out_.capacity() - out_.size() < n) Grow(n);
  }
  void Grow(std::size_t n);
  void WipeText() noexcept;

  std::string out_;
  bool wipe_ = false;
};

// The writer's text of a finite double: the shortest that reads back to the same value, the
// exponent as "E", negative zero as "-0.0".
[[nodiscard]] std::string_view FormatDouble(double v, std::array<char, 32>& buf) noexcept;

// The string in quotes with the escaping above, as a member name prefix is built from it.
[[nodiscard]] std::string EncodeString(std::string_view text);

}  // namespace vexil::json
