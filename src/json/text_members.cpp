#include "json/text_members.h"

#include <algorithm>

#include "json/naming.h"

namespace vexil::json {
namespace {

// The handler of ReadTextMembers. The tree ParseJson builds keeps one member for each exact
// name, where its last occurrence is; the record reader then reads every member that matches
// a name in that order. So each spelling of a name is tracked apart with its last place.
class TextMembersReader {
public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  explicit TextMembersReader(std::span<const std::string> names) : names_(names), spellings_(names.size()) {}

  bool null() { return Value(State::Null, nullptr); }
  bool boolean(bool) { return Value(State::Other, nullptr); }
  bool number_integer(number_integer_t) { return Value(State::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) { return Value(State::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) { return Value(State::Other, nullptr); }
  bool string(string_t& v) { return Value(State::Text, &v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(true); }
  bool key(string_t& k) {
    if (depth_ != 1) return true;
    pending_ = nullptr;
    ++place_;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (!EqualsIgnoreCase(k, names_[i])) continue;
      auto& list = spellings_[i];
      auto it = std::find_if(list.begin(), list.end(), [&](const Spelling& s) { return s.Key == k; });
      if (it == list.end()) it = list.insert(list.end(), Spelling{std::move(k)});
      it->Place = place_;
      pending_ = &*it;
      break;
    }
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    overflow_ = ex.id == 406;  // a number beyond the range of a double
    return false;
  }

  [[nodiscard]] bool overflow() const noexcept { return overflow_; }
  [[nodiscard]] bool tooDeep() const noexcept { return tooDeep_; }
  [[nodiscard]] bool rootNull() const noexcept { return rootNull_; }
  [[nodiscard]] bool rootObject() const noexcept { return rootObject_; }

  // False when a named member is of another kind than text or null.
  bool Take(std::vector<TextMember>& members) {
    members.assign(names_.size(), TextMember{});
    for (std::size_t i = 0; i < names_.size(); ++i) {
      Spelling* last = nullptr;
      for (auto& s : spellings_[i]) {
        if (s.Kind == State::Other) return false;
        if (!last || s.Place > last->Place) last = &s;
      }
      if (!last) continue;
      members[i].Present = true;
      if (last->Kind == State::Text) members[i].Value = std::move(last->Text);
    }
    return true;
  }

private:
  enum class State { Null, Text, Other };
  struct Spelling {
    std::string Key;
    std::size_t Place = 0;
    State Kind = State::Null;
    std::string Text;
  };

  bool Value(State kind, string_t* text) {
    if (depth_ == 0) {
      rootNull_ = kind == State::Null;
    } else if (depth_ == 1 && pending_) {
      pending_->Kind = kind;
      if (text) pending_->Text = std::move(*text);
      pending_ = nullptr;
    }
    return true;
  }
  bool Open(bool object) {
    if (depth_ >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    if (depth_ == 0) rootObject_ = object;
    if (depth_ == 1 && pending_) {
      pending_->Kind = State::Other;
      pending_ = nullptr;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  std::span<const std::string> names_;
  std::vector<std::vector<Spelling>> spellings_;
  Spelling* pending_ = nullptr;  // the named member whose value comes next
  std::size_t place_ = 0;
  int depth_ = 0;
  bool overflow_ = false;
  bool tooDeep_ = false;
  bool rootNull_ = false;
  bool rootObject_ = false;
};

// A text with no escapes and nothing outside printable ASCII, from the quote at `i`; `i` ends
// past its closing quote.
bool PlainString(std::string_view text, std::size_t& i, std::string_view& out) {
  if (i >= text.size() || text[i] != '"') return false;
  const std::size_t start = ++i;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out = text.substr(start, i - start);
      ++i;
      return true;
    }
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return false;
}

// The shape the server sends, read without the general parser: an object of texts only, with
// no white space, escapes, or characters outside printable ASCII. Every member is a text, so
// the last one that matches a name wins. False for anything else, which goes the general way.
bool ReadPlainTexts(std::string_view text, std::span<const std::string> names, std::vector<TextMember>& members) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  members.assign(names.size(), TextMember{});
  const std::size_t end = text.size() - 1;
  std::size_t i = 1;
  if (i == end) return true;
  for (;;) {
    std::string_view key, value;
    if (!PlainString(text, i, key) || i >= end || text[i] != ':' || !PlainString(text, ++i, value)) return false;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!EqualsIgnoreCase(key, names[k])) continue;
      members[k].Present = true;
      members[k].Value.emplace(value);
      break;
    }
    if (i == end) return true;
    if (i > end || text[i] != ',') return false;
    ++i;
  }
}

}  // namespace

TextMembersOutcome ReadTextMembers(std::string_view text, std::span<const std::string> names,
                                   std::vector<TextMember>& members) {
  if (ReadPlainTexts(text, names, members)) return TextMembersOutcome::Read;
  TextMembersReader reader(names);
  bool ok = false;
  try {
    ok = JsonValue::sax_parse(text.begin(), text.end(), &reader, JsonValue::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception&) {
    return TextMembersOutcome::Invalid;
  }
  if (!ok) return reader.overflow() && !reader.tooDeep() ? TextMembersOutcome::Fallback : TextMembersOutcome::Invalid;
  if (reader.rootNull()) return TextMembersOutcome::Null;
  if (!reader.rootObject() || !reader.Take(members)) return TextMembersOutcome::Invalid;
  return TextMembersOutcome::Read;
}

}  // namespace vexil::json
