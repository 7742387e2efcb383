/*
 * Turns values and whole JSON trees into compact text appended to one buffer. Value walks a tree
 * depth first and hands each leaf to the matching typed method; numbers and punctuation go out
 * through Raw, strings through AppendEscaped. Both paths ask Room for space before appending,
 * because a writer for secrets has to change buffers in Grow, where the old one is wiped. Value
 * places the commas and colons of a tree; a caller of the typed methods places its own.
 */
#include "json/json_writer.h"

#include "util/secure_buffer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace vexil::json {
namespace {

// 0: written as is; 1: needs an escape.
constexpr std::array<std::uint8_t, 256> MakeEscapeTable() {
  std::array<std::uint8_t, 256> t{};
  // Bytes from 0x80 up are marked too, so that they leave the plain run in AppendEscaped and reach
  // the UTF-8 decoder.
  for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c >= 0x7F) ? 1 : 0;
  for (char c : {'"', '\\', '<', '>', '&', '\'', '+', '`'}) t[static_cast<unsigned char>(c)] = 1;
  return t;
}
constexpr auto kEscape = MakeEscapeTable();

void AppendUnicodeEscape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not a
// well-formed sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only values
  // past U+10FFFF, so they match no range here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bytes E0 80 80 decode to 0, below the minimum of 0x800 for three bytes, and ED A0 80
  // decodes to the surrogate 0xD800; both are refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && !kEscape[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\\': out.append("\\\\"); break;
        default: AppendUnicodeEscape(out, c); break;
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      AppendUnicodeEscape(out, 0xFFFD);
      // Only one byte is skipped, and decoding resumes at the next. A text ending in the cut
      // sequence E2 82 therefore gives two U+FFFD escapes.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendUnicodeEscape(out, 0xD800 + (cp >> 10));
      AppendUnicodeEscape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendUnicodeEscape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

void JsonWriter::String(std::string_view text) {
  // AppendEscaped writes straight to out_, so the worst case is reserved first: 62 bytes for a
  // text of 10. Otherwise the string could reallocate midway and free a buffer that was not wiped.
  Room(MaxStringSize(text.size()));
  AppendEscaped(out_, text);
}

void JsonWriter::Grow(std::size_t n) {
  std::string bigger;
  bigger.reserve(std::max(out_.capacity() * 2, out_.size() + n));
  bigger.append(out_);
  // The wipe works on out_, so it must come after the copy and before the swap. The old buffer is
  // then freed with bigger on return.
  WipeText();
  out_.swap(bigger);
}

void JsonWriter::WipeText() noexcept { SecureWipe(out_.data(), out_.size()); }

std::string EncodeString(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

void JsonWriter::Int(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::UInt(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// The view points into buf, except for negative zero, where it is a literal; buf must outlive it.
// 1e100 comes out as "1E+100".
std::string_view FormatDouble(double v, std::array<char, 32>& buf) noexcept {
  // "-0" would read back as an integer: the fraction keeps the sign.
  if (v == 0 && std::signbit(v)) return "-0.0";
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  for (char* p = buf.data(); p != r.ptr; ++p) {
    if (*p == 'e') *p = 'E';
  }
  return {buf.data(), static_cast<std::size_t>(r.ptr - buf.data())};
}

void JsonWriter::Double(double v) {
  // Checked before anything is appended, so a failure adds nothing to the text.
  if (!std::isfinite(v)) throw JsonError("A non-finite number cannot be written as JSON.");
  std::array<char, 32> buf;
  Raw(FormatDouble(v, buf));
}

void JsonWriter::Value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded: Null(); break;
    case JsonValue::value_t::boolean: Bool(v.get<bool>()); break;
    case JsonValue::value_t::number_integer: Int(v.get<std::int64_t>()); break;
    case JsonValue::value_t::number_unsigned: UInt(v.get<std::uint64_t>()); break;
    case JsonValue::value_t::number_float: Double(v.get<double>()); break;
    case JsonValue::value_t::string: String(v.get_ref<const std::string&>()); break;
    case JsonValue::value_t::binary:
      if (!IsRawNumber(v)) throw JsonError("Binary values cannot be written as JSON.");
      Raw(RawNumberText(v));
      break;
    case JsonValue::value_t::array: {
      Raw('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) Raw(',');
        first = false;
        // Recurses once for each level of nesting; a tree from ParseJson has at most kMaxDepth
        // levels.
        Value(e);
      }
      Raw(']');
      break;
    }
    case JsonValue::value_t::object: {
      Raw('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) Raw(',');
        first = false;
        String(it.key());
        Raw(':');
        Value(it.value());
      }
      Raw('}');
      break;
    }
  }
}

}  // namespace vexil::json
