#include "json/json_reader.h"

#include <string>

namespace vexil::json {
namespace {

// The library's tree builder with a depth limit in front of it. Its parser is iterative,
// so a deep text cannot exhaust the stack; the limit keeps the tree within the wire's bounds.
class DepthLimitedBuilder {
public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  explicit DepthLimitedBuilder(JsonValue& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    position_ = position;
    return false;
  }

  [[nodiscard]] bool tooDeep() const noexcept { return tooDeep_; }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<JsonValue> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
  std::size_t position_ = 0;
};

}  // namespace

JsonValue ParseJson(std::string_view text) {
  JsonValue root;
  DepthLimitedBuilder builder(root);
  bool ok = false;
  try {
    ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, JsonValue::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(std::string("The text is not valid JSON: ") + e.what());
  }
  if (builder.tooDeep()) {
    throw JsonError("The JSON text is nested deeper than the maximum of " + std::to_string(kMaxDepth) + " levels.");
  }
  if (!ok) throw JsonError("The text is not valid JSON: " + builder.error());
  return root;
}

}  // namespace vexil::json
