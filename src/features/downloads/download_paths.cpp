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
  static constexpr std::array<std::string_view, 6> kPlain{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : kPlain)
    if (upper == d) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view port = std::string_view(upper).substr(3);
  // A digit, or one of the superscript ones (UTF-8 of U+00B9, U+00B2, U+00B3) that Windows
  // also takes for a port number.
  return (port.size() == 1 && port[0] >= '0' && port[0] <= '9') || port == "\xC2\xB9" || port == "\xC2\xB2" ||
         port == "\xC2\xB3";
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
