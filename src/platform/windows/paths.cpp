#include "platform/paths.h"
#include "platform/windows/win32.h"

#include <vector>

#include "platform/known_folders.h"

namespace vexil::platform::paths {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<std::string> FolderVariable(std::string_view name) {
  struct Entry {
    std::string_view Name;
    KnownFolder Folder;
  };
  static constexpr Entry kFolders[] = {
      {"SystemRoot", KnownFolder::Windows},         {"windir", KnownFolder::Windows},
      {"ProgramData", KnownFolder::CommonAppData},  {"ALLUSERSPROFILE", KnownFolder::CommonAppData},
      {"LOCALAPPDATA", KnownFolder::LocalAppData},  {"TEMP", KnownFolder::Temp},
      {"TMP", KnownFolder::Temp},
  };
  for (const auto& entry : kFolders) {
    if (!EqualsIgnoringCase(entry.Name, name)) continue;
    if (auto path = KnownFolderPath(entry.Folder)) return win32::PathText(*path);
    return std::nullopt;
  }
  return std::nullopt;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

char Separator() noexcept { return '\\'; }

bool IgnoresCase() noexcept { return true; }

std::string ExpandEnvironmentVariables(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const auto name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    if (!name.empty()) {
      value = FolderVariable(name);
      if (!value) value = win32::Environment(name);
    }
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Left as written; the closing "%" may open the next reference.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

// "C:\..." only: "C:" and "C:x" are drive-relative, "\x" is relative to the current drive,
// and two leading separators make a network or device path.
bool IsLocalAbsolutePath(std::string_view text) noexcept {
  return text.size() >= 3 && IsLetter(text[0]) && text[1] == ':' && IsSep(text[2]);
}

std::optional<std::string> NormalizeFullPath(std::string_view text) {
  if (!IsLocalAbsolutePath(text)) return std::nullopt;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return std::nullopt;
  }
  if (text.find(':', 2) != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 2;
  while (i < text.size()) {
    while (i < text.size() && IsSep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !IsSep(text[j])) ++j;
    const auto part = text.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else {
      parts.push_back(part);
    }
    i = j;
  }
  std::string out;
  out += static_cast<char>(text[0] >= 'a' ? text[0] - 'a' + 'A' : text[0]);
  out += ':';
  if (parts.empty()) return out + "\\";
  for (auto part : parts) {
    out += '\\';
    out.append(part);
  }
  return out;
}

}  // namespace vexil::platform::paths
