#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::json {

// A globally unique identifier, written as 36 lower-case hexadecimal characters (8-4-4-4-12).
struct Guid {
  std::array<std::uint8_t, 16> Bytes{};

  bool operator==(const Guid&) const = default;

  // A random (version 4) identifier.
  [[nodiscard]] static Guid NewGuid();
  [[nodiscard]] std::string ToString() const;
  // Reads the 8-4-4-4-12 form in either letter case; anything else gives none.
  [[nodiscard]] static std::optional<Guid> Parse(std::string_view text);
  // Reads the usual text forms a person or another program may hand over: 8-4-4-4-12, the
  // same in braces or parentheses, or 32 digits without dashes; surrounding white space is
  // ignored. Anything else gives none.
  [[nodiscard]] static std::optional<Guid> ParseAnyForm(std::string_view text);
};

}  // namespace vexil::json
