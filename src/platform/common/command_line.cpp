// Command-line texts: the C runtime's splitting rules, and how a start is written in logs.
#include "platform/process.h"

namespace vexil::platform::process {

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t j = i;
        while (j < n && text[j] == '\\') ++j;
        const std::size_t count = j - i;
        if (j < n && text[j] == '"') {
          // Backslashes halve only before a quote: three and a quote give one backslash and a
          // literal quote; four give two and leave the quote to toggle.
          arg.append(count / 2, '\\');
          if (count % 2) {
            arg += '"';
            i = j + 1;
          } else {
            i = j;  // the quote opens or closes a quoted part below
          }
        } else {
          arg.append(count, '\\');
          i = j;
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote adds one quote and the quoted part stays open: "a""b"
        // becomes a"b.
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg += c;
      ++i;
    }
    // Pushed even when empty, so "" counts as an argument; an unclosed quote runs to the end of
    // the text.
    args.push_back(std::move(arg));
  }
  return args;
}

std::string ProcessStartInfo::ToString() const {
  // A set CommandLine wins and Arguments is left out; otherwise a and b show as ["a", "b"], with
  // nothing escaped.
  if (CommandLine) return FileName + " " + *CommandLine;
  std::string text = FileName + " [";
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + Arguments[i] + "\"";
  }
  return text + "]";
}

}  // namespace vexil::platform::process
