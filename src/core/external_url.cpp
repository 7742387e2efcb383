#include "core/external_url.h"

#include "util/ascii_text.h"

namespace vexil::shell {
namespace {

using util::IsAsciiDigit;
using util::IsAsciiLetter;

bool IsHostCharacter(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '-'; }

// What the path, query and fragment may hold: the unreserved characters, the delimiters a
// path may use, and "%" before two hexadecimal digits (checked apart). Quotes are refused,
// though the grammar has "'", so that no opener's quoting can be ended by one.
bool IsPathCharacter(char c) {
  if (IsAsciiLetter(c) || IsAsciiDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                    // unreserved
    case '!': case '$': case '&': case '(': case ')': case '*': case '+':      // sub-delimiters
    case ',': case ';': case '=':
    case ':': case '@': case '/': case '?':                                    // in a path or query
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsAllowedExternalUrl(std::string_view url) noexcept {
  constexpr std::string_view kPrefix = "https://";
  if (url.size() < kPrefix.size() + 1) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (util::Fold(url[i]) != kPrefix[i]) return false;
  }
  const std::string_view rest = url.substr(kPrefix.size());
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);

  // The authority: a host name and an optional port; no user information.
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.front() == '-') return false;
  for (char c : host)
    if (!IsHostCharacter(c)) return false;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (!IsAsciiDigit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }

  // The path, query and fragment: characters of the grammar only, one fragment.
  if (authorityEnd == std::string_view::npos) return true;
  bool inFragment = false;
  for (std::size_t i = authorityEnd; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '#') {
      if (inFragment) return false;
      inFragment = true;
    } else if (c == '%') {
      if (i + 2 >= rest.size() || !util::IsHexDigit(rest[i + 1]) || !util::IsHexDigit(rest[i + 2])) return false;
      i += 2;
    } else if (!IsPathCharacter(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace vexil::shell
