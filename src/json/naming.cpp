/*
 * Derives wire names from declared names and compares names by folding only the letters A to Z, so
 * the locale has no effect and other bytes must match exactly.
 */
#include "json/naming.h"

namespace vexil::json {
namespace {
constexpr bool IsUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr char Lower(char c) noexcept { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string CamelCase(std::string_view declared) {
  std::string out(declared);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 1 && !IsUpper(out[i])) break;
    const bool hasNext = i + 1 < out.size();
    // In "IPAddress" the loop stops at the second "A", because "d" follows it, and leaves that
    // capital to start the next word.
    if (i > 0 && hasNext && !IsUpper(out[i + 1])) {
      // "Ab Cd": a capital before a space still belongs to the leading run.
      if (out[i + 1] == ' ') out[i] = Lower(out[i]);
      break;
    }
    out[i] = Lower(out[i]);
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace vexil::json
