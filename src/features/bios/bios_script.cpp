#include "features/bios/bios_script.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexil::features {
namespace {

char FoldAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Names nearly always come in one spelling: the same bytes settle it at once.
  if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

// Replaces every non-overlapping occurrence, left to right, in one pass.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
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
std::string WithoutQuotedStar(std::string_view line) { return ReplaceAll(line, "\"*\"", ""); }

// The same, trimmed, copying only when there is something to take out.
std::string TrimmedWithoutQuotedStar(std::string_view text) {
  if (text.find("\"*\"") == std::string_view::npos) return std::string(BiosScript::Trim(text));
  return std::string(BiosScript::Trim(WithoutQuotedStar(text)));
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The part of a line before its comment: the only place where a mark counts.
std::string_view CodeOf(std::string_view line) noexcept { return line.substr(0, line.find("//")); }

// The name text of a header line, as QuestionName gives it, without a copy.
std::string_view NameView(std::string_view header) noexcept {
  const auto eq = header.find('=');
  if (eq == std::string_view::npos) return {};
  header.remove_prefix(eq + 1);
  return BiosScript::Trim(header);
}

// Lines (and options) a question block commonly has: room made once for them, not grown.
constexpr std::size_t kBlockLines = 8;

// An option token with its line (an index the caller chooses) and the offset of its "[" there.
struct TokenAt {
  std::size_t Line = 0;
  std::size_t Open = 0;
  OptionToken Token;
};

// Length in bytes of the UTF-8 white-space character starting at `at`, or 0.
std::size_t WhiteSpaceAt(std::string_view s, std::size_t at) noexcept {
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
std::size_t WhiteSpaceBefore(std::string_view s, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (WhiteSpaceAt(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

// Whether a byte may begin white space other than a blank or a tab: the rest of the ASCII
// white space, or a multi-byte character.
bool MayBeOtherWhiteSpace(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= 0x09 && b <= 0x0D);
}

std::string_view TrimStartFully(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto len = WhiteSpaceAt(text, at);
    if (!len) break;
    at += len;
  }
  text.remove_prefix(at);
  return text;
}

std::string_view TrimEndFully(std::string_view text) noexcept {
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

// The value of a default line (trimmed): the text after its first "]", trimmed, or the whole
// line when there is no "]" or nothing follows it.
std::string_view DefaultValueOf(std::string_view line) noexcept {
  const auto close = line.find(']');
  return close == std::string_view::npos || close + 1 == line.size() ? line : TrimView(line.substr(close + 1));
}

// The end of the line whose text goes on at `at`: its LF, with `crEndsLines` also a CR, or
// the end of the text. Sixteen bytes at a time: a header's name runs to a few dozen.
std::size_t LineEndFrom(std::string_view text, std::size_t at, bool crEndsLines) noexcept {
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

// A question header of a text: where its line begins (the text's size for none) and where
// the line's first "=" stands (the text's size for none: a nameless header).
struct HeaderAt {
  std::size_t Begin = 0;
  std::size_t Equals = 0;
};

// Whether the 14 bytes at `p` are "Setup Question": two overlapping words compared.
inline bool IsHeaderWordAt(const char* p) noexcept {
  static constexpr char kHeader[] = "Setup Question";
  std::uint64_t a, b, ka, kb;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 6, 8);
  std::memcpy(&ka, kHeader, 8);
  std::memcpy(&kb, kHeader + 6, 8);
  return a == ka && b == kb;
}

inline bool EndsLine(char c, bool crEndsLines) noexcept { return c == '\n' || (crEndsLines && c == '\r'); }

// The first header whose line begins at or after `from`: white space, then "Setup Question".
// Lines end at LF, and with `crEndsLines` at a lone CR too (as ReadLines cuts them). The
// search looks for the rare "Q" of the header's words, passing over the lines between
// headers without looking at each.
HeaderAt NextHeader(std::string_view text, std::size_t from, bool crEndsLines) noexcept {
  constexpr std::size_t kWords = 14;  // "Setup Question"
  constexpr std::size_t kQ = 6;       // the offset of its "Q"
  const char* d = text.data();
  std::size_t at = from + kQ;
  while (at < text.size()) {
    const void* found = std::memchr(d + at, 'Q', text.size() - at);
    if (!found) break;
    const auto q = static_cast<std::size_t>(static_cast<const char*>(found) - d);
    at = q + 1;
    const std::size_t hit = q - kQ;
    if (text.size() - hit < kWords || !IsHeaderWordAt(d + hit)) continue;
    // Only white space may stand before it on its line, which must begin at `from` or later.
    std::size_t begin = hit;
    bool blank = true;
    while (begin > 0) {
      if (EndsLine(d[begin - 1], crEndsLines)) break;
      const auto len = WhiteSpaceBefore(text, begin);
      if (len == 0) {
        blank = false;
        break;
      }
      begin -= len;
    }
    if (!blank || begin < from) continue;
    // Its "=" ("Setup Question" and the white space before it hold none), near in every export.
    std::size_t eq = hit + kWords;
    while (eq < text.size() && d[eq] != '=' && !EndsLine(d[eq], crEndsLines)) ++eq;
    return {begin, eq < text.size() && d[eq] == '=' ? eq : text.size()};
  }
  return {text.size(), text.size()};
}

// A header's name, as NameView gives it of its line: empty for a nameless header.
std::string_view HeaderName(std::string_view text, const HeaderAt& header, bool crEndsLines) noexcept {
  const std::size_t eq = header.Equals;
  if (eq == text.size()) return {};
  std::size_t end = LineEndFrom(text, eq + 1, crEndsLines);
  // The CR of a CR LF first, as SplitLines drops it: the quick trim then finds the end.
  if (!crEndsLines && end > eq + 1 && text[end - 1] == '\r') --end;
  return TrimView(std::string_view(text.data() + eq + 1, end - eq - 1));
}

// Whether a header may name one of a few names, from the first k bytes of its name alone, k
// the length of the shortest name and at most eight: most headers of an export are turned
// away before their line is read to its end. Never says no to a name it holds (letter case
// aside). Made without a set of names, or of one that holds an empty name (k = 0), it says
// yes to every header; made of an empty set, no to every header that its first look settles.
class HeaderFilter {
public:
  HeaderFilter() noexcept = default;
  // Of the names `nameOf` gives for the items of `names`.
  template <class Names, class NameOf>
  HeaderFilter(const Names& names, NameOf nameOf) noexcept : k_(8) {
    for (const auto& item : names) k_ = std::min(k_, std::string_view(nameOf(item)).size());
    if (k_ == 0) return;
    unsigned char first[8] = {};
    std::memset(first, 0xFF, k_);
    std::memcpy(&mask_, first, 8);
    for (const auto& item : names) {
      const std::string_view name = nameOf(item);
      const auto slot = Slot(name.data(), name.size());
      bits_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
  }
  [[nodiscard]] bool MayName(std::string_view text, const HeaderAt& header) const noexcept {
    if (k_ == 0) return true;
    if (header.Equals == text.size()) return false;  // nameless
    const char* d = text.data();
    std::size_t at = header.Equals + 1;
    while (at < text.size() && (d[at] == ' ' || d[at] == '\t')) ++at;
    // Fewer bytes left in the text than the shortest name has: none of them.
    if (text.size() - at < k_) return false;
    // Other white space the full trim would take: the slow way.
    if (MayBeOtherWhiteSpace(d[at])) return true;
    // A name that ends within the k bytes is shorter than any held one.
    const auto slot = Slot(d + at, text.size() - at);
    return (bits_[slot / 64] >> (slot % 64) & 1) != 0;
  }

private:
  static constexpr int kSlotBits = 11;

  // Of the first k bytes at `p` (of `size`, at least k), with the 0x20 bit of each set, so
  // that letter case makes no difference.
  std::size_t Slot(const char* p, std::size_t size) const noexcept {
    std::uint64_t word = 0;
    if (size >= 8) std::memcpy(&word, p, 8);
    else std::memcpy(&word, p, size);
    word = (word | 0x2020202020202020ull) & mask_;
    return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  }
  std::size_t k_ = 0;
  std::uint64_t mask_ = ~std::uint64_t{0};  // the first k bytes of a word
  std::array<std::uint64_t, (std::size_t{1} << kSlotBits) / 64> bits_{};
};

// A quick "surely not" for the thousands of question names of an export looked up among
// the few dozen a catalog or a save names: most are turned away without a table lookup.
class NameFilter {
public:
  void Add(std::string_view name) noexcept {
    const auto slot = Slot(name);
    bits_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  [[nodiscard]] bool MayHold(std::string_view name) const noexcept {
    const auto slot = Slot(name);
    return (bits_[slot / 64] >> (slot % 64) & 1) != 0;
  }

private:
  static constexpr int kSlotBits = 11;  // 2 048 slots: few dozen names leave most of them clear

  // Of the length and the first and last eight bytes, with the 0x20 bit of each set so that
  // letter case makes no difference: names that share them all pass to the table. One
  // multiplication, whose top bits take in every bit below them, picks the slot.
  static std::size_t Slot(std::string_view name) noexcept {
    constexpr std::uint64_t kFold = 0x2020202020202020ull;
    std::uint64_t first = 0, last = 0;
    if (name.size() >= 8) {
      std::memcpy(&first, name.data(), 8);
      std::memcpy(&last, name.data() + name.size() - 8, 8);
    } else if (!name.empty()) {
      std::memcpy(&first, name.data(), name.size());
      last = first;
    }
    last |= kFold;
    const std::uint64_t mixed = (first | kFold) ^ (last << 29 | last >> 35) ^ name.size();
    return static_cast<std::size_t>((mixed * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  }
  std::array<std::uint64_t, (std::size_t{1} << kSlotBits) / 64> bits_{};
};



void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1252 from 0x80 to 0x9F; its five unused bytes map to the C1 controls of the same
// value, so every byte reads as a character and writes back as itself.
constexpr std::uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The offset of the first byte at or after `at` with its top bit set, or s.size().
std::size_t NextHighByte(std::string_view s, std::size_t at) noexcept {
#if defined(__SSE2__)
  for (; at + 16 <= s.size(); at += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at)));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; at + 8 <= s.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + at, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80) ++at;
  return at;
}

#if defined(__SSE2__)
// Whether none of the 64 bytes at `p` has its top bit set and none is NUL: a top bit shows in
// the bytes or'ed together, a NUL in their least.
inline bool AsciiWithoutNul64(const char* p) noexcept {
  const auto* at = reinterpret_cast<const __m128i*>(p);
  const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1), c = _mm_loadu_si128(at + 2),
                d = _mm_loadu_si128(at + 3);
  const __m128i high = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
  const __m128i least = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
  return _mm_movemask_epi8(_mm_or_si128(high, _mm_cmpeq_epi8(least, _mm_setzero_si128()))) == 0;
}
#endif

// The UTF-8 form of a Windows-1252 byte with its top bit set; its length in `length`.
std::array<char, 3> Cp1252Utf8(unsigned char c, std::size_t& length) noexcept {
  const std::uint32_t cp = c < 0xA0 ? kCp1252High[c - 0x80] : c;
  if (cp < 0x800) {
    length = 2;
    return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F)), 0};
  }
  length = 3;
  return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

// How many accented bytes the widening in place keeps the places of; a text with more is
// written afresh, front to back.
constexpr std::size_t kKeptHighBytes = 4096;

// The bytes UTF-8 adds to Windows-1252 text (none: it holds a NUL, and is no text), in one
// pass that looks at the odd accented byte alone; the offsets of the accented bytes go to
// `high` while there are at most kKeptHighBytes of them (`many` tells when there are more).
std::optional<std::size_t> Cp1252Growth(std::string_view s, std::vector<std::size_t>& high, bool& many) {
  std::size_t extra = 0, length = 0, at = 0;
  many = false;
  const auto byte = [&](std::size_t k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x80) {
      (void)Cp1252Utf8(c, length);
      extra += length - 1;
      if (!many && high.size() == kKeptHighBytes) many = true;
      if (!many) high.push_back(k);
    }
    return c != 0;
  };
#if defined(__SSE2__)
  // Sixty-four bytes at a time while none has its top bit set and none is NUL.
  for (; at + 64 <= s.size(); at += 64) {
    if (AsciiWithoutNul64(s.data() + at)) continue;
    for (std::size_t k = at; k < at + 64; ++k)
      if (!byte(k)) return std::nullopt;
  }
#endif
  for (; at < s.size(); ++at)
    if (!byte(at)) return std::nullopt;
  return extra;
}

// Windows-1252 bytes widened to UTF-8 in their own string, `extra` bytes longer, their
// accented bytes at `high`: the text moves back from its end, the runs of ASCII between the
// accented bytes whole.
void WidenWindows1252InPlace(std::string& text, std::size_t extra, const std::vector<std::size_t>& high) {
  if (extra == 0) return;
  const std::size_t size = text.size();
  text.resize(size + extra);
  char* d = text.data();
  std::size_t end = size, put = size + extra, length = 0;
  for (auto at = high.rbegin(); at != high.rend(); ++at) {
    const std::size_t run = end - *at - 1;
    put -= run;
    std::memmove(d + put, d + *at + 1, run);
    const auto utf8 = Cp1252Utf8(static_cast<unsigned char>(d[*at]), length);
    put -= length;
    std::memcpy(d + put, utf8.data(), length);
    end = *at;
  }
}

std::string DecodeWindows1252(std::string_view s, std::size_t extra) {
  std::string out;
  out.reserve(s.size() + extra);
  // Help texts hold the odd accented byte among long runs of ASCII, which go over whole.
  std::size_t length = 0;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t high = NextHighByte(s, at);
    out.append(s.data() + at, high - at);
    if (high == s.size()) break;
    const auto utf8 = Cp1252Utf8(static_cast<unsigned char>(s[high]), length);
    out.append(utf8.data(), length);
    at = high + 1;
  }
  return out;
}

std::string NulError(std::size_t offset) {
  return "The export holds a NUL character at byte " + std::to_string(offset) +
         ", so it is not a text script (UTF-16 text without a byte-order mark reads this way).";
}

// Checks UTF-8 in place; the byte offset of the first fault, or none.
std::optional<std::string> CheckUtf8(std::string_view s, std::size_t base) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Exports are nearly all ASCII: many bytes at a time while none has its top bit set and
    // none is NUL.
#if defined(__SSE2__)
    while (i + 64 <= s.size() && AsciiWithoutNul64(s.data() + i)) i += 64;
#endif
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      const bool high = (word & 0x8080808080808080ull) != 0;
      const bool zero = ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0;
      if (high || zero) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return NulError(base + i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) return "The export is not valid UTF-8 text (invalid byte at " + std::to_string(base + i) + ").";
    i += len;
  }
  return std::nullopt;
}

std::optional<std::string> DecodeUtf16(std::string_view s, bool bigEndian, std::string& out) {
  if (s.size() % 2 != 0) return std::string("The export ends in the middle of a UTF-16 character.");
  out.reserve(s.size());
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint32_t cp = unit(i);
    const std::size_t at = i + 2;  // counted from the start of the file, mark included
    if (cp == 0) return NulError(at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 3 >= s.size()) return "The export is not valid UTF-16 text (unpaired surrogate at byte " + std::to_string(at) + ").";
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF)
        return "The export is not valid UTF-16 text (unpaired surrogate at byte " + std::to_string(at) + ").";
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return "The export is not valid UTF-16 text (unpaired surrogate at byte " + std::to_string(at) + ").";
    }
    AppendUtf8(out, cp);
  }
  return std::nullopt;
}

std::optional<std::string> DecodeUtf32(std::string_view s, bool bigEndian, std::string& out) {
  if (s.size() % 4 != 0) return std::string("The export ends in the middle of a UTF-32 character.");
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    const std::uint32_t cp = bigEndian ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3))
                                       : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
    if (cp == 0) return NulError(i + 4);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return "The export is not valid UTF-32 text (invalid character at byte " + std::to_string(i + 4) + ").";
    AppendUtf8(out, cp);
  }
  return std::nullopt;
}

// A header's name in a form for keys: blocks of one name are told apart by their order.
std::string BlockKey(std::string_view name, std::size_t occurrence) {
  return Folded(name) + '\n' + std::to_string(occurrence);
}

// A block's lines without comments, empty lines and differences of spacing.
std::vector<std::string> NormalizedBlock(const LineViews& lines) {
  std::vector<std::string> out;
  for (const auto raw : lines) {
    const std::string cut = BiosScript::StripComment(raw.find("\"*\"") == std::string_view::npos ? std::string(raw) : WithoutQuotedStar(raw));
    const auto trimmed = BiosScript::Trim(cut);
    if (trimmed.empty()) continue;
    // Runs of white space count as one: two exports may align their columns differently.
    std::string line;
    bool space = false;
    for (std::size_t at = 0; at < trimmed.size();) {
      if (const auto len = WhiteSpaceAt(trimmed, at)) {
        space = true;
        at += len;
        continue;
      }
      if (space) line += ' ';
      space = false;
      line += trimmed[at++];
    }
    out.push_back(std::move(line));
  }
  return out;
}

void AddOnce(std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (EqualsIgnoreCase(n, name)) return;
  names.push_back(name);
}

}  // namespace

std::size_t QuestionNameHash::operator()(std::string_view name) const noexcept {
  // Eight bytes at a time, each with its 0x20 bit set: names that differ only in the case
  // of ASCII letters hash alike (so do a few other pairs, which equality then tells apart).
  constexpr std::uint64_t kFold = 0x2020202020202020ull;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
  const auto mix = [&](std::uint64_t word) {
    h ^= word | kFold;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  std::size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + at, 8);
    mix(word);
  }
  if (at < name.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, name.data() + at, name.size() - at);
    mix(word);
  }
  // Every bit of the last word reaches the low bits, which pick the bucket.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

bool QuestionNameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return EqualsIgnoreCase(a, b);
}

// --- text ---

std::optional<std::string> BiosScript::DecodeText(std::string_view bytes, std::string& error, bool* windows1252) {
  if (windows1252) *windows1252 = false;
  const auto has = [&](std::string_view mark) { return bytes.starts_with(mark); };
  using namespace std::string_view_literals;
  std::string out;
  std::optional<std::string> fault;
  if (has("\xFF\xFE\x00\x00"sv)) {
    fault = DecodeUtf32(bytes.substr(4), false, out);
  } else if (has("\x00\x00\xFE\xFF"sv)) {
    fault = DecodeUtf32(bytes.substr(4), true, out);
  } else if (has("\xEF\xBB\xBF"sv)) {
    fault = CheckUtf8(bytes.substr(3), 3);
    if (!fault) out.assign(bytes.substr(3));
  } else if (has("\xFF\xFE"sv)) {
    fault = DecodeUtf16(bytes.substr(2), false, out);
  } else if (has("\xFE\xFF"sv)) {
    fault = DecodeUtf16(bytes.substr(2), true, out);
  } else if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    fault = NulError(nul);  // UTF-16 without a mark: no text in any code page
  } else if (CheckUtf8(bytes, 0)) {
    // Boards write help texts in the system code page; every byte of it reads as a character.
    out = DecodeWindows1252(bytes, bytes.size() / 8);
    if (windows1252) *windows1252 = true;
  } else {
    out.assign(bytes);
  }
  if (fault) {
    error = std::move(*fault);
    return std::nullopt;
  }
  return out;
}

ScriptLines BiosScript::SplitLines(std::string_view text) {
  ScriptLines lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::size_t end = i;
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

namespace {

// insert_or_assign by a view: the name is copied only for a new entry.
void Put(QuestionMap& map, std::string_view name, std::string value) {
  if (const auto found = map.find(name); found != map.end()) found->second = std::move(value);
  else map.emplace(std::string(name), std::move(value));
}

}  // namespace

ExportMaps BiosScript::ParseExportMaps(std::string_view text, const QuestionNameSet* only) {
  ExportMaps maps;
  NameFilter filter;
  const HeaderFilter headers =
      only ? HeaderFilter(*only, [](const std::string& name) -> std::string_view { return name; }) : HeaderFilter();
  if (only) {
    for (const auto& name : *only) filter.Add(name);
    maps.Active.reserve(only->size());
    maps.Selected.reserve(only->size());
    maps.Defaults.reserve(only->size());
    maps.Blocks.reserve(only->size());
  }
  const auto wanted = [&](std::string_view name) { return !only || (filter.MayHold(name) && only->count(name) != 0); };
  // The question each map waits for (empty: none), and whether it is kept; asked once per
  // header, not per line.
  std::string_view pendingSelected, pendingDefault;
  bool keepSelected = false, keepDefault = false;
  ScriptLines* block = nullptr;  // the block of a kept question, while it lasts
  std::size_t start = 0;
  while (start <= text.size()) {
    // Between a block that is not kept and the next header no line adds to the maps.
    // A header that is not kept leaves it so too (a nameless one only ends a default that
    // nothing waits for), so the search goes on to the first kept header.
    if (!block && (pendingSelected.empty() || !keepSelected) && (pendingDefault.empty() || !keepDefault)) {
      auto header = NextHeader(text, start, false);
      for (; header.Begin < text.size(); header = NextHeader(text, header.Begin + 1, false)) {
        if (!headers.MayName(text, header)) continue;
        const auto name = HeaderName(text, header, false);
        if (!name.empty() && wanted(name)) break;
      }
      if (header.Begin == text.size()) break;
      start = header.Begin;
    }
    // Lines as SplitLines cuts them: at LF, a CR before it dropped.
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    const auto t = TrimStart(line);
    if (IsQuestionHeader(t)) {
      const auto name = NameView(t);
      const bool keep = !name.empty() && wanted(name);
      block = nullptr;
      if (keep) {
        // Looked up by the view first: a name of many blocks is copied once.
        if (maps.Active.find(name) == maps.Active.end()) maps.Active.emplace(name);
        auto blocks = maps.Blocks.find(name);
        if (blocks == maps.Blocks.end()) blocks = maps.Blocks.try_emplace(std::string(name)).first;
        block = &blocks->second.emplace_back();
        block->reserve(kBlockLines);
      }
      if (!name.empty()) {
        pendingSelected = name;  // a nameless header leaves the question before it pending here
        keepSelected = keep;
      }
      pendingDefault = name;  // ...but ends it here
      keepDefault = keep;
    }
    if (block) block->emplace_back(line);
    if (IsComment(t) || IsQuestionHeader(t)) continue;
    if (!pendingSelected.empty() && IsOptionLine(t) && CodeOf(t).find("*[") != std::string_view::npos) {
      if (keepSelected) Put(maps.Selected, pendingSelected, WithoutQuotedStar(Trim(t)));
      pendingSelected = {};
    }
    if (!pendingDefault.empty() && IsDefaultLine(t)) {
      if (keepDefault) {
        Put(maps.Defaults, pendingDefault, std::string(DefaultValueOf(Trim(t))));
      }
      pendingDefault = {};
    }
  }
  return maps;
}

namespace {

// Whether the bytes open with a byte-order mark that DecodeText reads (UTF-32 LE opens as
// UTF-16 LE does).
bool HasByteOrderMark(std::string_view bytes) noexcept {
  using namespace std::string_view_literals;
  for (const auto mark : {"\xEF\xBB\xBF"sv, "\xFF\xFE"sv, "\xFE\xFF"sv, "\x00\x00\xFE\xFF"sv})
    if (bytes.starts_with(mark)) return true;
  return false;
}

}  // namespace

bool BiosScript::DecodeTextInPlace(std::string& text, std::string& error, bool* windows1252) {
  if (windows1252) *windows1252 = false;
  if (IsPlainUtf8(text)) return true;
  // Not UTF-8, without a mark and without NUL: the branch of DecodeText that reads the bytes
  // in the system code page, done without a second buffer.
  const std::string_view bytes(text);
  if (!HasByteOrderMark(bytes)) {
    std::vector<std::size_t> high;
    bool many = false;
    if (const auto extra = Cp1252Growth(bytes, high, many)) {
      // Where the string has the room; a new one is written front to back otherwise.
      if (!many && text.capacity() >= text.size() + *extra) WidenWindows1252InPlace(text, *extra, high);
      else text = DecodeWindows1252(bytes, *extra);
      if (windows1252) *windows1252 = true;
      return true;
    }
  }
  auto decoded = DecodeText(bytes, error, windows1252);
  if (!decoded) return false;
  text = std::move(*decoded);
  return true;
}

bool BiosScript::IsPlainUtf8(std::string_view bytes) {
  return !HasByteOrderMark(bytes) && !CheckUtf8(bytes, 0);
}

std::optional<std::string> BiosScript::EncodeWindows1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    const auto* at = std::find(std::begin(kCp1252High), std::end(kCp1252High), cp);
    if (at == std::end(kCp1252High)) return std::nullopt;
    out += static_cast<char>(0x80 + (at - std::begin(kCp1252High)));
  }
  return out;
}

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

std::optional<std::string> BiosScript::QuestionName(std::string_view header) {
  const auto eq = header.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto name = Trim(header.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// --- readers ---

std::string BiosScript::StripComment(std::string_view line) {
  const auto at = line.find("//");
  if (at == std::string_view::npos) return std::string(line);
  return std::string(TrimEnd(line.substr(0, at)));
}

QuestionNameSet BiosScript::ParseActiveQuestionNames(const ScriptLines& lines) {
  QuestionNameSet names;
  for (const auto& line : lines) {
    const auto t = Trim(line);
    if (IsComment(t) || !IsQuestionHeader(t)) continue;
    if (auto name = QuestionName(t)) names.insert(std::move(*name));
  }
  return names;
}

namespace {

// Question name to a value that `take` reads from the first line after its header that it
// reads one from (each line trimmed; comments and headers are none). A nameless header leaves
// the question before it pending with `namelessKeeps`, and ends it otherwise.
template <class Take>
QuestionMap FirstAfterHeader(const ScriptLines& lines, bool namelessKeeps, Take take) {
  QuestionMap map;
  std::optional<std::string> pending;
  for (const auto& line : lines) {
    const auto t = BiosScript::Trim(line);
    if (BiosScript::IsComment(t)) continue;
    if (BiosScript::IsQuestionHeader(t)) {
      auto name = BiosScript::QuestionName(t);
      if (name || !namelessKeeps) pending = std::move(name);
      continue;
    }
    if (!pending) continue;
    if (auto value = take(t)) {
      map.insert_or_assign(std::move(*pending), std::move(*value));
      pending.reset();
    }
  }
  return map;
}

}  // namespace

QuestionMap BiosScript::ParseTweakOptionsMap(const ScriptLines& lines) {
  return FirstAfterHeader(lines, true, [](std::string_view t) -> std::optional<std::string> {
    // Only a mark before an option's bracket counts: a help text may hold a star too.
    if (!IsOptionLine(t) || CodeOf(t).find("*[") == std::string_view::npos) return std::nullopt;
    return WithoutQuotedStar(t);
  });
}

QuestionMap BiosScript::ParseBiosDefaultMap(const ScriptLines& lines) {
  return FirstAfterHeader(lines, false, [](std::string_view t) -> std::optional<std::string> {
    if (!IsDefaultLine(t)) return std::nullopt;
    return std::string(DefaultValueOf(t));
  });
}

std::vector<std::string> BiosScript::CandidateValues(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto bar = list.find('|', start);
    const auto piece = Trim(list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

namespace {

// Appends the option tokens of a line's code, at their offsets in the line, as line `index`.
void AppendTokens(std::vector<TokenAt>& tokens, std::string_view line, std::size_t index) {
  const auto code = CodeOf(line);
  auto open = code.find('[');
  while (open != std::string_view::npos) {
    const auto next = code.find('[', open + 1);
    const auto span = code.substr(open, next == std::string_view::npos ? std::string_view::npos : next - open);
    const auto close = span.find(']');
    if (close != std::string_view::npos) {
      auto name = span.substr(close + 1);
      // A star right before the next bracket marks the next option, not this name.
      if (next != std::string_view::npos && name.ends_with('*')) name.remove_suffix(1);
      tokens.push_back({index, open, {std::string(span.substr(1, close - 1)), TrimmedWithoutQuotedStar(name),
                                      open > 0 && code[open - 1] == '*'}});
    }
    open = next;
  }
}

// A candidate of the rewrite: "[index]" names an option by its index; "]name" (or a bare
// name) by its name, which the option's name equals or begins with.
struct CandidateForm {
  bool ByIndex = false;
  std::string_view Text;
};

CandidateForm FormOf(std::string_view candidate) noexcept {
  if (candidate.size() >= 2 && candidate.front() == '[' && candidate.back() == ']')
    return {true, candidate.substr(1, candidate.size() - 2)};
  if (candidate.starts_with(']')) candidate.remove_prefix(1);
  return {false, BiosScript::Trim(candidate)};
}

}  // namespace

std::vector<OptionToken> BiosScript::OptionTokens(std::string_view line) {
  std::vector<TokenAt> at;
  AppendTokens(at, line, 0);
  std::vector<OptionToken> tokens;
  tokens.reserve(at.size());
  for (auto& token : at) tokens.push_back(std::move(token.Token));
  return tokens;
}

bool BiosScript::OptionNameMatches(std::string_view name, std::string_view candidate) noexcept {
  return !candidate.empty() && StartsWithIgnoreCase(name, candidate);
}

bool BiosScript::SelectedOptionMatches(std::string_view line, const std::vector<std::string>& candidates) {
  std::vector<TokenAt> tokens;
  AppendTokens(tokens, line, 0);
  for (const auto& [at, open, token] : tokens) {
    if (!token.Selected) continue;
    for (const auto& candidate : candidates)
      if (OptionNameMatches(token.Name, candidate)) return true;
  }
  return false;
}

bool BiosScript::DefaultValueMatches(std::string_view value, const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates)
    if (OptionNameMatches(value, candidate)) return true;
  return false;
}

// --- the rewrite ---

namespace {

// The option the candidates choose among a block's tokens, in line order: candidates in their
// order; for each, an option it names whole before one whose name merely begins with it.
std::optional<std::size_t> TargetOption(const std::vector<TokenAt>& tokens, const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    const auto form = FormOf(candidate);
    if (form.Text.empty()) continue;
    for (int pass = 0; pass < (form.ByIndex ? 1 : 2); ++pass)
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        const auto& token = tokens[k].Token;
        const bool hit = form.ByIndex ? EqualsIgnoreCase(token.Index, form.Text)
                         : pass == 0  ? EqualsIgnoreCase(token.Name, form.Text)
                                      : BiosScript::OptionNameMatches(token.Name, form.Text);
        if (hit) return k;
      }
  }
  return std::nullopt;
}

// A line with every mark taken off its tokens [from, to) and one put before the bracket of
// `target` (when it is among them).
std::string Remarked(std::string_view line, const TokenAt* from, const TokenAt* to, const TokenAt* target) {
  std::string out;
  out.reserve(line.size() + 1);
  std::size_t next = 0;
  for (const TokenAt* at = from; at != to; ++at) {
    const std::size_t cut = at->Token.Selected ? at->Open - 1 : at->Open;
    out.append(line.substr(next, cut - next));
    if (at == target) out += '*';
    next = at->Open;
  }
  out.append(line.substr(next));
  return out;
}

// The tokens of the lines [from, to) that are option lines, each under its index.
template <class Lines>
void AppendBlockTokens(std::vector<TokenAt>& tokens, const Lines& lines, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const auto t = BiosScript::TrimStart(lines[i]);
    if (!BiosScript::IsComment(t) && BiosScript::IsOptionLine(t)) AppendTokens(tokens, lines[i], i);
  }
}

template <class Lines>
std::vector<TokenAt> BlockTokens(const Lines& lines, std::size_t from, std::size_t to) {
  std::vector<TokenAt> tokens;
  tokens.reserve(kBlockLines);
  AppendBlockTokens(tokens, lines, from, to);
  return tokens;
}

// Whether the block marks an option and every option it marks carries the index of an
// option a candidate names (an odd export that marks two different options is not on).
bool HeldOn(const std::vector<TokenAt>& tokens, const std::vector<std::string>& candidates) {
  bool marked = false;
  for (const auto& mark : tokens) {
    if (!mark.Token.Selected) continue;
    marked = true;
    const bool recommended = std::any_of(tokens.begin(), tokens.end(), [&](const TokenAt& option) {
      return EqualsIgnoreCase(option.Token.Index, mark.Token.Index) &&
             std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
               return BiosScript::OptionNameMatches(option.Token.Name, candidate);
             });
    });
    if (!recommended) return false;
  }
  return marked;
}

template <class Lines>
std::optional<std::string> DefaultIndexOf(const Lines& lines, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end && i < lines.size(); ++i) {
    const auto t = BiosScript::TrimStart(lines[i]);
    if (!BiosScript::IsDefaultLine(t)) continue;
    const auto open = t.find('[');
    if (open == std::string_view::npos) continue;
    const auto close = t.find(']', open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    return std::string(t.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

// Candidates that name options by their names: "]" before each value.
std::vector<std::string> ByName(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& c : values) out.push_back("]" + c);
  return out;
}

// The candidates of a choice that is off: the block's default by its index, else the
// fallback's values by name.
template <class Lines>
std::vector<std::string> OffCandidates(const std::optional<std::string>& fallback, const Lines& lines, std::size_t begin,
                                       std::size_t end) {
  if (auto index = DefaultIndexOf(lines, begin, end)) return {"[" + *index + "]"};
  if (fallback) return ByName(BiosScript::CandidateValues(*fallback));
  return {};
}

template <class Lines>
std::vector<std::string> CandidatesOf(const WantedChoice& choice, const Lines& lines, std::size_t begin, std::size_t end) {
  return choice.On ? ByName(BiosScript::CandidateValues(choice.RecommendedValue))
                   : OffCandidates(choice.FallbackDefault, lines, begin, end);
}

}  // namespace

std::optional<std::string> BiosScript::BiosDefaultIndex(const ScriptLines& lines, std::size_t begin, std::size_t end) {
  return DefaultIndexOf(lines, begin, end);
}

bool BiosScript::WriteSelectedOption(ScriptLines& lines, const std::vector<std::size_t>& optionLines,
                                     const std::vector<std::string>& candidates, bool& moved) {
  moved = false;
  std::vector<TokenAt> tokens;
  for (std::size_t k = 0; k < optionLines.size(); ++k) AppendTokens(tokens, lines[optionLines[k]], k);
  const auto target = TargetOption(tokens, candidates);
  if (!target) return false;

  std::size_t marks = 0;
  for (const auto& at : tokens) marks += at.Token.Selected ? 1 : 0;
  moved = !(tokens[*target].Token.Selected && marks == 1);

  // Every mark comes off and one goes on, before the chosen option's bracket only.
  const TokenAt* at = tokens.data();
  const TokenAt* const end = at + tokens.size();
  for (std::size_t k = 0; k < optionLines.size(); ++k) {
    const TokenAt* from = at;
    while (at != end && at->Line == k) ++at;
    std::string& line = lines[optionLines[k]];
    line = Remarked(line, from, at, &tokens[*target]);
  }
  return true;
}

std::vector<ScriptBlock> BiosScript::Blocks(const ScriptLines& lines) {
  std::vector<ScriptBlock> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto t = TrimStart(lines[i]);
    if (!IsQuestionHeader(t)) continue;
    if (!blocks.empty()) blocks.back().End = i;
    blocks.push_back({QuestionName(Trim(t)), i, lines.size()});
  }
  return blocks;
}

std::vector<std::size_t> BiosScript::OptionLineIndexes(const ScriptLines& lines, const ScriptBlock& block) {
  std::vector<std::size_t> out;
  for (std::size_t i = block.Begin; i < block.End; ++i) {
    const auto t = TrimStart(lines[i]);
    if (!IsComment(t) && IsOptionLine(t)) out.push_back(i);
  }
  return out;
}

std::vector<std::string> BiosScript::BlockCandidates(const WantedChoice& choice, const ScriptLines& lines,
                                                     const ScriptBlock& block) {
  return CandidatesOf(choice, lines, block.Begin, block.End);
}

std::optional<std::string> BiosScript::ChosenOptionName(const ScriptLines& block, const WantedChoice& choice) {
  const auto candidates = CandidatesOf(choice, block, 0, block.size());
  const auto tokens = BlockTokens(block, 0, block.size());
  const auto target = TargetOption(tokens, candidates);
  if (!target) return std::nullopt;
  return tokens[*target].Token.Name;
}

BiosScript::BlockReading BiosScript::ReadBlock(const ScriptLines& block, const WantedChoice& choice) {
  BlockReading reading;
  const auto tokens = BlockTokens(block, 0, block.size());
  reading.HasOptions = !tokens.empty();
  if (!reading.HasOptions) return reading;
  const auto recommended = CandidateValues(choice.RecommendedValue);
  reading.On = HeldOn(tokens, recommended);
  for (std::size_t i = 1; i < block.size(); ++i) {
    const auto t = Trim(block[i]);
    if (IsComment(t) || !IsDefaultLine(t)) continue;
    reading.DefaultMatches = DefaultValueMatches(DefaultValueOf(t), recommended);
    break;
  }
  // As CandidatesOf, with the recommended values split once.
  const auto chosen = [&](const std::vector<std::string>& candidates) -> std::optional<std::string> {
    const auto target = TargetOption(tokens, candidates);
    if (!target) return std::nullopt;
    return tokens[*target].Token.Name;
  };
  reading.OnOption = chosen(ByName(recommended));
  reading.OffOption = chosen(OffCandidates(choice.FallbackDefault, block, 0, block.size()));
  return reading;
}

bool BiosScript::IsOn(const ScriptLines& block, std::string_view recommendedValue) {
  return HeldOn(BlockTokens(block, 0, block.size()), CandidateValues(recommendedValue));
}

std::vector<OptionToken> BiosScript::SelectedOptions(const ScriptLines& lines, const ScriptBlock& block) {
  std::vector<OptionToken> out;
  for (auto& at : BlockTokens(lines, block.Begin, block.End))
    if (at.Token.Selected) out.push_back(std::move(at.Token));
  return out;
}

namespace {

// Whether a block marks at least one option and every option it marks carries an index the
// import selected. Read as AppendTokens reads option lines, without making tokens: the check
// runs over every written block of a save.
bool HoldsWrittenIndex(std::string_view block, const std::vector<OptionToken>& written) {
  bool marked = false;
  const bool held = ForEachLine(block, [&](std::string_view line) {
    const auto t = BiosScript::TrimStart(line);
    if (BiosScript::IsComment(t) || !BiosScript::IsOptionLine(t)) return true;
    const auto code = CodeOf(line);
    for (auto open = code.find('['); open != std::string_view::npos;) {
      const auto next = code.find('[', open + 1);
      const auto span = code.substr(open, next == std::string_view::npos ? std::string_view::npos : next - open);
      const auto close = span.find(']');
      if (close != std::string_view::npos && open > 0 && code[open - 1] == '*') {
        marked = true;
        const auto index = span.substr(1, close - 1);
        if (std::none_of(written.begin(), written.end(), [&](const OptionToken& w) { return EqualsIgnoreCase(w.Index, index); }))
          return false;
      }
      open = next;
    }
    return true;
  });
  return held && marked;
}

// Whether two token lists select the same options, in the same order.
bool SameSelection(const std::vector<TokenAt>& a, const std::vector<TokenAt>& b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && !a[i].Token.Selected) ++i;
    while (j < b.size() && !b[j].Token.Selected) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i++].Token != b[j++].Token) return false;
  }
}

// A wanted choice with its candidate lists made once: a name may have many blocks.
struct PreparedChoice {
  const WantedChoice* Choice = nullptr;
  std::vector<std::string> Recommended;  // the recommended value's candidates, bare
  std::vector<std::string> ByName;       // CandidatesOf without a default index: "]" before each
};

class PreparedChoices {
public:
  const PreparedChoice& Of(const WantedChoice& choice) {
    auto [at, added] = prepared_.try_emplace(&choice);
    if (added) {
      at->second.Choice = &choice;
      at->second.Recommended = BiosScript::CandidateValues(choice.RecommendedValue);
      if (choice.On) {
        at->second.ByName = ByName(at->second.Recommended);
      } else if (choice.FallbackDefault) {
        at->second.ByName = ByName(BiosScript::CandidateValues(*choice.FallbackDefault));
      }
    }
    return at->second;
  }

private:
  std::unordered_map<const WantedChoice*, PreparedChoice> prepared_;
};

// The working lists of AddBlock, kept from one block to the next: a save writes a hundred.
struct BlockScratch {
  std::vector<TokenAt> Before, After;
  std::vector<std::pair<std::size_t, std::string>> Rewritten;
};

// A line cut as StripComment cuts it, in place.
void StripCommentInPlace(std::string& line) {
  const auto at = line.find("//");
  if (at != std::string::npos) line.resize(BiosScript::TrimEnd(std::string_view(line).substr(0, at)).size());
}

// Adds one block of a wanted question, lines [begin, end) of `lines` (strings or views),
// when its rewrite changes what it selects. Only its option lines are rewritten, and only
// for a block that goes in are its lines copied.
template <class Lines>
void AddBlock(ImportScript& script, const Lines& lines, std::size_t begin, std::size_t end, std::string_view name,
              const PreparedChoice& prepared, std::size_t occurrence, BlockScratch& scratch) {
  const WantedChoice& choice = *prepared.Choice;
  auto& before = scratch.Before;
  before.clear();
  AppendBlockTokens(before, lines, begin, end);
  if (choice.KeepHeld && HeldOn(before, prepared.Recommended) == choice.On) {
    script.Unchanged.emplace_back(name);
    return;
  }
  if (before.empty()) {
    script.Optionless.emplace_back(name);
    return;
  }
  // As CandidatesOf: off selects the block's default by its index where it names one.
  std::optional<std::string> index = choice.On ? std::nullopt : DefaultIndexOf(lines, begin, end);
  const std::vector<std::string> byIndex = index ? std::vector<std::string>{"[" + *index + "]"} : std::vector<std::string>{};
  const auto& candidates = index ? byIndex : prepared.ByName;
  const auto target = candidates.empty() ? std::nullopt : TargetOption(before, candidates);
  if (!target) {
    script.Unmatched.emplace_back(name);
    return;
  }

  // The option lines rewritten (one without tokens stays as it is, selecting nothing either
  // way), and what they select read back from the new text.
  auto& rewritten = scratch.Rewritten;
  auto& after = scratch.After;
  rewritten.clear();
  after.clear();
  for (const TokenAt* at = before.data(); at != before.data() + before.size();) {
    const TokenAt* from = at;
    while (at != before.data() + before.size() && at->Line == from->Line) ++at;
    auto line = Remarked(lines[from->Line], from, at, &before[*target]);
    AppendTokens(after, line, from->Line);
    rewritten.emplace_back(from->Line, std::move(line));
  }
  // Already selected: nothing to hand the tool, and nothing is missing either.
  if (SameSelection(before, after)) {
    script.Unchanged.emplace_back(name);
    return;
  }
  std::vector<OptionToken> selected;
  for (auto& at : after)
    if (at.Token.Selected) selected.push_back(std::move(at.Token));
  if (selected.size() != 1) return;  // never sent without exactly one selection

  ++script.Moved;
  auto next = rewritten.begin();
  for (std::size_t i = begin; i < end; ++i) {
    if (next != rewritten.end() && next->first == i) {
      // A rewritten line goes in as it is, its comment cut where it lies. Only option lines
      // are rewritten, and a mark comes off or goes on right before a bracket, so the line
      // still opens with a mark, a bracket or "Options": never a help line.
      std::string& line = (next++)->second;
      StripCommentInPlace(line);
      script.Lines.push_back(std::move(line));
      continue;
    }
    const std::string_view line = lines[i];
    if (!BiosScript::IsHelpLine(BiosScript::TrimStart(line))) script.Lines.push_back(BiosScript::StripComment(line));
  }
  script.Written.push_back({std::string(name), occurrence, std::move(selected)});
}

// Blocks of a wanted name so far, for the occurrence of the next one.
// Names are views into the export (its lines or its text), which outlive the count.
using OccurrenceCount = std::unordered_map<std::string_view, std::size_t, QuestionNameHash, QuestionNameEqual>;
std::size_t NextOccurrence(OccurrenceCount& seen, std::string_view name) { return seen[name]++; }

// One pass over the lines (strings or views); only the header and the blocks `wanted` names
// are copied.
template <class Lines>
ImportScript BuildImport(const Lines& exportLines, const WantedChoices& wanted) {
  struct At {
    std::string_view Name;
    std::size_t Begin, End;
  };
  std::vector<At> blocks;
  for (std::size_t i = 0; i < exportLines.size(); ++i) {
    const auto t = BiosScript::TrimStart(exportLines[i]);
    if (!BiosScript::IsQuestionHeader(t)) continue;
    if (!blocks.empty()) blocks.back().End = i;
    blocks.push_back({NameView(t), i, exportLines.size()});
  }
  ImportScript script;
  const std::size_t headerEnd = blocks.empty() ? exportLines.size() : blocks.front().Begin;
  script.Lines.reserve(headerEnd);
  for (std::size_t i = 0; i < headerEnd; ++i) script.Lines.emplace_back(exportLines[i]);

  OccurrenceCount seen;
  PreparedChoices prepared;
  BlockScratch scratch;
  for (const auto& block : blocks) {
    if (block.Name.empty()) continue;
    const auto choice = wanted.find(block.Name);
    if (choice == wanted.end()) continue;
    AddBlock(script, exportLines, block.Begin, block.End, block.Name, prepared.Of(choice->second),
             NextOccurrence(seen, block.Name), scratch);
  }
  return script;
}

}  // namespace

ImportScript BiosScript::BuildImportScript(const ScriptLines& exportLines, const WantedChoices& wanted) {
  return BuildImport(exportLines, wanted);
}

ImportScript BiosScript::BuildImportScript(const LineViews& exportLines, const WantedChoices& wanted) {
  return BuildImport(exportLines, wanted);
}

ImportScript BiosScript::BuildImportScript(std::string_view text, const WantedChoices& wanted) {
  ImportScript script;
  NameFilter filter;
  for (const auto& [name, choice] : wanted) filter.Add(name);
  const HeaderFilter headers(wanted, [](const auto& entry) -> std::string_view { return entry.first; });
  auto header = NextHeader(text, 0, true);
  // Room for the script header and the blocks a save commonly writes: a name may be asked
  // in a few places.
  script.Lines.reserve(16 + wanted.size() * 2 * kBlockLines);
  for (const auto line : ReadLineViews(text.substr(0, header.Begin))) script.Lines.emplace_back(line);
  OccurrenceCount seen;
  PreparedChoices prepared;
  BlockScratch scratch;
  LineViews lines;  // of the block at hand, its room kept for the next
  while (header.Begin < text.size()) {
    const auto next = NextHeader(text, header.Begin + 1, true);
    const auto name = headers.MayName(text, header) ? HeaderName(text, header, true) : std::string_view();
    if (const auto choice = name.empty() || !filter.MayHold(name) ? wanted.end() : wanted.find(name);
        choice != wanted.end()) {
      lines.clear();
      ForEachLine(text.substr(header.Begin, next.Begin - header.Begin), [&](std::string_view line) {
        lines.push_back(line);
        return true;
      });
      AddBlock(script, lines, 0, lines.size(), name, prepared.Of(choice->second), NextOccurrence(seen, name), scratch);
    }
    header = next;
  }
  return script;
}

namespace {

// A question block of a text: its header's name (empty for none) and its text up to the next
// header, lines cut as ReadLines cuts them.
struct TextBlock {
  std::string_view Name;
  std::string_view Text;
};

std::vector<TextBlock> TextBlocks(std::string_view text) {
  std::vector<TextBlock> blocks;
  blocks.reserve(text.size() / 256 + 1);  // blocks of a real export run to a few hundred bytes
  auto header = NextHeader(text, 0, true);
  while (header.Begin < text.size()) {
    const auto next = NextHeader(text, header.Begin + 1, true);
    blocks.push_back({HeaderName(text, header, true), text.substr(header.Begin, next.Begin - header.Begin)});
    header = next;
  }
  return blocks;
}

// For each block of `before`, its block in `after`: the one at the same place when both
// name the same questions in the same order (as two exports of one firmware do), else the
// one of the same name and order among that name.
std::vector<const TextBlock*> Partners(const std::vector<TextBlock>& before, const std::vector<TextBlock>& after,
                                       std::vector<bool>& matched) {
  std::vector<const TextBlock*> partner(before.size(), nullptr);
  matched.assign(after.size(), false);
  bool aligned = before.size() == after.size();
  for (std::size_t i = 0; aligned && i < before.size(); ++i) aligned = EqualsIgnoreCase(before[i].Name, after[i].Name);
  if (aligned) {
    for (std::size_t i = 0; i < before.size(); ++i) partner[i] = &after[i];
    matched.assign(after.size(), true);
    return partner;
  }
  const auto keys = [](const std::vector<TextBlock>& blocks) {
    std::vector<std::string> out(blocks.size());
    OccurrenceCount seen;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (!blocks[i].Name.empty()) out[i] = BlockKey(blocks[i].Name, NextOccurrence(seen, blocks[i].Name));
    return out;
  };
  const auto beforeKeys = keys(before), afterKeys = keys(after);
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::size_t j = 0; j < after.size(); ++j)
    if (!after[j].Name.empty()) at.emplace(afterKeys[j], j);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].Name.empty()) continue;
    if (const auto found = at.find(beforeKeys[i]); found != at.end()) {
      partner[i] = &after[found->second];
      matched[found->second] = true;
    }
  }
  return partner;
}

std::string Joined(const ScriptLines& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

ImportCheck BiosScript::CheckImport(std::string_view before, const ImportScript& import, std::string_view after) {
  ImportCheck check;
  const auto beforeBlocks = TextBlocks(before), afterBlocks = TextBlocks(after);
  std::vector<bool> matched;
  const auto partner = Partners(beforeBlocks, afterBlocks, matched);

  // The written blocks by name and order among that name; only their names are counted.
  // Each name's entry also counts its blocks met so far.
  struct Written {
    std::vector<const WrittenQuestion*> ByOccurrence;
    std::size_t Seen = 0;
  };
  NameFilter filter;
  std::unordered_map<std::string_view, Written, QuestionNameHash, QuestionNameEqual> written;
  written.reserve(import.Written.size());
  for (const auto& w : import.Written) {
    filter.Add(w.Name);
    auto& list = written[w.Name].ByOccurrence;
    if (list.size() <= w.Occurrence) list.resize(w.Occurrence + 1, nullptr);
    list[w.Occurrence] = &w;
  }
  const auto writtenAs = [&](std::string_view name) -> const WrittenQuestion* {
    if (!filter.MayHold(name)) return nullptr;
    const auto found = written.find(name);
    if (found == written.end()) return nullptr;
    const std::size_t occurrence = found->second.Seen++;
    return occurrence < found->second.ByOccurrence.size() ? found->second.ByOccurrence[occurrence] : nullptr;
  };

  for (std::size_t i = 0; i < beforeBlocks.size(); ++i) {
    const auto& block = beforeBlocks[i];
    if (block.Name.empty()) continue;
    const TextBlock* now = partner[i];
    if (const auto* w = writtenAs(block.Name)) {
      if (!now || !HoldsWrittenIndex(now->Text, w->Selected)) AddOnce(check.NotApplied, std::string(block.Name));
    } else if (!now || (now->Text != block.Text &&
                        NormalizedBlock(ReadLineViews(block.Text)) != NormalizedBlock(ReadLineViews(now->Text)))) {
      AddOnce(check.Unexpected, std::string(block.Name));
    }
  }
  for (std::size_t j = 0; j < afterBlocks.size(); ++j)
    if (!matched[j] && !afterBlocks[j].Name.empty()) AddOnce(check.Unexpected, std::string(afterBlocks[j].Name));
  return check;
}

ImportCheck BiosScript::CheckImport(const ScriptLines& before, const ImportScript& import, const ScriptLines& after) {
  return CheckImport(std::string_view(Joined(before)), import, std::string_view(Joined(after)));
}

}  // namespace vexil::features
