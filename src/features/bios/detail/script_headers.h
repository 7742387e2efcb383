#pragma once
// Finding question headers in the text of an export without cutting it into lines, and the
// quick filters that turn away the thousands of names a catalog or a save does not ask for.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "features/bios/detail/script_text.h"

namespace vexil::features::script {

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
inline HeaderAt NextHeader(std::string_view text, std::size_t from, bool crEndsLines) noexcept {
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
inline std::string_view HeaderName(std::string_view text, const HeaderAt& header, bool crEndsLines) noexcept {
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

}  // namespace vexil::features::script
