/*
 * Expands %NAME% references in text and collapses the "." and ".." parts of a path. The two work
 * on text alone and do not call each other; only the lookup of a variable's value asks the system.
 */
#include "platform/paths.h"

#include <vector>

#include "platform/common/paths_system.h"
#include "platform/known_folders.h"
#include "util/ascii_text.h"

namespace vexil::platform::paths {
namespace {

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
    if (!util::EqualsIgnoringCase(entry.Name, name)) continue;
    if (auto path = KnownFolderPath(entry.Folder)) return PathText(*path);
    // No value here is not final: the caller then tries the environment under the same name.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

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
    // An empty name, as in "%%", is never looked up, so both signs stay in the text.
    if (!name.empty()) {
      value = FolderVariable(name);
      if (!value) value = EnvironmentValue(name);
    }
    if (value) {
      // The value goes straight to the output and is not scanned again, so a "%" inside it starts
      // no reference.
      out += *value;
      i = close + 1;
    } else {
      // Left as written; the closing "%" may open the next reference.
      out.append(text.substr(open, close - open));
      // With NOPE unset, "%NOPE%TEMP%" first yields "%NOPE"; the scan resumes at the second "%",
      // which then opens %TEMP%.
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

// For example, "C:\a\.\..\b/" with start 2, root "C:" and a backslash separator keeps a, drops
// ".", takes a back at "..", keeps b and returns "C:\b".
std::string CollapseParts(std::string_view text, std::size_t start, std::string root, char separator) {
  const auto isSep = [](char c) { return c == '/' || c == '\\'; };
  std::vector<std::string_view> parts;
  std::size_t i = start;
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !isSep(text[j])) ++j;
    const auto part = text.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else {
      parts.push_back(part);
    }
    i = j;
  }
  // With nothing left the root still gets its separator: "C:" becomes "C:\", not a bare drive.
  if (parts.empty()) return root + separator;
  for (auto part : parts) {
    root += separator;
    root.append(part);
  }
  return root;
}

}  // namespace vexil::platform::paths
