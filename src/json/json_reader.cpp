#include "json/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_writer.h"

namespace vexil::json {
namespace {

// Whether a decimal of 16 or 17 significant digits and `fractionDigits` fraction digits, which
// reads as `v` and ends in the two digits `lastTwo`, is the writer's shortest form of v: the
// decimal nearest to v in its last place, with no decimal of fewer digits reading as v (by the
// convexity of the values that read as v, neither multiple of ten beside it does).
//
// Told exactly in integers, without reading the decimal's digits: in units of its last place
// scaled by 2^(s+2), with v = m*2^e and s = -fractionDigits - e, v is 4*m*5^fractionDigits and
// half its spacing 2*5^fractionDigits (half that below a power of two). At 17 digits that
// spacing is under 23 units, so a decimal that reads as v lies within 12 units of it, and its
// last two digits tell whether it is the nearest. False where the figures would not fit in 128
// bits, and at a tie, which says nothing.
bool ShortestAndNearest(unsigned lastTwo, std::size_t fractionDigits, double v) noexcept {
  using Wide = unsigned __int128;
  constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
  const auto bits = std::bit_cast<std::uint64_t>(v) & ~(std::uint64_t{1} << 63);
  const auto biased = static_cast<int>(bits >> 52);
  // 5^27 is the greatest power of five below 2^63; a subnormal value is far beyond it.
  if (biased == 0 || biased == 0x7FF || fractionDigits > 27) return false;
  const std::uint64_t m = (bits & (kHidden - 1)) | kHidden;
  const int s = -static_cast<int>(fractionDigits) - (biased - 1075);
  if (s < 0 || s > 60) return false;
  static constexpr auto kFives = [] {
    std::array<std::uint64_t, 28> fives{1};
    for (std::size_t i = 1; i < fives.size(); ++i) fives[i] = fives[i - 1] * 5;
    return fives;
  }();
  const Wide five = kFives[fractionDigits];
  const Wide value = Wide{m} * five * 4;
  const int shift = s + 2;
  const Wide half = Wide{1} << (shift - 1);
  if ((value & ((half << 1) - 1)) == half) return false;
  const auto nearest = static_cast<std::uint64_t>((value + half) >> shift);
  if (nearest % 100 != lastTwo) return false;
  // What reads as v. Its ends, (2m - 1)*2^(e-1) and (2m + 1)*2^(e-1), are never a whole number
  // of units (s is not negative), so which side of them the reader rounds a tie to is no matter.
  const Wide below = value - five * (m == kHidden && biased > 1 ? 1 : 2);
  const Wide above = value + five * 2;
  const auto readsAsV = [&](std::uint64_t d) {
    const Wide at = Wide{d} << shift;
    return below < at && at < above;
  };
  const std::uint64_t tens = nearest - nearest % 10;
  return !readsAsV(tens) && !readsAsV(tens + 10);
}

// Whether the writer surely gives back `text`, a decimal that reads as `v`, as it is written,
// told without formatting v (which costs as much again as reading it): a plain decimal such as
// "-12.5" or "0.0625", without exponent, leading zeros or trailing fraction zeros, no longer
// than its exponent form, and of at most 17 significant digits, the shortest that read as v
// and the nearest to it of as many. Up to 15 digits that needs no more: a double tells 15
// digits apart, so no other text of as many digits or fewer reads as the same value. False
// says nothing: the number is then formatted to compare.
bool WrittenBackAsIs(std::string_view text, double v) noexcept {
  // The reader has checked the grammar, so past a point stand digits and perhaps an exponent,
  // whose "e" or "E" alone of them has the bit 0x40.
  const std::size_t whole = text.starts_with('-') ? 1 : 0;
  const std::size_t point = text.find('.', whole);
  if (point == std::string_view::npos) return false;
  unsigned bits = 0;
  for (std::size_t i = point + 1; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
  if ((bits & 0x40) != 0) return false;
  const std::size_t wholeDigits = point - whole;
  const std::size_t fraction = point + 1;
  const std::size_t fractionDigits = text.size() - fraction;
  if (wholeDigits == 0 || (wholeDigits > 1 && text[whole] == '0')) return false;
  if (fractionDigits == 0 || text.back() == '0') return false;
  std::size_t significant = wholeDigits + fractionDigits, exponentDigits = 2;
  if (text[whole] == '0') {
    std::size_t zeros = 0;  // the last digit is not 0, so this stops inside the fraction
    while (text[fraction + zeros] == '0') ++zeros;
    significant = fractionDigits - zeros;
    if (zeros + 1 >= 100) exponentDigits = 3;
  } else if (wholeDigits - 1 >= 100) {
    exponentDigits = 3;
  }
  if (significant > 17) return false;
  // As "1.2345E+02": the digits, a point when more than one, "E", a sign and the exponent.
  const std::size_t exponentForm = significant + (significant > 1 ? 1 : 0) + 2 + exponentDigits;
  if (wholeDigits + 1 + fractionDigits > exponentForm) return false;
  if (significant <= 15) return true;
  const char tensDigit = text[text.size() - (fractionDigits == 1 ? 3 : 2)];
  return ShortestAndNearest(static_cast<unsigned>(tensDigit - '0') * 10 + static_cast<unsigned>(text.back() - '0'),
                            fractionDigits, v);
}

// The library's parser drives this tree builder. Its parser is iterative, so a deep text
// cannot exhaust the stack; the depth limit keeps the tree within the wire's bounds.
//
// Beyond the library's own builder: a repeated member name drops the earlier occurrence, so
// the last one wins in document order, also against members that differ only in case (which
// the record reader matches alike); a number that the writer would not give back as it
// arrived is kept as its text (MakeRawNumber).
class TreeBuilder {
public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  // `beyondRange`: the texts of numbers beyond the range of a double, by their place among
  // the text's numbers; the parser sees a 0 in their place.
  TreeBuilder(JsonValue& root, const std::map<std::size_t, std::string>& beyondRange)
      : root_(root), beyondRange_(beyondRange) {}

  bool null() { return Add(JsonValue(nullptr)) != nullptr; }
  bool boolean(bool v) { return Add(JsonValue(v)) != nullptr; }
  // Only a text with a minus sign arrives here, so a 0 was written "-0".
  bool number_integer(number_integer_t v) { return Number(v == 0 ? MakeRawNumber("-0") : JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) { return Number(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t& text) {
    if (WrittenBackAsIs(text, v)) return Number(JsonValue(v));
    std::array<char, 32> buf;
    return Number(FormatDouble(v, buf) == text ? JsonValue(v) : MakeRawNumber(text));
  }
  bool string(string_t& v) { return Add(JsonValue(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t) { return Open(JsonValue::object()); }
  bool key(string_t& k) {
    Frame& frame = frames_.back();
    Members& members = MembersOf(*frame.Node);
    const std::size_t at = members.size();
    if (!frame.Index && at >= kIndexFrom) {
      frame.Index = std::make_unique<NameIndex>();
      for (std::size_t i = 0; i < at; ++i) (void)frame.Index->Place(members, members[i].first, i);
    }
    const std::size_t earlier = frame.Index ? frame.Index->Place(members, k, at) : FindLatest(members, k);
    if (earlier != kNone) frame.Dropped.push_back(earlier);
    // Appended past the library's own insert, which searches the members for the name.
    members.emplace_back(std::move(k), JsonValue());
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    Frame& frame = frames_.back();
    if (!frame.Dropped.empty()) DropEarlier(MembersOf(*frame.Node), frame.Dropped);
    return Close();
  }
  bool start_array(std::size_t) { return Open(JsonValue::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    overflow_ = ex.id == 406;  // a number beyond the range of a double
    return false;
  }

  [[nodiscard]] bool tooDeep() const noexcept { return tooDeep_; }
  [[nodiscard]] bool overflow() const noexcept { return overflow_; }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
  // The members of an object in document order. Appending to them directly keeps reading
  // linear in members: each name is looked up once in an index that holds positions only.
  using Members = JsonValue::object_t::Container;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Small objects, the common case, are searched from the end without an index.
  static constexpr std::size_t kIndexFrom = 16;

  static Members& MembersOf(JsonValue& object) { return object.get_ref<JsonValue::object_t&>(); }

  // The position of the latest member of each name, by open addressing over positions only.
  class NameIndex {
  public:
    // Notes `at` as the latest position of `name` and returns the one before, or kNone.
    std::size_t Place(const Members& members, std::string_view name, std::size_t at) {
      if (2 * (used_ + 1) > slots_.size()) Grow();
      const std::size_t hash = std::hash<std::string_view>{}(name);
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.At == kNone) {
          slot = {hash, at};
          ++used_;
          return kNone;
        }
        if (slot.Hash == hash && members[slot.At].first == name) return std::exchange(slot.At, at);
      }
    }

  private:
    struct Slot {
      std::size_t Hash = 0;
      std::size_t At = kNone;
    };
    void Grow() {
      std::vector<Slot> old(std::max<std::size_t>(4 * kIndexFrom, 2 * slots_.size()));
      old.swap(slots_);
      const std::size_t mask = slots_.size() - 1;
      for (const Slot& s : old) {
        if (s.At == kNone) continue;
        std::size_t i = s.Hash & mask;
        while (slots_[i].At != kNone) i = (i + 1) & mask;
        slots_[i] = s;
      }
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };

  static std::size_t FindLatest(const Members& members, std::string_view name) {
    for (std::size_t i = members.size(); i-- > 0;) {
      if (members[i].first == name) return i;
    }
    return kNone;
  }

  // An open container; for an object, the positions of earlier occurrences of repeated names,
  // removed once it closes, and its name index once it outgrows a plain search.
  struct Frame {
    JsonValue* Node = nullptr;
    std::vector<std::size_t> Dropped;
    std::unique_ptr<NameIndex> Index;
  };

  // Keeps only the last occurrence of each repeated name, where it stands in the document.
  static void DropEarlier(Members& members, std::vector<std::size_t>& dropped) {
    std::sort(dropped.begin(), dropped.end());
    Members kept;
    kept.reserve(members.size() - dropped.size());
    auto next = dropped.begin();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (next != dropped.end() && *next == i) {
        ++next;
        continue;
      }
      kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
  }

  JsonValue* Add(JsonValue&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue& parent = *frames_.back().Node;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool Number(JsonValue&& v) {
    const auto it = beyondRange_.find(numbers_++);
    return Add(it == beyondRange_.end() ? std::move(v) : MakeRawNumber(it->second)) != nullptr;
  }
  bool Open(JsonValue&& container) {
    if (static_cast<int>(frames_.size()) >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    // Pointers to open containers stay valid: a parent only grows once its open child closed.
    frames_.push_back(Frame{Add(std::move(container))});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }

  JsonValue& root_;
  const std::map<std::size_t, std::string>& beyondRange_;
  std::vector<Frame> frames_;
  JsonValue* member_ = nullptr;
  std::size_t numbers_ = 0;
  bool tooDeep_ = false;
  bool overflow_ = false;
  std::string error_;
};

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The slow path for a text holding a number beyond the range of a double, which the library
// refuses: each such number is replaced by a 0 padded with spaces, and its text is noted by
// its place among the text's numbers. Numbers are found outside strings only.
std::string ReplaceBeyondRange(std::string_view text, std::map<std::size_t, std::string>& beyondRange) {
  std::string out(text);
  std::size_t index = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && IsNumberChar(text[end])) ++end;
      const std::string token(text.substr(i, end - i));
      char* stop = nullptr;
      const double v = std::strtod(token.c_str(), &stop);
      if (stop == token.c_str() + token.size() && !std::isfinite(v)) {
        beyondRange.emplace(index, token);
        out[i] = '0';
        for (std::size_t k = i + 1; k < end; ++k) out[k] = ' ';
      }
      ++index;
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

struct Outcome {
  bool Ok = false;
  bool TooDeep = false;
  bool Overflow = false;
  std::string Error;
};

Outcome Parse(std::string_view text, JsonValue& root, const std::map<std::size_t, std::string>& beyondRange) {
  TreeBuilder builder(root, beyondRange);
  Outcome out;
  try {
    out.Ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, JsonValue::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(std::string("The text is not valid JSON: ") + e.what());
  }
  out.TooDeep = builder.tooDeep();
  out.Overflow = builder.overflow();
  out.Error = builder.error();
  return out;
}

}  // namespace

JsonValue ParseJson(std::string_view text) {
  // The library ends its input at a NUL and skips a leading byte-order mark; neither may
  // stand in JSON text, so "{...}\0junk" must not read as its first value.
  if (text.find('\0') != std::string_view::npos) throw JsonError("The text is not valid JSON: it holds a NUL byte.");
  if (text.starts_with("\xEF\xBB\xBF")) throw JsonError("The text is not valid JSON: it starts with a byte-order mark.");
  JsonValue root;
  std::map<std::size_t, std::string> beyondRange;
  Outcome outcome = Parse(text, root, beyondRange);
  if (!outcome.Ok && outcome.Overflow) {
    const std::string replaced = ReplaceBeyondRange(text, beyondRange);
    root = JsonValue();
    outcome = Parse(replaced, root, beyondRange);
  }
  if (outcome.TooDeep) {
    throw JsonError("The JSON text is nested deeper than the maximum of " + std::to_string(kMaxDepth) + " levels.");
  }
  if (!outcome.Ok) throw JsonError("The text is not valid JSON: " + outcome.Error);
  return root;
}

}  // namespace vexil::json
