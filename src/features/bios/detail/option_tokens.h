#pragma once
// The option tokens of a block's lines and the rule that picks the option a choice selects:
// shared by the readers of a block, the rewrite of one, and the import writer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/bios/bios_script.h"
#include "features/bios/detail/script_text.h"

namespace vexil::features::script {

// An option token with its line (an index the caller chooses) and the offset of its "[" there.
struct TokenAt {
  std::size_t Line = 0;
  std::size_t Open = 0;
  OptionToken Token;
};

// Appends the option tokens of a line's code, at their offsets in the line, as line `index`.
void AppendTokens(std::vector<TokenAt>& tokens, std::string_view line, std::size_t index);

// The option the candidates choose among a block's tokens, in line order: candidates in their
// order; for each, an option it names whole before one whose name merely begins with it.
std::optional<std::size_t> TargetOption(const std::vector<TokenAt>& tokens, const std::vector<std::string>& candidates);

// A line with every mark taken off its tokens [from, to) and one put before the bracket of
// `target` (when it is among them).
std::string Remarked(std::string_view line, const TokenAt* from, const TokenAt* to, const TokenAt* target);

// The tokens of the lines [from, to) that are option lines, each under its index.
template <class Lines>
void AppendBlockTokens(std::vector<TokenAt>& tokens, const Lines& lines, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const auto t = TrimStartView(lines[i]);
    if (!BiosScript::IsComment(t) && BiosScript::IsOptionLine(t)) AppendTokens(tokens, lines[i], i);
  }
}

template <class Lines>
std::vector<TokenAt> BlockTokens(const Lines& lines, std::size_t from, std::size_t to) {
  std::vector<TokenAt> tokens;
  tokens.reserve(kBlockLines);
  AppendBlockTokens(tokens, lines, from, to);
  return tokens;
}

// Whether the block marks an option and every option it marks carries the index of an
// option a candidate names (an odd export that marks two different options is not on).
bool HeldOn(const std::vector<TokenAt>& tokens, const std::vector<std::string>& candidates);

template <class Lines>
std::optional<std::string> DefaultIndexOf(const Lines& lines, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end && i < lines.size(); ++i) {
    const auto t = TrimStartView(lines[i]);
    if (!BiosScript::IsDefaultLine(t)) continue;
    const auto open = t.find('[');
    if (open == std::string_view::npos) continue;
    const auto close = t.find(']', open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    return std::string(t.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

// Candidates that name options by their names: "]" before each value.
std::vector<std::string> ByName(const std::vector<std::string>& values);

// The candidates of a choice that is off: the block's default by its index, else the
// fallback's values by name.
template <class Lines>
std::vector<std::string> OffCandidates(const std::optional<std::string>& fallback, const Lines& lines, std::size_t begin,
                                       std::size_t end) {
  if (auto index = DefaultIndexOf(lines, begin, end)) return {"[" + *index + "]"};
  if (fallback) return ByName(BiosScript::CandidateValues(*fallback));
  return {};
}

template <class Lines>
std::vector<std::string> CandidatesOf(const WantedChoice& choice, const Lines& lines, std::size_t begin, std::size_t end) {
  return choice.On ? ByName(BiosScript::CandidateValues(choice.RecommendedValue))
                   : OffCandidates(choice.FallbackDefault, lines, begin, end);
}

}  // namespace vexil::features::script
