#include "json/json_reader.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json/json_writer.h"

namespace vexil::json {
namespace {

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
    std::array<char, 32> buf;
    return Number(FormatDouble(v, buf) == text ? JsonValue(v) : MakeRawNumber(text));
  }
  bool string(string_t& v) { return Add(JsonValue(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t) { return Open(JsonValue::object()); }
  bool key(string_t& k) {
    JsonValue& object = *stack_.back();
    object.erase(k);
    member_ = &object[k];
    return true;
  }
  bool end_object() { return Close(); }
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
  JsonValue* Add(JsonValue&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue& parent = *stack_.back();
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
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    // Pointers to open containers stay valid: a parent only grows once its open child closed.
    stack_.push_back(Add(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  JsonValue& root_;
  const std::map<std::size_t, std::string>& beyondRange_;
  std::vector<JsonValue*> stack_;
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
