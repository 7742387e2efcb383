#pragma once
// Reading the records whose members are all optional texts (the transport's sealed envelopes)
// in one pass, without a tree in between, so that a long text is not copied into a tree and
// out of it again. The result is what JsonHelper::Deserialize gives.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/vexil_json_context.h"

namespace vexil::json {

// One member of ReadTextMembers: whether the object had it, and its text (none for null).
struct TextMember {
  bool Present = false;
  std::optional<std::string> Value;
};

enum class TextMembersOutcome {
  Read,      // `members` holds what the object gave
  Null,      // the text is the JSON null
  Invalid,   // not JSON, not an object, a named member not a text or null, nested too deep
  Fallback,  // a number beyond the range of a double: read the text through ParseJson
};

// Reads the members named in `names` of the object a text holds: what ParseJson and then the
// record reader give for a record whose members are all optional texts (names matched without
// regard to case, the last one in the tree's order winning, a named member of another kind
// failing, the others ignored). `members` gets one entry for each name.
[[nodiscard]] TextMembersOutcome ReadTextMembers(std::string_view text, std::span<const std::string> names,
                                                 std::vector<TextMember>& members);

namespace detail {
template <class Fields>
struct AllOptionalTexts : std::false_type {};
template <class... F>
struct AllOptionalTexts<std::tuple<F...>>
    : std::bool_constant<(std::is_same_v<typename F::Type, std::optional<std::string>> && ...)> {};
}  // namespace detail

// A record whose every member is an optional text.
template <class T>
concept TextRecord =
    RegisteredRecord<T> && detail::AllOptionalTexts<std::remove_cv_t<decltype(Record<T>::Fields)>>::value;

// JsonHelper::Deserialize<T> for such a record: none on any failure, never throws.
template <TextRecord T>
[[nodiscard]] std::optional<T> DeserializeTexts(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  try {
    const auto& names = EncodedNames<T>::Get().Name;
    std::vector<TextMember> members;
    switch (ReadTextMembers(text, names, members)) {
      case TextMembersOutcome::Read:
        break;
      case TextMembersOutcome::Fallback:
        return JsonHelper::Deserialize<T>(text);
      case TextMembersOutcome::Null:
      case TextMembersOutcome::Invalid:
        return std::nullopt;
    }
    T value{};
    ForEachField<T>([&](std::size_t i, const auto& f) {
      if (members[i].Present) value.*(f.Ptr) = std::move(members[i].Value);
    });
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::json
