/*
 * Creates 16-byte identifiers and converts them to and from text, with the bytes in the order
 * their digits are written. ToString and Parse walk the same 36 positions, IsDash marking the
 * separators and b counting digits only. ParseAnyForm just reshapes its input and leaves the
 * checking of digits to Parse.
 */
#include "json/guid.h"

#include <random>

namespace vexil::json {
namespace {
constexpr int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsDash(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

Guid Guid::NewGuid() {
  thread_local std::random_device device;
  Guid g;
  for (std::size_t i = 0; i < g.Bytes.size(); i += 4) {
    const auto word = device();
    for (std::size_t k = 0; k < 4; ++k) g.Bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // Sets the version and variant bits: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  g.Bytes[6] = static_cast<std::uint8_t>((g.Bytes[6] & 0x0F) | 0x40);
  g.Bytes[8] = static_cast<std::uint8_t>((g.Bytes[8] & 0x3F) | 0x80);
  return g;
}

std::string Guid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (IsDash(i)) {
      out += '-';
      continue;
    }
    const auto byte = Bytes[b / 2];
    out += kHex[(b % 2 == 0) ? byte >> 4 : byte & 0x0F];
    ++b;
  }
  return out;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Guid g;
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (IsDash(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = HexValue(text[i]);
    if (v < 0) return std::nullopt;
    auto& byte = g.Bytes[b / 2];
    // The high digit overwrites the byte and the low one is merged in: "7f" gives 0x70, then 0x7F.
    byte = static_cast<std::uint8_t>(b % 2 == 0 ? v << 4 : byte | v);
    ++b;
  }
  return g;
}

std::optional<Guid> Guid::ParseAnyForm(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.size() == 38 && ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')')))
    return Parse(text.substr(1, 36));
  if (text.size() == 32) {
    std::string dashed;
    for (std::size_t i = 0; i < 32; ++i) {
      // Here i counts digits without dashes, so the breaks differ from those in IsDash. A dash
      // already in the text lands on a digit position and makes Parse fail.
      if (i == 8 || i == 12 || i == 16 || i == 20) dashed += '-';
      dashed += text[i];
    }
    return Parse(dashed);
  }
  return Parse(text);
}

}  // namespace vexil::json
