#pragma once
// Bytes as hexadecimal text: two digits a byte, the high digit first.
#include <cstdint>
#include <span>
#include <string>

namespace vexil::util {

enum class HexCase { Lower, Upper };

[[nodiscard]] inline std::string HexText(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace vexil::util
