#pragma once
// The text rules every piece of the script reader and writer shares: ASCII letter case of
// names, Unicode white space and trimming (blanks and tabs first, the full rule only for the
// rare other kind), line ends, and the small cuts of a line (its code before "//", the name
// of a header, the value of a default line). Inline: they sit on the paths that read every
// line of an export.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "features/bios/bios_script.h"
#include "util/ascii_text.h"

namespace vexil::features::script {

using util::EqualsIgnoringCase;
using util::Lower;
using util::StartsWithIgnoringCase;

// Length in bytes of the UTF-8 white-space character starting at `at`, or 0.
inline std::size_t WhiteSpaceAt(std::string_view s, std::size_t at) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const std::size_t left = s.size() - at;
  if (c == 0xC2 && left >= 2 && (b(at + 1) == 0x85 || b(at + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned char c1 = b(at + 1), c2 = b(at + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A && c2 >= 0x80)) return 3;  // U+2000..U+200A
  if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
inline std::size_t WhiteSpaceBefore(std::string_view s, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (WhiteSpaceAt(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

// Whether a byte may begin white space other than a blank or a tab: the rest of the ASCII
// white space, or a multi-byte character.
inline bool MayBeOtherWhiteSpace(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= 0x09 && b <= 0x0D);
}

inline std::string_view TrimStartFully(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto len = WhiteSpaceAt(text, at);
    if (!len) break;
    at += len;
  }
  text.remove_prefix(at);
  return text;
}

inline std::string_view TrimEndFully(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const auto len = WhiteSpaceBefore(text, end);
    if (!len) break;
    end -= len;
  }
  text.remove_suffix(text.size() - end);
  return text;
}

// Blanks and tabs are nearly all the white space there is: a short loop takes them, and
// only another kind of white space goes to the full rule.
inline std::string_view TrimStartView(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return !text.empty() && MayBeOtherWhiteSpace(text.front()) ? TrimStartFully(text) : text;
}

inline std::string_view TrimEndView(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return !text.empty() && MayBeOtherWhiteSpace(text.back()) ? TrimEndFully(text) : text;
}

inline std::string_view TrimView(std::string_view text) noexcept { return TrimEndView(TrimStartView(text)); }

// Replaces every non-overlapping occurrence, left to right, in one pass.
inline std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t at = 0;
  for (;;) {
    const auto hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The tool writes "*" in quotes into the comment of an options line; it is no mark.
inline std::string WithoutQuotedStar(std::string_view line) { return ReplaceAll(line, "\"*\"", ""); }

// The same, trimmed, copying only when there is something to take out.
inline std::string TrimmedWithoutQuotedStar(std::string_view text) {
  if (text.find("\"*\"") == std::string_view::npos) return std::string(TrimView(text));
  return std::string(TrimView(WithoutQuotedStar(text)));
}

// The part of a line before its comment: the only place where a mark counts.
inline std::string_view CodeOf(std::string_view line) noexcept { return line.substr(0, line.find("//")); }

// The name text of a header line, as QuestionName gives it, without a copy.
inline std::string_view NameView(std::string_view header) noexcept {
  const auto eq = header.find('=');
  if (eq == std::string_view::npos) return {};
  header.remove_prefix(eq + 1);
  return TrimView(header);
}

// Lines (and options) a question block commonly has: room made once for them, not grown.
inline constexpr std::size_t kBlockLines = 8;

// The value of a default line (trimmed): the text after its first "]", trimmed, or the whole
// line when there is no "]" or nothing follows it.
inline std::string_view DefaultValueOf(std::string_view line) noexcept {
  const auto close = line.find(']');
  return close == std::string_view::npos || close + 1 == line.size() ? line : TrimView(line.substr(close + 1));
}

// The end of the line whose text goes on at `at`: its LF, with `crEndsLines` also a CR, or
// the end of the text. Sixteen bytes at a time: a header's name runs to a few dozen.
inline std::size_t LineEndFrom(std::string_view text, std::size_t at, bool crEndsLines) noexcept {
  const char* d = text.data();
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
    __m128i hit = _mm_cmpeq_epi8(v, lf);
    if (crEndsLines) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, cr));
    if (const int mask = _mm_movemask_epi8(hit)) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (at < text.size() && d[at] != '\n' && !(crEndsLines && d[at] == '\r')) ++at;
  return at;
}

// Calls `f` with each line of the text as ReadLines cuts it (CR LF, LF or a lone CR; no
// line after a line end at the very end) until it returns false; false when it did.
template <class F>
bool ForEachLine(std::string_view text, F&& f) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = LineEndFrom(text, start, true);
    if (!f(text.substr(start, end - start))) return false;
    start = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
  }
  return true;
}

}  // namespace vexil::features::script
