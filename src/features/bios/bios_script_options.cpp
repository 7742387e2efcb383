// Option marks: the option tokens of a line, the rule by which a catalog value names an
// option, whether a block is on, and the rewrite that moves a block's mark to one option.

#include "features/bios/bios_script.h"

#include <algorithm>

#include "features/bios/detail/option_tokens.h"
#include "features/bios/detail/script_text.h"

namespace vexil::features {

namespace script {

namespace {

// A candidate of the rewrite: "[index]" names an option by its index; "]name" (or a bare
// name) by its name, which the option's name equals or begins with.
struct CandidateForm {
  bool ByIndex = false;
  std::string_view Text;
};

CandidateForm FormOf(std::string_view candidate) noexcept {
  if (candidate.size() >= 2 && candidate.front() == '[' && candidate.back() == ']')
    return {true, candidate.substr(1, candidate.size() - 2)};
  if (candidate.starts_with(']')) candidate.remove_prefix(1);
  return {false, TrimView(candidate)};
}

}  // namespace

void AppendTokens(std::vector<TokenAt>& tokens, std::string_view line, std::size_t index) {
  const auto code = CodeOf(line);
  auto open = code.find('[');
  while (open != std::string_view::npos) {
    const auto next = code.find('[', open + 1);
    const auto span = code.substr(open, next == std::string_view::npos ? std::string_view::npos : next - open);
    const auto close = span.find(']');
    if (close != std::string_view::npos) {
      auto name = span.substr(close + 1);
      // A star right before the next bracket marks the next option, not this name.
      if (next != std::string_view::npos && name.ends_with('*')) name.remove_suffix(1);
      tokens.push_back({index, open, {std::string(span.substr(1, close - 1)), TrimmedWithoutQuotedStar(name),
                                      open > 0 && code[open - 1] == '*'}});
    }
    open = next;
  }
}

// The option the candidates choose among a block's tokens, in line order: candidates in their
// order; for each, an option it names whole before one whose name merely begins with it.
std::optional<std::size_t> TargetOption(const std::vector<TokenAt>& tokens, const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    const auto form = FormOf(candidate);
    if (form.Text.empty()) continue;
    for (int pass = 0; pass < (form.ByIndex ? 1 : 2); ++pass)
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        const auto& token = tokens[k].Token;
        const bool hit = form.ByIndex ? EqualsIgnoringCase(token.Index, form.Text)
                         : pass == 0  ? EqualsIgnoringCase(token.Name, form.Text)
                                      : BiosScript::OptionNameMatches(token.Name, form.Text);
        if (hit) return k;
      }
  }
  return std::nullopt;
}

// A line with every mark taken off its tokens [from, to) and one put before the bracket of
// `target` (when it is among them).
std::string Remarked(std::string_view line, const TokenAt* from, const TokenAt* to, const TokenAt* target) {
  std::string out;
  out.reserve(line.size() + 1);
  std::size_t next = 0;
  for (const TokenAt* at = from; at != to; ++at) {
    const std::size_t cut = at->Token.Selected ? at->Open - 1 : at->Open;
    out.append(line.substr(next, cut - next));
    if (at == target) out += '*';
    next = at->Open;
  }
  out.append(line.substr(next));
  return out;
}

// Whether the block marks an option and every option it marks carries the index of an
// option a candidate names (an odd export that marks two different options is not on).
bool HeldOn(const std::vector<TokenAt>& tokens, const std::vector<std::string>& candidates) {
  bool marked = false;
  for (const auto& mark : tokens) {
    if (!mark.Token.Selected) continue;
    marked = true;
    const bool recommended = std::any_of(tokens.begin(), tokens.end(), [&](const TokenAt& option) {
      return EqualsIgnoringCase(option.Token.Index, mark.Token.Index) &&
             std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
               return BiosScript::OptionNameMatches(option.Token.Name, candidate);
             });
    });
    if (!recommended) return false;
  }
  return marked;
}

// Candidates that name options by their names: "]" before each value.
std::vector<std::string> ByName(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& c : values) out.push_back("]" + c);
  return out;
}

}  // namespace script

using namespace script;

std::vector<std::string> BiosScript::CandidateValues(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto bar = list.find('|', start);
    const auto piece = TrimView(list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

std::vector<OptionToken> BiosScript::OptionTokens(std::string_view line) {
  std::vector<TokenAt> at;
  AppendTokens(at, line, 0);
  std::vector<OptionToken> tokens;
  tokens.reserve(at.size());
  for (auto& token : at) tokens.push_back(std::move(token.Token));
  return tokens;
}

bool BiosScript::OptionNameMatches(std::string_view name, std::string_view candidate) noexcept {
  return !candidate.empty() && StartsWithIgnoringCase(name, candidate);
}

bool BiosScript::SelectedOptionMatches(std::string_view line, const std::vector<std::string>& candidates) {
  std::vector<TokenAt> tokens;
  AppendTokens(tokens, line, 0);
  for (const auto& [at, open, token] : tokens) {
    if (!token.Selected) continue;
    for (const auto& candidate : candidates)
      if (OptionNameMatches(token.Name, candidate)) return true;
  }
  return false;
}

bool BiosScript::DefaultValueMatches(std::string_view value, const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates)
    if (OptionNameMatches(value, candidate)) return true;
  return false;
}

std::optional<std::string> BiosScript::BiosDefaultIndex(const ScriptLines& lines, std::size_t begin, std::size_t end) {
  return DefaultIndexOf(lines, begin, end);
}

bool BiosScript::WriteSelectedOption(ScriptLines& lines, const std::vector<std::size_t>& optionLines,
                                     const std::vector<std::string>& candidates, bool& moved) {
  moved = false;
  std::vector<TokenAt> tokens;
  for (std::size_t k = 0; k < optionLines.size(); ++k) AppendTokens(tokens, lines[optionLines[k]], k);
  const auto target = TargetOption(tokens, candidates);
  if (!target) return false;

  std::size_t marks = 0;
  for (const auto& at : tokens) marks += at.Token.Selected ? 1 : 0;
  moved = !(tokens[*target].Token.Selected && marks == 1);

  // Every mark comes off and one goes on, before the chosen option's bracket only.
  const TokenAt* at = tokens.data();
  const TokenAt* const end = at + tokens.size();
  for (std::size_t k = 0; k < optionLines.size(); ++k) {
    const TokenAt* from = at;
    while (at != end && at->Line == k) ++at;
    std::string& line = lines[optionLines[k]];
    line = Remarked(line, from, at, &tokens[*target]);
  }
  return true;
}

std::vector<std::string> BiosScript::BlockCandidates(const WantedChoice& choice, const ScriptLines& lines,
                                                     const ScriptBlock& block) {
  return CandidatesOf(choice, lines, block.Begin, block.End);
}

std::optional<std::string> BiosScript::ChosenOptionName(const ScriptLines& block, const WantedChoice& choice) {
  const auto candidates = CandidatesOf(choice, block, 0, block.size());
  const auto tokens = BlockTokens(block, 0, block.size());
  const auto target = TargetOption(tokens, candidates);
  if (!target) return std::nullopt;
  return tokens[*target].Token.Name;
}

BiosScript::BlockReading BiosScript::ReadBlock(const ScriptLines& block, const WantedChoice& choice) {
  BlockReading reading;
  const auto tokens = BlockTokens(block, 0, block.size());
  reading.HasOptions = !tokens.empty();
  if (!reading.HasOptions) return reading;
  const auto recommended = CandidateValues(choice.RecommendedValue);
  reading.On = HeldOn(tokens, recommended);
  for (std::size_t i = 1; i < block.size(); ++i) {
    const auto t = TrimView(block[i]);
    if (IsComment(t) || !IsDefaultLine(t)) continue;
    reading.DefaultMatches = DefaultValueMatches(DefaultValueOf(t), recommended);
    break;
  }
  // As CandidatesOf, with the recommended values split once.
  const auto chosen = [&](const std::vector<std::string>& candidates) -> std::optional<std::string> {
    const auto target = TargetOption(tokens, candidates);
    if (!target) return std::nullopt;
    return tokens[*target].Token.Name;
  };
  reading.OnOption = chosen(ByName(recommended));
  reading.OffOption = chosen(OffCandidates(choice.FallbackDefault, block, 0, block.size()));
  return reading;
}

bool BiosScript::IsOn(const ScriptLines& block, std::string_view recommendedValue) {
  return HeldOn(BlockTokens(block, 0, block.size()), CandidateValues(recommendedValue));
}

std::vector<OptionToken> BiosScript::SelectedOptions(const ScriptLines& lines, const ScriptBlock& block) {
  std::vector<OptionToken> out;
  for (auto& at : BlockTokens(lines, block.Begin, block.End))
    if (at.Token.Selected) out.push_back(std::move(at.Token));
  return out;
}

}  // namespace vexil::features
