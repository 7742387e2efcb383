// Cutting a text into lines, as the tool writes them and as a line reader reads them, and
// joining lines into an import file; the trims and the comment cut of one line.

#include "features/bios/bios_script.h"

#include <algorithm>

#include "features/bios/detail/script_text.h"

namespace vexil::features {

using namespace script;

// Cuts text into owned lines under two rules and joins lines back with CRLF. SplitLines ends a
// line at LF only and keeps what follows the last one, so "a\r\n" gives "a" and "", and empty text
// gives one empty line. ReadLines also ends a line at a lone CR and adds nothing after a final
// line end, so the same text gives just "a".
ScriptLines BiosScript::SplitLines(std::string_view text) {
  ScriptLines lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::size_t end = i;
    // The bound keeps end - 1 from wrapping when the text opens with LF.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = i + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

ScriptLines BiosScript::ReadLines(std::string_view text) {
  ScriptLines lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Steps over the LF of a CRLF pair, which would otherwise add an empty line.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

LineViews BiosScript::ReadLineViews(std::string_view text) {
  LineViews lines;
  lines.reserve(text.size() / 24 + 1);
  ForEachLine(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

// The last line gets a CRLF too, so "a\r\n" comes back unchanged through ReadLines but gains an
// empty line through SplitLines.
std::string BiosScript::EncodeLines(const ScriptLines& lines) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::string_view BiosScript::TrimStart(std::string_view text) noexcept { return TrimStartView(text); }
std::string_view BiosScript::TrimEnd(std::string_view text) noexcept { return TrimEndView(text); }
std::string_view BiosScript::Trim(std::string_view text) noexcept { return TrimView(text); }

// Cuts at the first "//" even inside quotes; spaces at the end go only when a comment was cut.
std::string BiosScript::StripComment(std::string_view line) {
  const auto at = line.find("//");
  if (at == std::string_view::npos) return std::string(line);
  return std::string(TrimEndView(line.substr(0, at)));
}

}  // namespace vexil::features
