#pragma once
// ASCII letter case: A to Z fold to a to z, and every other byte, UTF-8 ones too, stays as it
// is, so names compare the same on every system and in every locale.
#include <cstddef>
#include <string_view>

namespace vexil::util {

[[nodiscard]] constexpr char Fold(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

}  // namespace vexil::util
