#pragma once
// Text as Unicode characters, for the rules that count, cut or classify characters (a byte
// count would cut a character in two).

#include <string>
#include <string_view>

namespace vexil::backend::text_chars {

// The characters of a UTF-8 text. Bytes that are not part of a well-formed sequence
// (stray continuation bytes, overlong forms, surrogates, values past U+10FFFF) are dropped.
[[nodiscard]] std::u32string Decode(std::string_view utf8);
[[nodiscard]] std::string Encode(std::u32string_view chars);

// The full Unicode white space set: tab to carriage return, blank, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool IsWhiteSpace(char32_t c) noexcept;

}  // namespace vexil::backend::text_chars
