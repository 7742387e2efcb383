#include "platform/paths.h"
#include "platform/windows/win32.h"

#include "platform/common/paths_system.h"
#include "util/ascii_text.h"

namespace vexil::platform::paths {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::filesystem::path ToPath(std::string_view text) { return win32::PathFrom(text); }

std::string PathText(const std::filesystem::path& path) { return win32::PathText(path); }

std::optional<std::string> EnvironmentValue(std::string_view name) { return win32::Environment(name); }

char Separator() noexcept { return '\\'; }

bool IgnoresCase() noexcept { return true; }

// "C:\..." only: "C:" and "C:x" are drive-relative, "\x" is relative to the current drive,
// and two leading separators make a network or device path.
bool IsLocalAbsolutePath(std::string_view text) noexcept {
  return text.size() >= 3 && util::IsAsciiLetter(text[0]) && text[1] == ':' && IsSep(text[2]);
}

std::optional<std::string> NormalizeFullPath(std::string_view text) {
  if (!IsLocalAbsolutePath(text)) return std::nullopt;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return std::nullopt;
  }
  if (text.find(':', 2) != std::string_view::npos) return std::nullopt;
  std::string drive;
  drive += static_cast<char>(text[0] >= 'a' ? text[0] - 'a' + 'A' : text[0]);
  drive += ':';
  return CollapseParts(text, 2, std::move(drive), '\\');
}

std::string LongPathName(std::string_view text) {
  // The longest leading part of the path that exists is written out; the rest stays as given.
  for (std::size_t end = text.size(); end > 0;) {
    const std::wstring prefix = win32::Wide(text.substr(0, end));
    const DWORD size = ::GetLongPathNameW(prefix.c_str(), nullptr, 0);
    if (size > 0) {
      std::wstring out(size, L'\0');
      const DWORD written = ::GetLongPathNameW(prefix.c_str(), out.data(), size);
      if (written > 0 && written < size) {
        out.resize(written);
        return win32::Utf8(out) + std::string(text.substr(end));
      }
    }
    const auto sep = text.find_last_of("\\/", end - 1);
    if (sep == std::string_view::npos || sep < 3) break;
    end = sep;
  }
  return std::string(text);
}

}  // namespace vexil::platform::paths
