// The bytes of an export as UTF-8 text: the byte-order marks, UTF-16 and UTF-32, the check
// of UTF-8 that most exports pass at once, and Windows-1252 for the boards that write their
// help texts in the system code page, widened in the bytes' own string where it has room.

#include "features/bios/bios_script.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf8_text.h"

namespace vexil::features {

namespace {

using util::AppendUtf8;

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
std::array<char, 4> Cp1252Utf8(unsigned char c, std::size_t& length) noexcept {
  std::array<char, 4> bytes{};
  length = util::EncodeUtf8(c < 0xA0 ? kCp1252High[c - 0x80] : c, bytes.data());
  return bytes;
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

// Whether the bytes open with a byte-order mark that DecodeText reads (UTF-32 LE opens as
// UTF-16 LE does).
bool HasByteOrderMark(std::string_view bytes) noexcept {
  using namespace std::string_view_literals;
  for (const auto mark : {"\xEF\xBB\xBF"sv, "\xFF\xFE"sv, "\xFE\xFF"sv, "\x00\x00\xFE\xFF"sv})
    if (bytes.starts_with(mark)) return true;
  return false;
}

}  // namespace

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

}  // namespace vexil::features
