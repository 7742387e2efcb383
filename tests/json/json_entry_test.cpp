/*
 * Pins down the exact JSON text that records turn into and the inputs that reading accepts or
 * refuses. Sample records are registered through macros, then go through the context, which throws
 * JsonError on bad input, or through JsonHelper, whose reads give nullopt instead. Writing has two
 * routes, straight to text and by way of a JsonValue tree, and several tests hold one against the
 * other. Reading is checked for strict kinds, names in any letter case, the last duplicate winning
 * and numbers kept as they were spelled. Large generated inputs cover decimals, wide objects and
 * wide maps, and the one-pass reader of text records is compared with the general one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "bridge/transport_records.h"
#include "json/text_members.h"
#include "json/vexil_json_context.h"

namespace sample {

// Count starts at 7 rather than 0, so a test can tell a member that kept its default from one that
// was zeroed.
struct Inner {
  std::int32_t Count = 7;
  std::optional<std::string> Label;
  bool operator==(const Inner&) const = default;
  std::string ToString() const;
};

// Brings together the kinds of member the context must handle. Plain members are always written,
// while an empty optional is left out, so the type of a member decides whether its key can be
// missing from the output.
struct Everything {
  bool Flag = false;
  std::int32_t Small = 0;
  std::int64_t Large = 0;
  double Ratio = 0;
  std::string Name;
  std::optional<std::string> Note;
  std::optional<bool> Maybe;
  std::optional<std::int32_t> MaybeCount;
  vexil::json::DateTime When;
  std::optional<vexil::json::DateTimeOffset> Local;
  std::optional<vexil::json::Guid> Id;
  std::vector<std::optional<std::string>> Tags;
  vexil::json::MapOf<bool> Switches;
  Inner Child;
  std::optional<Inner> MaybeChild;
  // The optional keeps two states apart: no member at all, and a member whose value is JSON null.
  std::optional<vexil::json::JsonValue> Raw;
  bool operator==(const Everything&) const = default;
  std::string ToString() const;
};

// The virtual destructor makes the type polymorphic, which the dynamic_cast checks on list
// elements rely on.
struct Shape {
  virtual ~Shape() = default;
};
struct Circle : Shape {
  double Radius = 1;
  std::string ToString() const;
};
struct Square : Shape {
  double Side = 0;
  std::optional<std::string> Color;
  std::string ToString() const;
};
// Elements are pointers because the kinds differ in type and because a JSON null in the list has
// to be kept, as an empty pointer.
struct Drawing {
  std::vector<std::shared_ptr<const Shape>> Shapes;
  std::string ToString() const;
};

// Text and List can be unset, which is not the same as empty: unset members are left out of the
// output, empty ones are written. Plain is an ordinary string and so is written even when empty.
struct Catalogued {
  vexil::json::Text Id;
  vexil::json::Text Name;
  vexil::json::List<vexil::json::Text> Tags;
  std::string Plain;
  bool operator==(const Catalogued&) const = default;
  std::string ToString() const;
};

// Deliberately has no VEXIL_JSON_RECORD line below; the failure tests need a type the context does
// not know.
struct NotRegistered {
  int x = 0;
};

// Optional texts only; one with a declared default, which a missing member keeps.
struct Texts {
  std::optional<std::string> Nonce;
  // A missing member leaves this default in place, but an explicit null clears it to nullopt. A
  // default of nullopt could not show that difference.
  std::optional<std::string> Data = std::string("unset");
  bool operator==(const Texts&) const = default;
  std::string ToString() const;
};

}  // namespace sample

// Fields are written in the order listed here, under their camel-case names, so MaybeCount becomes
// maybeCount. Changing the order or leaving out a field changes the expected texts further down.
VEXIL_JSON_RECORD(sample::Inner, VEXIL_FIELD(Count), VEXIL_FIELD(Label))
VEXIL_JSON_RECORD(sample::Everything, VEXIL_FIELD(Flag), VEXIL_FIELD(Small), VEXIL_FIELD(Large), VEXIL_FIELD(Ratio),
                  VEXIL_FIELD(Name), VEXIL_FIELD(Note), VEXIL_FIELD(Maybe), VEXIL_FIELD(MaybeCount), VEXIL_FIELD(When),
                  VEXIL_FIELD(Local), VEXIL_FIELD(Id), VEXIL_FIELD(Tags), VEXIL_FIELD(Switches), VEXIL_FIELD(Child),
                  VEXIL_FIELD(MaybeChild), VEXIL_FIELD(Raw))
VEXIL_JSON_RECORD(sample::Catalogued, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Tags), VEXIL_FIELD(Plain))
VEXIL_JSON_RECORD(sample::Texts, VEXIL_FIELD(Nonce), VEXIL_FIELD(Data))
VEXIL_JSON_RECORD(sample::Circle, VEXIL_FIELD(Radius))
VEXIL_JSON_RECORD(sample::Square, VEXIL_FIELD(Side), VEXIL_FIELD(Color))
VEXIL_JSON_RECORD(sample::Drawing, VEXIL_FIELD(Shapes))
VEXIL_JSON_FAMILY(sample::Shape, VEXIL_KIND(sample::Circle, "circle"), VEXIL_KIND(sample::Square, "square"))

namespace {

using vexil::json::DateTime;
using vexil::json::DateTimeKind;
using vexil::json::DateTimeOffset;
using vexil::json::Guid;
using vexil::json::JsonHelper;
using vexil::json::JsonValue;

const auto& Ctx() { return vexil::json::VexilJsonContext::Default(); }

// A tree written back with the entry's own writer.
std::string Written(const JsonValue& node) {
  vexil::json::JsonWriter w;
  w.Value(node);
  // Take is called on an rvalue: the writer gives up its text and is not used again.
  return std::move(w).Take();
}

TEST(JsonNaming, CamelCaseRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"DisplayName", "displayName"}, {"Sha256", "sha256"}, {"IsZip", "isZip"},     {"WiFi", "wiFi"},
      {"ID", "id"},                   {"IPAddress", "ipAddress"}, {"URL", "url"},  {"A", "a"},
      {"", ""},                       {"ABC1", "abC1"},     {"X2Y", "x2Y"},         {"already", "already"},
      {"Type", "type"},               {"RequestId", "requestId"}, {"GPUList", "gpuList"},
  };
  for (auto [declared, wire] : cases) EXPECT_EQ(vexil::json::CamelCase(declared), wire) << declared;
}

TEST(JsonWriting, RecordsOmitNullsAndKeepValueKinds) {
  EXPECT_EQ(Ctx().Serialize(vexil::bridge::OkResponse{}), R"({"ok":true})");
  EXPECT_EQ(Ctx().Serialize(vexil::bridge::SuccessMessageResponse{false}), R"({"success":false})");
  EXPECT_EQ(Ctx().Serialize(vexil::bridge::OkResponse{false, "no"}), R"({"ok":false,"error":"no"})");

  sample::Everything e;
  e.When = DateTime{vexil::json::kUnixEpochTicks, DateTimeKind::Utc};
  // Of the sixteen members nine appear. The seven empty optionals are gone, as is the label inside
  // child, while zero, false, the empty string, the empty list and the empty map are all kept.
  EXPECT_EQ(Ctx().Serialize(e),
            R"({"flag":false,"small":0,"large":0,"ratio":0,"name":"","when":"1970-01-01T00:00:00Z","tags":[],)"
            R"("switches":{},"child":{"count":7}})");

  // Leaving out nulls applies to members only. A null inside a list must stay, or the elements
  // after it would move up.
  e.Tags = {"a", std::nullopt};
  // Map keys are data, not declared names, so they are written without the camel-case change.
  e.Switches["MixedCase"] = true;
  e.Raw = JsonValue::parse(R"({"z":1,"a":[true,null]})");
  e.Ratio = 0.1;
  // This value needs 63 bits and a double holds 53, so a route through double would change the
  // last digits.
  e.Large = std::numeric_limits<std::int64_t>::max();
  const auto text = Ctx().Serialize(e);
  EXPECT_NE(text.find(R"("tags":["a",null])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("switches":{"MixedCase":true})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("raw":{"z":1,"a":[true,null]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ratio":0.1,"name")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("large":9223372036854775807)"), std::string::npos) << text;
  // Building the tree and writing it must give the same text as writing directly; whoever changes
  // one route has to change the other.
  EXPECT_EQ(Written(Ctx().Node(e)), text);
}

TEST(JsonWriting, EscapesEverythingOutsidePrintableAsciiAndTheSensitiveCharacters) {
  // Inputs holding control bytes or a NUL are built with an explicit length, since a plain literal
  // would end at the NUL. Characters beyond 16 bits become a surrogate pair: U+1F600 less 0x10000
  // is 0xF600, whose upper ten bits give D83D and lower ten DE00. Bytes that are not valid UTF-8
  // become FFFD, three of them for the encoded surrogate and one for a sequence cut short.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 123", R"("plain text 123")"},
      {"\"", R"("\u0022")"},
      {"\\", R"("\\")"},
      {"<>&'+`", R"("\u003C\u003E\u0026\u0027\u002B\u0060")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xC3\xA9", R"("\u00E9")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"\xFF", R"("\uFFFD")"},
      {"a\xC3", R"("a\uFFFD")"},
      {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\uFFFD\uFFFD")"},            // overlong
  };
  for (const auto& [raw, wire] : cases) EXPECT_EQ(vexil::json::EncodeString(raw), wire) << wire;
}

TEST(JsonWriting, TheWriterForSecretsWritesTheSameTextThroughEveryGrowth) {
  sample::Everything e;
  // The tags grow from 0 to 39 * 37 = 1443 characters, and each < takes six characters once
  // escaped, so the output passes through many sizes. The two-byte letter at the end of each tag
  // puts another escape at a shifting position.
  for (int i = 0; i < 40; ++i) e.Tags.push_back(std::string(static_cast<std::size_t>(i * 37), '<') + "\xC3\xA9");
  e.Name = std::string(5000, 'n');
  EXPECT_EQ(Ctx().SerializeSecret(e), Ctx().Serialize(e));
  EXPECT_EQ(JsonHelper::SerializeSecret(vexil::bridge::OkResponse{false, "no"}), R"({"ok":false,"error":"no"})");
}

TEST(JsonWriting, NonFiniteNumbersFail) {
  sample::Everything e;
  // JSON has no spelling for NaN or infinity, so both the direct writer and the tree builder have
  // to refuse them.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    e.Ratio = bad;
    EXPECT_THROW((void)Ctx().Serialize(e), vexil::json::JsonError);
    EXPECT_THROW((void)Ctx().Node(e), vexil::json::JsonError);
  }
}

TEST(JsonReading, StrictKindsFailTheRead) {
  // No value is converted to fit. 1e2 is a whole number but is not spelled as an integer, and
  // 2147483648 is one more than a 32-bit integer holds. A null is refused for a plain member such
  // as small, though an optional one takes it.
  const char* bad[] = {
      R"({"small":"1"})",          R"({"small":1.5})",          R"({"small":1e2})",
      R"({"small":2147483648})",   R"({"small":-2147483649})",  R"({"large":9223372036854775808})",
      R"({"small":null})",         R"({"flag":1})",             R"({"flag":"true"})",
      R"({"name":5})",             R"({"note":false})",         R"({"ratio":"0.5"})",
      R"({"tags":"a"})",           R"({"tags":[1]})",           R"({"child":[]})",
      R"({"switches":{"a":1}})",   R"({"when":"2026-02-30T00:00:00Z"})", R"({"id":"not-a-guid"})",
      R"({"ratio":1e400})",        R"([])",                     R"("text")",
  };
  // The same failure shows in two ways: the context throws, the helper returns nullopt.
  for (const char* text : bad) {
    EXPECT_THROW((void)Ctx().Deserialize<sample::Everything>(text), vexil::json::JsonError) << text;
    EXPECT_FALSE(JsonHelper::Deserialize<sample::Everything>(text).has_value()) << text;
  }
}

TEST(JsonReading, GoodValuesAndEdges) {
  // One text with many accepted cases: names in other letter cases, the lowest value of both
  // integer types, a whole number for a double, a repeated map key and an unknown member that is
  // skipped with all it holds.
  auto e = Ctx().Deserialize<sample::Everything>(
      R"({"SMALL":-2147483648,"large":-9223372036854775808,"ratio":5,"Name":"n","note":null,)"
      R"("maybe":false,"tags":[null,"x"],"switches":{"K":true,"K":false},"child":{"label":"l"},)"
      R"("maybeChild":null,"raw":null,"unknown":{"deep":[1,2,3]},"when":"2026-12-15T03:15:10.5+01:00"})");
  EXPECT_EQ(e.Small, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(e.Large, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e.Ratio, 5.0);
  EXPECT_EQ(e.Name, "n");
  EXPECT_FALSE(e.Note.has_value());
  EXPECT_EQ(e.Maybe, false);
  EXPECT_EQ(e.Tags, (std::vector<std::optional<std::string>>{std::nullopt, "x"}));
  EXPECT_EQ(e.Switches.at("K"), false);
  EXPECT_EQ(e.Child.Count, 7) << "a missing member keeps its declared default";
  EXPECT_EQ(e.Child.Label, "l");
  EXPECT_FALSE(e.MaybeChild.has_value());
  ASSERT_TRUE(e.Raw.has_value()) << "a JSON null is kept as a value";
  EXPECT_TRUE(e.Raw->is_null());
  // The offset is worked into the time: 03:15:10.5 at +01:00 is 02:15:10.5 in UTC.
  EXPECT_EQ(e.When.ToString(), "2026-12-15T02:15:10.5Z");
}

TEST(JsonReading, NamesIgnoreCaseAndTheLastDuplicateWins) {
  // Ok is true by default, as the empty object shows, so true alone would prove little here. The
  // next line has the order turned round and expects false, which only a real last-one-wins rule
  // gives.
  EXPECT_TRUE(Ctx().Deserialize<vexil::bridge::OkResponse>(R"({"ok":false,"OK":true})").Ok);
  EXPECT_FALSE(Ctx().Deserialize<vexil::bridge::OkResponse>(R"({"Ok":true,"oK":false})").Ok);
  EXPECT_TRUE(Ctx().Deserialize<vexil::bridge::OkResponse>("{}").Ok);
  auto r = Ctx().Deserialize<vexil::bridge::BridgeRequest>(R"({"TYPE":"a","REQUESTID":"b","Payload":[1]})");
  EXPECT_EQ(r.Type, "a");
  EXPECT_EQ(r.RequestId, "b");
  EXPECT_EQ(r.Payload, JsonValue::parse("[1]"));
}

TEST(JsonReading, ValuesComeBackAsTheyCameAndTheLastDuplicateDecides) {
  // A raw value written back is the text that was read, and reading that again changes nothing.
  const std::pair<const char*, const char*> raw[] = {
      {"-0.0", "-0.0"},
      {"-0", "-0"},
      {"1.10", "1.10"},
      {"1E2", "1E2"},
      {"[1e400,-1E999,0.1,-5,18446744073709551616]", "[1e400,-1E999,0.1,-5,18446744073709551616]"},
      {R"({"a":1.0,"b":"x","a":2.50})", R"({"b":"x","a":2.50})"},
      {R"({"k":1,"K":2,"k":3})", R"({"K":2,"k":3})"},
  };
  for (const auto& [text, written] : raw) {
    const auto once = Written(vexil::json::ParseJson(text));
    EXPECT_EQ(once, written) << text;
    EXPECT_EQ(Written(vexil::json::ParseJson(once)), once) << text;
  }

  // The last occurrence of a member wins whatever the case of the earlier ones.
  using vexil::bridge::BridgeRequest;
  using vexil::bridge::OkResponse;
  // The place of a repeated name matters. The first type is dropped and the last stands after
  // Type, so exit is met last; had it kept the first place, logout would win.
  EXPECT_EQ(Ctx().Deserialize<BridgeRequest>(R"({"type":"getSession","Type":"logout","type":"exit"})").Type, "exit");
  EXPECT_FALSE(Ctx().Deserialize<OkResponse>(R"({"ok":false,"OK":true,"ok":false})").Ok);

  // A number beyond the range of a double fails only a member that is read as a number.
  const auto request =
      Ctx().Deserialize<BridgeRequest>(R"({"type":"t","requestId":"1","extra":1e400,"payload":{"n":-1e999}})");
  EXPECT_EQ(request.Type, "t");
  // The unknown extra is gone although its number fits no double, and the number inside payload is
  // written back with its spelling unchanged.
  EXPECT_EQ(Ctx().Serialize(request), R"({"type":"t","requestId":"1","payload":{"n":-1e999}})");
  EXPECT_THROW((void)Ctx().Deserialize<sample::Everything>(R"({"ratio":1e400})"), vexil::json::JsonError);

  // Texts and lists left out or sent as null stay so; a null element is written as null.
  const std::pair<const char*, const char*> nulls[] = {
      {R"({"id":"x"})", R"({"id":"x","plain":""})"},
      {R"({"id":null,"name":"","tags":null})", R"({"name":"","plain":""})"},
      {R"({"tags":["a",null,""]})", R"({"tags":["a",null,""],"plain":""})"},
      {R"({"tags":[]})", R"({"tags":[],"plain":""})"},
  };
  for (const auto& [text, written] : nulls) {
    EXPECT_EQ(Ctx().Serialize(Ctx().Deserialize<sample::Catalogued>(text)), written) << text;
  }
  sample::Catalogued made;
  made.Name = "";  // any assignment makes a value
  made.Tags.push_back("t");
  EXPECT_EQ(Ctx().Serialize(made), R"({"name":"","tags":["t"],"plain":""})");
  // Null is spelled out but an empty text leaves nothing, hence the two blanks before the closing
  // brace.
  EXPECT_EQ(made.ToString(), "Catalogued { Id = null, Name = , Tags = [t], Plain =  }");

  // Kept texts read as the numbers they are.
  const auto e = Ctx().Deserialize<sample::Everything>(R"({"small":-0,"large":-0,"ratio":1E2,"maybeCount":7})");
  EXPECT_EQ(e.Small, 0);
  EXPECT_EQ(e.Ratio, 100.0);
  EXPECT_EQ(Ctx().Deserialize<sample::Everything>(R"({"ratio":-0})").Ratio, 0.0);
  // 0.0 and -0.0 compare equal, so the line above cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(Ctx().Deserialize<sample::Everything>(R"({"ratio":-0})").Ratio));
  // 1.0 and 1E0 are whole in value but carry a point or an exponent, which an integer member does
  // not accept. The last number is beyond 64 bits.
  for (const char* bad : {R"({"small":1.0})", R"({"small":1E0})", R"({"large":99999999999999999999})"}) {
    EXPECT_THROW((void)Ctx().Deserialize<sample::Everything>(bad), vexil::json::JsonError) << bad;
  }
}

// A decimal is kept as a number exactly when the writer gives it back as it came, whichever
// way the reader tells: decimals of every length from 1 to 17 digits, the point anywhere,
// leading fraction zeros (where the exponent form gets shorter), signs and trailing zeros, and
// what the writer gives at full precision with the texts a last place beside it.
TEST(JsonReading, DecimalsStayNumbersExactlyWhenWrittenBackAsTheyCame) {
  // Chosen edges. 0.10000000000000001 reads as the same double as 0.1 and would be written
  // shorter, so it must stay text, while 0.30000000000000004 is exactly what the writer gives.
  // 1.50 loses its zero as a number, and 9007199254740993.1 lies where doubles are two apart.
  std::vector<std::string> texts = {"0.1", "0.001", "0.0001", "-0.0001", "0.00012", "1.5", "1.50", "10.25", "0.30000000000000004",
                                    "0.10000000000000001", "123456789012345.6", "12345678901234.5", "9007199254740993.1"};
  std::uint64_t x = 0x9E3779B97F4A7C15u;  // a fixed sequence
  for (int digits = 1; digits <= 17; ++digits) {
    for (int round = 0; round < 300; ++round) {
      // The shifts and xors can be undone, so a state that starts out non-zero never becomes zero
      // and the sequence does not get stuck. As the start is fixed, a failing text comes up again
      // on the next run.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::string d = std::to_string(x) + std::to_string(x >> 3);
      d = d.substr(0, static_cast<std::size_t>(digits));
      // Only one round in three replaces a final zero; the others keep theirs, so texts with
      // trailing zeros stay in the set.
      if (round % 3 == 0 && d.back() == '0') d.back() = '3';
      const std::size_t zeros = (x >> 20) % 5;
      const std::string sign = (x >> 30) & 1 ? "-" : "";
      texts.push_back(sign + "0." + std::string(zeros, '0') + d);
      // With a single digit the remainder below would be taken by zero. From two digits on, the
      // position runs from 1 to size - 1, so the point is never first or last.
      if (digits > 1) {
        std::string whole = d;
        whole.insert(1 + (x >> 40) % (d.size() - 1), ".");
        // A zero before another digit, as in 05.3, is not JSON and would fail the parse instead of
        // testing the decimal.
        if (whole[0] != '0') texts.push_back(sign + whole);
      }
    }
  }
  // Full precision: what the writer gives for doubles of every size a fixed layout holds, the
  // neighbours a last place away, and doubles beside powers of two, where the spacing below is
  // half that above.
  const auto written = [](double v) {
    std::array<char, 32> buf;
    // The text is copied into a string before buf goes out of scope.
    return std::string(vexil::json::FormatDouble(v, buf));
  };
  for (int round = 0; round < 4000; ++round) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Shifting by 11 leaves 53 bits, as many as a double holds exactly; dividing by 2 to the 53rd
    // gives a value from 0 up to but not including 1. The power then runs from -10 to 15.
    const double v = static_cast<double>(x >> 11) / 9007199254740992.0 * std::pow(10.0, round % 26 - 10);
    const std::string text = written(v);
    if (text.find('.') == std::string::npos) continue;  // an integer reads as one
    texts.push_back(text);
    for (const int step : {-2, -1, 1, 2}) {
      const int last = text.back() - '0' + step;
      // Only the last digit is changed, without a carry, so results of 0 or less and above 9 are
      // skipped. A final 5 gives 3, 4, 6 and 7.
      if (last < 1 || last > 9) continue;
      std::string beside = text;
      beside.back() = static_cast<char>('0' + last);
      texts.push_back(beside);
    }
  }
  for (int p = -30; p <= 52; ++p) {
    const double two = std::ldexp(1.0, p);
    for (double v : {std::nextafter(two, 0.0), std::nextafter(two, 1e300), std::nextafter(std::nextafter(two, 1e300), 1e300)}) {
      if (const std::string text = written(v); text.find('.') != std::string::npos) texts.push_back(text);
    }
  }
  std::size_t numbers = 0, raw = 0;
  for (const auto& text : texts) {
    std::array<char, 32> buf;
    // The expected outcome is worked out apart from the parser: read with strtod, write, compare.
    // The parser must keep a float exactly when this holds and the raw text otherwise, and in both
    // cases write the input back unchanged.
    const bool same = vexil::json::FormatDouble(std::strtod(text.c_str(), nullptr), buf) == text;
    const auto v = vexil::json::ParseJson(text);
    ASSERT_EQ(v.is_number_float(), same) << text;
    ASSERT_EQ(vexil::json::IsRawNumber(v), !same) << text;
    ASSERT_EQ(Written(v), text);
    (same ? numbers : raw) += 1;
  }
  // The cases reach both outcomes, many times.
  EXPECT_GT(numbers, 1000u);
  // Without these floors the loop would also pass if nearly all texts fell on one side.
  EXPECT_GT(raw, 1000u);
}

TEST(JsonReading, WideObjectsKeepEveryMemberAndTheLastDuplicate) {
  // An object of n members "m0".., where every 7th name comes again near the end with a new
  // value and one name a third time; each object also holds a small object with a repeat.
  for (const std::size_t n : {10'000u, 100'000u, 400'000u}) {
    std::string text = "{\"first\":{\"a\":1,\"b\":2,\"a\":3}";
    for (std::size_t i = 0; i < n; ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    for (std::size_t i = 0; i < n; i += 7) text += ",\"m" + std::to_string(i) + "\":\"r" + std::to_string(i) + '"';
    text += ",\"m7\":\"third\",\"M7\":true}";

    const JsonValue v = vexil::json::ParseJson(text);
    const JsonValue::object_t::Container& members = v.get_ref<const JsonValue::object_t&>();
    // The count is first, the n different m names and M7. Repeats add nothing.
    ASSERT_EQ(members.size(), n + 2) << n;
    EXPECT_EQ(Written(v["first"]), R"({"b":2,"a":3})");
    // Members that never repeat keep their place; repeated ones stand where they last came.
    std::size_t at = 1;
    for (std::size_t i = 1; i < n; ++i) {
      if (i % 7 == 0) continue;
      ASSERT_EQ(members[at].first, "m" + std::to_string(i)) << n;
      ASSERT_EQ(members[at++].second, static_cast<std::uint64_t>(i)) << n;
    }
    // The repeated names follow in the order of their second coming. m7 is passed over because its
    // third occurrence moved it behind the others.
    for (std::size_t i = 0; i < n; i += 7) {
      if (i == 7) continue;
      ASSERT_EQ(members[at].first, "m" + std::to_string(i)) << n;
      ASSERT_EQ(members[at++].second, "r" + std::to_string(i)) << n;
    }
    EXPECT_EQ(members[at].first, "m7");
    EXPECT_EQ(members[at++].second, "third");
    EXPECT_EQ(members[at].first, "M7") << "names that differ in case are different members";
  }
}

// Map records as wide as a reply may be read and convert in one pass: member by member
// insertion searched the map each time. Names keep their place; a repeated name stands
// where it last came, with its last value.
TEST(JsonReading, WideMapsKeepEveryNameAndTheLastDuplicate) {
  constexpr std::size_t n = 400'000;
  std::string members;
  for (std::size_t i = 0; i < n; ++i) members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ',';
  // For i = 0 this writes -0, which an integer map reads as plain 0, in line with the expected
  // value below.
  for (std::size_t i = 0; i < n; i += 7) members += "\"m" + std::to_string(i) + "\":-" + std::to_string(i) + ',';
  members += "\"m7\":3,\"M7\":4";
  // The place and value each name should have, in order.
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (std::size_t i = 1; i < n; ++i)
    if (i % 7) expected.emplace_back("m" + std::to_string(i), static_cast<std::int64_t>(i));
  for (std::size_t i = 0; i < n; i += 7)
    if (i != 7) expected.emplace_back("m" + std::to_string(i), -static_cast<std::int64_t>(i));
  expected.emplace_back("m7", 3);
  expected.emplace_back("M7", 4);  // names that differ in case are different names

  const auto numbers = Ctx().Deserialize<vexil::json::MapOf<std::int64_t>>("{" + members + "}");
  ASSERT_EQ(numbers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(numbers.begin()[i].first, expected[i].first) << i;
    ASSERT_EQ(numbers.begin()[i].second, expected[i].second) << i;
  }
  // Looking up by name must find the later value, -14, and not the 14 that came first.
  EXPECT_EQ(numbers.at("m14"), -14);
  const auto node = Ctx().Node(numbers);
  ASSERT_EQ(node.size(), expected.size());
  EXPECT_EQ(Written(node), Ctx().Serialize(numbers));

  // The same inside a record, for a map of switches.
  std::string switches;
  for (std::size_t i = 0; i < n; ++i) switches += "\"s" + std::to_string(i) + "\":" + (i % 2 ? "true" : "false") + ',';
  // s0 was false at the front and comes again as true, so it moves to the end and s1 becomes the
  // first entry. The number of names stays n.
  switches += "\"s0\":true";
  const auto e = Ctx().Deserialize<sample::Everything>(R"({"switches":{)" + switches + "}}");
  ASSERT_EQ(e.Switches.size(), n);
  EXPECT_EQ(e.Switches.begin()->first, "s1");
  EXPECT_EQ(e.Switches.at("s0"), true);
  EXPECT_EQ((e.Switches.end() - 1)->first, "s0");
  EXPECT_EQ(e.Switches.at("s399998"), false);
}

TEST(JsonReading, SyntaxAndDepthLimits) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 64 levels is the deepest nesting accepted, 65 is refused. The million brackets have to end in
  // JsonError too, where recursion without a limit could use up the stack.
  EXPECT_NO_THROW((void)vexil::json::ParseJson(nested(64)));
  EXPECT_THROW((void)vexil::json::ParseJson(nested(65)), vexil::json::JsonError);
  EXPECT_THROW((void)vexil::json::ParseJson(std::string(1'000'000, '[')), vexil::json::JsonError);
  const char* bad[] = {"", "{", R"({"a":1,})", "[1,]", "/* c */ {}", "{} // c", R"({"a":1} x)",
                       "{'a':1}", "\"\xFF\"", "NaN", "01"};
  for (const char* text : bad) EXPECT_THROW((void)vexil::json::ParseJson(text), vexil::json::JsonError) << text;
  // The library takes a NUL for the end of the input and skips a byte-order mark: neither is JSON.
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal; as a plain char pointer the text would end
  // at the first NUL and the bytes behind it would never reach the parser.
  const std::string notJson[] = {"{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2} junk"s, "\0"s, "\xEF\xBB\xBF{\"a\":1}"s,
                                 "[1,\0 2]"s, "\"a\0b\""s, "{\"a\":1} \xEF\xBB\xBF"s};
  for (const auto& text : notJson) {
    EXPECT_THROW((void)vexil::json::ParseJson(text), vexil::json::JsonError) << testing::PrintToString(text);
  }
  EXPECT_EQ(vexil::json::ParseJson(" {\"a\":1}\r\n\t "), vexil::json::ParseJson("{\"a\":1}"));
}

TEST(JsonValues, DatesAndIdentifiers) {
  DateTime t{vexil::json::kUnixEpochTicks, DateTimeKind::Utc};
  EXPECT_EQ(t.ToString(), "1970-01-01T00:00:00Z");
  // A tick is 100 ns, so 1,234,500 of them make 0.12345 s. Zeros at the end of the fraction are
  // not written.
  t.Ticks += 1'234'500;  // 0.12345 s
  EXPECT_EQ(t.ToString(), "1970-01-01T00:00:00.12345Z");
  // Without a known kind there is no Z; the clock reading itself stays the same.
  t.Kind = DateTimeKind::Unspecified;
  EXPECT_EQ(t.ToString(), "1970-01-01T00:00:00.12345");
  EXPECT_EQ(DateTime::Parse("9999-12-31T23:59:59.9999999Z")->Ticks, vexil::json::kMaxTicks);
  EXPECT_EQ(DateTime::Parse("2024-02-29")->ToString(), "2024-02-29T00:00:00");
  EXPECT_EQ(DateTime::FromUnixMilliseconds(1'700'000'000'123).ToString(), "2023-11-14T22:13:20.123Z");
  // Ticks hold the local clock reading and the offset is in minutes, so 120 is written as +02:00
  // and the hour stays at 05.
  DateTimeOffset local{DateTime::Parse("2026-12-15T05:00:00")->Ticks, 120};
  EXPECT_EQ(local.ToString(), "2026-12-15T05:00:00+02:00");
  EXPECT_EQ(DateTimeOffset::Parse(local.ToString()), local);
  // Refused are days and months that do not exist, hour 24, an offset of 15 hours, a blank in
  // place of the T, a date without dashes and a point with no digits behind it.
  for (const char* bad : {"2023-02-29", "2026-13-01", "2026-12-15T24:00:00", "2026-12-15T10:00:00+15:00",
                          "2026-12-15 10:00", "20261215", "2026-12-15T10:00:00.Z"}) {
    EXPECT_FALSE(DateTime::Parse(bad).has_value()) << bad;
  }

  auto g = Guid::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->ToString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Parse takes only the form with hyphens and no brackets, in either letter case, and ToString
  // always writes lower case.
  EXPECT_FALSE(Guid::Parse("{0f8fad5b-d9cb-469f-a165-70867728950e}").has_value());
  EXPECT_FALSE(Guid::Parse("0f8fad5bd9cb469fa16570867728950e").has_value());
  EXPECT_NE(Guid::NewGuid(), Guid::NewGuid());
  // Position 14 is the first character of the third group, after 8 digits, a hyphen, 4 digits and
  // a hyphen. It holds the version, 4 for a random identifier.
  EXPECT_EQ(Guid::NewGuid().ToString()[14], '4');

  // The looser reading of identifiers handed over by the page.
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                           "(0f8fad5b-d9cb-469f-a165-70867728950e)", "0f8fad5bd9cb469fa16570867728950e",
                           " 0f8fad5b-d9cb-469f-a165-70867728950e\n"}) {
    EXPECT_EQ(Guid::ParseAnyForm(form), g) << form;
  }
  // Looser does not mean any shape: brackets have to match, the digits must number 32, and hyphens
  // are accepted only in their usual places.
  for (const char* bad : {"", "  ", "{0f8fad5b-d9cb-469f-a165-70867728950e)", "0f8fad5bd9cb469fa16570867728950",
                          "0f8fad5b-d9cb469f-a165-70867728950e0", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "0f8f-d5bd9cb469fa16570867728950e0"}) {
    EXPECT_FALSE(Guid::ParseAnyForm(bad).has_value()) << bad;
  }
}

TEST(JsonFamilies, DiscriminatorLeadsAndMatchesExactly) {
  auto d = Ctx().Deserialize<sample::Drawing>(
      R"({"shapes":[{"type":"circle","radius":2},{"type":"square","SIDE":3},null,{"type":"circle"}]})");
  ASSERT_EQ(d.Shapes.size(), 4u);
  // A cast to a reference throws if the element is of another kind, so these lines check the
  // chosen type as well as the value.
  EXPECT_EQ(dynamic_cast<const sample::Circle&>(*d.Shapes[0]).Radius, 2);
  EXPECT_EQ(dynamic_cast<const sample::Square&>(*d.Shapes[1]).Side, 3);
  EXPECT_EQ(d.Shapes[2], nullptr);
  EXPECT_EQ(dynamic_cast<const sample::Circle&>(*d.Shapes[3]).Radius, 1) << "declared default";
  EXPECT_EQ(Ctx().Serialize(d), R"({"shapes":[{"type":"circle","radius":2},{"type":"square","side":3},null,)"
                                R"({"type":"circle","radius":1}]})");
  EXPECT_EQ(Written(Ctx().Node(d)), Ctx().Serialize(d));

  // Unlike ordinary member names, the discriminator is matched with its exact case and has to be
  // the first member. The writer puts it first, so its own output can be read again.
  const char* bad[] = {
      R"({"shapes":[{"radius":2,"type":"circle"}]})",  // discriminator not first
      R"({"shapes":[{"Type":"circle"}]})",              // name differs in case
      R"({"shapes":[{"type":"Circle"}]})",              // value differs in case
      R"({"shapes":[{"type":"triangle"}]})",            // unknown kind
      R"({"shapes":[{}]})",                             // no discriminator
      R"({"shapes":[{"type":1}]})",
      R"({"shapes":[["circle"]]})",
  };
  for (const char* text : bad) {
    EXPECT_THROW((void)Ctx().Deserialize<sample::Drawing>(text), vexil::json::JsonError) << text;
  }
}

TEST(JsonHelperEntry, FailuresByContract) {
  EXPECT_FALSE(JsonHelper::Deserialize<vexil::bridge::OkResponse>("").has_value());
  EXPECT_FALSE(JsonHelper::Deserialize<vexil::bridge::OkResponse>("{").has_value());
  // A JSON null for the whole text gives no record, just as broken input does.
  EXPECT_FALSE(JsonHelper::Deserialize<vexil::bridge::OkResponse>("null").has_value());
  EXPECT_FALSE(JsonHelper::Deserialize<sample::NotRegistered>(R"({"x":1})").has_value());
  EXPECT_EQ(JsonHelper::Deserialize<vexil::bridge::OkResponse>(R"({"ok":false})"), vexil::bridge::OkResponse{false});
  try {
    (void)JsonHelper::Serialize(sample::NotRegistered{});
    FAIL() << "expected a failure";
  } catch (const vexil::NotSupportedError& e) {
    EXPECT_STREQ(e.what(), "Type sample::NotRegistered not registered in JSON context");
  }
}

// The one-pass reader of text records, and its shortcut for plain texts, is held to the tree
// reader on the awkward inputs: case and exact duplicates, wrong kinds masked or not by a later
// duplicate, nesting at the limit, numbers beyond a double, white space, escapes and control
// characters, and texts that are no object.
TEST(JsonHelperEntry, TextRecordsReadInOnePassAsThroughTheTree) {
  // The outer object counts as a level, so 63 arrays reach the limit of 64 and 64 arrays go beyond
  // it.
  auto nested = [](int arrays) { return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; };
  // The checks after the loop pick entries 4, 8 and 11 by position, so a new text belongs behind
  // those or the numbers must change with it.
  const std::string texts[] = {
      R"({"nonce":"n","data":"d"})",
      R"({})",
      R"({"Nonce":"a","NONCE":"b","other":"c"})",
      R"({"nonce":5,"nonce":"a"})",
      R"({"nonce":5,"Nonce":"a"})",
      R"({"nonce":"a","Nonce":true})",
      R"({"nonce":{},"nonce":"a"})",
      R"({"nonce":[],"data":"d"})",
      R"({"Data":"y","data":"x","Data":null})",
      R"({"data":"x","Data":"y","data":"z"})",
      R"({"other":{"nonce":5,"data":[1]},"data":null})",
      R"({"x":1e400,"nonce":"a"})",
      R"({"nonce":-1e999})",
      R"({"nonce":"\u00e9\ud83d\ude00","data":"a\"b"})",
      "{\"nonce\":\"\xff\"}",
      nested(63),
      nested(64),
      R"({"nonce":"a" , "data" : "b"})",
      R"({"nonce":"a\u0041","data":"\/"})",
      R"({"nonce":"a","data":"b"}})",
      R"({"nonce":"a",,"data":"b"})",
      R"({"":"x","nonce":"<~>","NONCE":"{}"})",
      "{\"nonce\":\"a\tb\"}",
      R"({"nonce":"a"} x)",
      R"({"nonce":"a",})",
      "null",
      "",
      "[]",
      R"("nonce")",
      "5",
  };
  for (const auto& text : texts) {
    // Both sides are optionals, so two refusals count as equal; that is why fixed results are
    // checked as well.
    EXPECT_EQ(vexil::json::DeserializeTexts<sample::Texts>(text), JsonHelper::Deserialize<sample::Texts>(text)) << text;
  }
  // The table reaches both outcomes.
  EXPECT_EQ(vexil::json::DeserializeTexts<sample::Texts>(texts[8]), (sample::Texts{std::nullopt, std::nullopt}));
  // The number no double can hold sits in an unknown member and does no harm, and the missing data
  // keeps its default.
  EXPECT_EQ(vexil::json::DeserializeTexts<sample::Texts>(texts[11]), (sample::Texts{"a", "unset"}));
  // 5 and a stand under names that differ in case, so both are read and the wrong kind fails. In
  // the entry before it the names are the same and the later value hides the 5.
  EXPECT_FALSE(vexil::json::DeserializeTexts<sample::Texts>(texts[4]));
  EXPECT_FALSE(vexil::json::DeserializeTexts<sample::Texts>(nested(64)));
}

TEST(JsonRecords, TextForm) {
  // The text form uses the declared names rather than the camel-case ones, shows null members and
  // puts no quotes around texts.
  EXPECT_EQ(vexil::bridge::OkResponse{}.ToString(), "OkResponse { Ok = true, Error = null }");
  EXPECT_EQ((vexil::bridge::SuccessMessageResponse{false, "m"}.ToString()),
            "SuccessMessageResponse { Success = false, Message = m }");
}

}  // namespace
