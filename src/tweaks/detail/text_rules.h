#pragma once
// Text rules of the engine: ASCII letter case, trimming, number reading as the catalog's
// texts are read, and hexadecimal bytes.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/ascii_text.h"
#include "util/hex_text.h"

namespace vexil::tweaks::text {

using util::EqualsIgnoringCase;
using util::Fold;
using util::Lower;
using util::StartsWithIgnoringCase;

[[nodiscard]] inline int CompareIgnoringCase(std::string_view a, std::string_view b) noexcept {
  const auto n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Fold(a[i])), y = static_cast<unsigned char>(Fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

[[nodiscard]] inline bool ContainsIgnoringCase(std::string_view text, std::string_view part) noexcept {
  if (part.empty()) return true;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
    if (EqualsIgnoringCase(text.substr(i, part.size()), part)) return true;
  return false;
}

[[nodiscard]] constexpr bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[nodiscard]] inline std::string_view Trim(std::string_view text) noexcept {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

[[nodiscard]] inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

[[nodiscard]] inline std::string HexUpper(const std::vector<std::uint8_t>& bytes) {
  return util::HexText(bytes, util::HexCase::Upper);
}

// Two hexadecimal digits a byte, either letter case, nothing else; none otherwise.
[[nodiscard]] inline std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// A signed integer written as decimal digits with an optional leading sign and surrounding
// white space; none for anything else or a value out of range.
template <class Int>
[[nodiscard]] std::optional<Int> ParseInteger(std::string_view text) {
  static_assert(std::is_signed_v<Int>);
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  using U = std::make_unsigned_t<Int>;
  const U limit = negative ? static_cast<U>(std::numeric_limits<Int>::max()) + 1 : std::numeric_limits<Int>::max();
  U value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const U d = static_cast<U>(c - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return negative ? static_cast<Int>(U(0) - value) : static_cast<Int>(value);
}

// A signed 32-bit integer read leniently: surrounding white space, one sign before or after
// the digits or parentheses around them for a negative number, comma group separators, a
// decimal part and an exponent, as long as the value is a whole number in range.
[[nodiscard]] inline std::optional<std::int32_t> ParseLenientInt32(std::string_view text) {
  text = Trim(text);
  bool negative = false, signSeen = false;
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    negative = signSeen = true;
    text = text.substr(1, text.size() - 2);
  }
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (signSeen) return std::nullopt;
    negative = text.front() == '-';
    signSeen = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && (text.back() == '+' || text.back() == '-')) {
    if (signSeen) return std::nullopt;
    negative = text.back() == '-';
    text.remove_suffix(1);
  }
  std::string digits;  // the mantissa without point or separators
  std::int64_t scale = 0;  // power of ten to apply to `digits`
  std::size_t i = 0;
  bool any = false;
  for (; i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ','); ++i) {
    if (text[i] == ',') {
      if (!any) return std::nullopt;  // a group separator needs digits before it
      continue;
    }
    digits += text[i];
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits += text[i];
      --scale;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    auto exponent = ParseInteger<std::int32_t>(text.substr(i + 1));
    if (!exponent || text.substr(i + 1).find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    scale += *exponent;
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  // Digits past the point must be zeros for a whole number.
  while (scale < 0) {
    if (digits.empty()) break;
    if (digits.back() != '0') return std::nullopt;
    digits.pop_back();
    ++scale;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  if (static_cast<std::int64_t>(digits.size()) + scale > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  for (; scale > 0; --scale) value *= 10;
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace vexil::tweaks::text
