#include "features/downloads/download_paths.h"

#include <array>
#include "platform/paths.h"

namespace vexil::features {
namespace {

char Upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDeviceName(std::string_view name) noexcept {
  // The device names apply with any extension ("nul.txt") and in any letter case.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += Upper(c);
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  for (auto d : kPlain)
    if (upper == d) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
      upper[3] <= '9')
    return true;
  return false;
}

bool IsSafeName(std::string_view name, bool allowLeadingDot) noexcept {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  if ((name.front() == '.' && !allowLeadingDot) || name.front() == ' ') return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  return !IsDeviceName(name);
}

bool IsSafePath(std::string_view path, bool allowLeadingDot) noexcept {
  if (path.empty()) return false;
  while (true) {
    const auto cut = path.find_first_of("/\\");
    if (!IsSafeName(path.substr(0, cut), allowLeadingDot)) return false;
    if (cut == std::string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

}  // namespace

bool IsSafeFileName(std::string_view name) noexcept { return IsSafeName(name, false); }

bool IsSafeRelativePath(std::string_view path) noexcept { return IsSafePath(path, false); }

bool IsSafeArchiveEntry(std::string_view name) noexcept {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (name.empty()) return false;
  // Archivers that were given "." write every name below "./": such parts name the folder
  // itself and are skipped. Every other part must be a safe name.
  while (true) {
    const auto cut = name.find_first_of("/\\");
    const auto part = name.substr(0, cut);
    if (part != "." && !IsSafeName(part, true)) return false;
    if (cut == std::string_view::npos) return true;
    name.remove_prefix(cut + 1);
  }
}

std::optional<std::filesystem::path> JoinSafe(const std::filesystem::path& base, std::string_view relative) noexcept {
  try {
    if (!IsSafeRelativePath(relative)) return std::nullopt;
    std::filesystem::path out = base;
    while (true) {
      const auto cut = relative.find_first_of("/\\");
      out /= platform::paths::ToPath(relative.substr(0, cut));
      if (cut == std::string_view::npos) return out;
      relative.remove_prefix(cut + 1);
    }
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::features
