// The import script a save hands the tool (the script header and each wanted block whose
// selection changes), and the check of the export read back after the import.

#include "features/bios/bios_script.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "features/bios/detail/option_tokens.h"
#include "features/bios/detail/script_headers.h"
#include "features/bios/detail/script_text.h"

namespace vexil::features {

using namespace script;

namespace {

// Whether a block marks at least one option and every option it marks carries an index the
// import selected. Read as AppendTokens reads option lines, without making tokens: the check
// runs over every written block of a save.
bool HoldsWrittenIndex(std::string_view block, const std::vector<OptionToken>& written) {
  bool marked = false;
  const bool held = ForEachLine(block, [&](std::string_view line) {
    const auto t = TrimStartView(line);
    if (BiosScript::IsComment(t) || !BiosScript::IsOptionLine(t)) return true;
    const auto code = CodeOf(line);
    for (auto open = code.find('['); open != std::string_view::npos;) {
      const auto next = code.find('[', open + 1);
      const auto span = code.substr(open, next == std::string_view::npos ? std::string_view::npos : next - open);
      const auto close = span.find(']');
      if (close != std::string_view::npos && open > 0 && code[open - 1] == '*') {
        marked = true;
        const auto index = span.substr(1, close - 1);
        if (std::none_of(written.begin(), written.end(), [&](const OptionToken& w) { return EqualsIgnoringCase(w.Index, index); }))
          return false;
      }
      open = next;
    }
    return true;
  });
  return held && marked;
}

// Whether two token lists select the same options, in the same order.
bool SameSelection(const std::vector<TokenAt>& a, const std::vector<TokenAt>& b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && !a[i].Token.Selected) ++i;
    while (j < b.size() && !b[j].Token.Selected) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i++].Token != b[j++].Token) return false;
  }
}

// A wanted choice with its candidate lists made once: a name may have many blocks.
struct PreparedChoice {
  const WantedChoice* Choice = nullptr;
  std::vector<std::string> Recommended;  // the recommended value's candidates, bare
  std::vector<std::string> ByName;       // CandidatesOf without a default index: "]" before each
};

class PreparedChoices {
public:
  const PreparedChoice& Of(const WantedChoice& choice) {
    auto [at, added] = prepared_.try_emplace(&choice);
    if (added) {
      at->second.Choice = &choice;
      at->second.Recommended = BiosScript::CandidateValues(choice.RecommendedValue);
      if (choice.On) {
        at->second.ByName = ByName(at->second.Recommended);
      } else if (choice.FallbackDefault) {
        at->second.ByName = ByName(BiosScript::CandidateValues(*choice.FallbackDefault));
      }
    }
    return at->second;
  }

private:
  std::unordered_map<const WantedChoice*, PreparedChoice> prepared_;
};

// The working lists of AddBlock, kept from one block to the next: a save writes a hundred.
struct BlockScratch {
  std::vector<TokenAt> Before, After;
  std::vector<std::pair<std::size_t, std::string>> Rewritten;
};

// A line cut as StripComment cuts it, in place.
void StripCommentInPlace(std::string& line) {
  const auto at = line.find("//");
  if (at != std::string::npos) line.resize(TrimEndView(std::string_view(line).substr(0, at)).size());
}

// Adds one block of a wanted question, lines [begin, end) of `lines` (strings or views),
// when its rewrite changes what it selects. Only its option lines are rewritten, and only
// for a block that goes in are its lines copied.
template <class Lines>
void AddBlock(ImportScript& script, const Lines& lines, std::size_t begin, std::size_t end, std::string_view name,
              const PreparedChoice& prepared, std::size_t occurrence, BlockScratch& scratch) {
  const WantedChoice& choice = *prepared.Choice;
  auto& before = scratch.Before;
  before.clear();
  AppendBlockTokens(before, lines, begin, end);
  if (choice.KeepHeld && HeldOn(before, prepared.Recommended) == choice.On) {
    script.Unchanged.emplace_back(name);
    return;
  }
  if (before.empty()) {
    script.Optionless.emplace_back(name);
    return;
  }
  // As CandidatesOf: off selects the block's default by its index where it names one.
  std::optional<std::string> index = choice.On ? std::nullopt : DefaultIndexOf(lines, begin, end);
  const std::vector<std::string> byIndex = index ? std::vector<std::string>{"[" + *index + "]"} : std::vector<std::string>{};
  const auto& candidates = index ? byIndex : prepared.ByName;
  const auto target = candidates.empty() ? std::nullopt : TargetOption(before, candidates);
  if (!target) {
    script.Unmatched.emplace_back(name);
    return;
  }

  // The option lines rewritten (one without tokens stays as it is, selecting nothing either
  // way), and what they select read back from the new text.
  auto& rewritten = scratch.Rewritten;
  auto& after = scratch.After;
  rewritten.clear();
  after.clear();
  for (const TokenAt* at = before.data(); at != before.data() + before.size();) {
    const TokenAt* from = at;
    while (at != before.data() + before.size() && at->Line == from->Line) ++at;
    auto line = Remarked(lines[from->Line], from, at, &before[*target]);
    AppendTokens(after, line, from->Line);
    rewritten.emplace_back(from->Line, std::move(line));
  }
  // Already selected: nothing to hand the tool, and nothing is missing either.
  if (SameSelection(before, after)) {
    script.Unchanged.emplace_back(name);
    return;
  }
  std::vector<OptionToken> selected;
  for (auto& at : after)
    if (at.Token.Selected) selected.push_back(std::move(at.Token));
  if (selected.size() != 1) return;  // never sent without exactly one selection

  ++script.Moved;
  auto next = rewritten.begin();
  for (std::size_t i = begin; i < end; ++i) {
    if (next != rewritten.end() && next->first == i) {
      // A rewritten line goes in as it is, its comment cut where it lies. Only option lines
      // are rewritten, and a mark comes off or goes on right before a bracket, so the line
      // still opens with a mark, a bracket or "Options": never a help line.
      std::string& line = (next++)->second;
      StripCommentInPlace(line);
      script.Lines.push_back(std::move(line));
      continue;
    }
    const std::string_view line = lines[i];
    if (!BiosScript::IsHelpLine(TrimStartView(line))) script.Lines.push_back(BiosScript::StripComment(line));
  }
  script.Written.push_back({std::string(name), occurrence, std::move(selected)});
}

// Blocks of a wanted name so far, for the occurrence of the next one.
// Names are views into the export (its lines or its text), which outlive the count.
using OccurrenceCount = std::unordered_map<std::string_view, std::size_t, QuestionNameHash, QuestionNameEqual>;
std::size_t NextOccurrence(OccurrenceCount& seen, std::string_view name) { return seen[name]++; }

// One pass over the lines (strings or views); only the header and the blocks `wanted` names
// are copied.
template <class Lines>
ImportScript BuildImport(const Lines& exportLines, const WantedChoices& wanted) {
  struct At {
    std::string_view Name;
    std::size_t Begin, End;
  };
  std::vector<At> blocks;
  for (std::size_t i = 0; i < exportLines.size(); ++i) {
    const auto t = TrimStartView(exportLines[i]);
    if (!BiosScript::IsQuestionHeader(t)) continue;
    if (!blocks.empty()) blocks.back().End = i;
    blocks.push_back({NameView(t), i, exportLines.size()});
  }
  ImportScript script;
  const std::size_t headerEnd = blocks.empty() ? exportLines.size() : blocks.front().Begin;
  script.Lines.reserve(headerEnd);
  for (std::size_t i = 0; i < headerEnd; ++i) script.Lines.emplace_back(exportLines[i]);

  OccurrenceCount seen;
  PreparedChoices prepared;
  BlockScratch scratch;
  for (const auto& block : blocks) {
    if (block.Name.empty()) continue;
    const auto choice = wanted.find(block.Name);
    if (choice == wanted.end()) continue;
    AddBlock(script, exportLines, block.Begin, block.End, block.Name, prepared.Of(choice->second),
             NextOccurrence(seen, block.Name), scratch);
  }
  return script;
}

}  // namespace

ImportScript BiosScript::BuildImportScript(const ScriptLines& exportLines, const WantedChoices& wanted) {
  return BuildImport(exportLines, wanted);
}

ImportScript BiosScript::BuildImportScript(const LineViews& exportLines, const WantedChoices& wanted) {
  return BuildImport(exportLines, wanted);
}

ImportScript BiosScript::BuildImportScript(std::string_view text, const WantedChoices& wanted) {
  ImportScript script;
  NameFilter filter;
  for (const auto& [name, choice] : wanted) filter.Add(name);
  const HeaderFilter headers(wanted, [](const auto& entry) -> std::string_view { return entry.first; });
  auto header = NextHeader(text, 0, true);
  // Room for the script header and the blocks a save commonly writes: a name may be asked
  // in a few places.
  script.Lines.reserve(16 + wanted.size() * 2 * kBlockLines);
  for (const auto line : ReadLineViews(text.substr(0, header.Begin))) script.Lines.emplace_back(line);
  OccurrenceCount seen;
  PreparedChoices prepared;
  BlockScratch scratch;
  LineViews lines;  // of the block at hand, its room kept for the next
  while (header.Begin < text.size()) {
    const auto next = NextHeader(text, header.Begin + 1, true);
    const auto name = headers.MayName(text, header) ? HeaderName(text, header, true) : std::string_view();
    if (const auto choice = name.empty() || !filter.MayHold(name) ? wanted.end() : wanted.find(name);
        choice != wanted.end()) {
      lines.clear();
      ForEachLine(text.substr(header.Begin, next.Begin - header.Begin), [&](std::string_view line) {
        lines.push_back(line);
        return true;
      });
      AddBlock(script, lines, 0, lines.size(), name, prepared.Of(choice->second), NextOccurrence(seen, name), scratch);
    }
    header = next;
  }
  return script;
}

namespace {

// A header's name in a form for keys: blocks of one name are told apart by their order.
std::string BlockKey(std::string_view name, std::size_t occurrence) {
  return Lower(name) + '\n' + std::to_string(occurrence);
}

// A block's lines without comments, empty lines and differences of spacing.
std::vector<std::string> NormalizedBlock(const LineViews& lines) {
  std::vector<std::string> out;
  for (const auto raw : lines) {
    const std::string cut = BiosScript::StripComment(raw.find("\"*\"") == std::string_view::npos ? std::string(raw) : WithoutQuotedStar(raw));
    const auto trimmed = TrimView(cut);
    if (trimmed.empty()) continue;
    // Runs of white space count as one: two exports may align their columns differently.
    std::string line;
    bool space = false;
    for (std::size_t at = 0; at < trimmed.size();) {
      if (const auto len = WhiteSpaceAt(trimmed, at)) {
        space = true;
        at += len;
        continue;
      }
      if (space) line += ' ';
      space = false;
      line += trimmed[at++];
    }
    out.push_back(std::move(line));
  }
  return out;
}

void AddOnce(std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (EqualsIgnoringCase(n, name)) return;
  names.push_back(name);
}

// A question block of a text: its header's name (empty for none) and its text up to the next
// header, lines cut as ReadLines cuts them.
struct TextBlock {
  std::string_view Name;
  std::string_view Text;
};

std::vector<TextBlock> TextBlocks(std::string_view text) {
  std::vector<TextBlock> blocks;
  blocks.reserve(text.size() / 256 + 1);  // blocks of a real export run to a few hundred bytes
  auto header = NextHeader(text, 0, true);
  while (header.Begin < text.size()) {
    const auto next = NextHeader(text, header.Begin + 1, true);
    blocks.push_back({HeaderName(text, header, true), text.substr(header.Begin, next.Begin - header.Begin)});
    header = next;
  }
  return blocks;
}

// For each block of `before`, its block in `after`: the one at the same place when both
// name the same questions in the same order (as two exports of one firmware do), else the
// one of the same name and order among that name.
std::vector<const TextBlock*> Partners(const std::vector<TextBlock>& before, const std::vector<TextBlock>& after,
                                       std::vector<bool>& matched) {
  std::vector<const TextBlock*> partner(before.size(), nullptr);
  matched.assign(after.size(), false);
  bool aligned = before.size() == after.size();
  for (std::size_t i = 0; aligned && i < before.size(); ++i) aligned = EqualsIgnoringCase(before[i].Name, after[i].Name);
  if (aligned) {
    for (std::size_t i = 0; i < before.size(); ++i) partner[i] = &after[i];
    matched.assign(after.size(), true);
    return partner;
  }
  const auto keys = [](const std::vector<TextBlock>& blocks) {
    std::vector<std::string> out(blocks.size());
    OccurrenceCount seen;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (!blocks[i].Name.empty()) out[i] = BlockKey(blocks[i].Name, NextOccurrence(seen, blocks[i].Name));
    return out;
  };
  const auto beforeKeys = keys(before), afterKeys = keys(after);
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::size_t j = 0; j < after.size(); ++j)
    if (!after[j].Name.empty()) at.emplace(afterKeys[j], j);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].Name.empty()) continue;
    if (const auto found = at.find(beforeKeys[i]); found != at.end()) {
      partner[i] = &after[found->second];
      matched[found->second] = true;
    }
  }
  return partner;
}

std::string Joined(const ScriptLines& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

ImportCheck BiosScript::CheckImport(std::string_view before, const ImportScript& import, std::string_view after) {
  ImportCheck check;
  const auto beforeBlocks = TextBlocks(before), afterBlocks = TextBlocks(after);
  std::vector<bool> matched;
  const auto partner = Partners(beforeBlocks, afterBlocks, matched);

  // The written blocks by name and order among that name; only their names are counted.
  // Each name's entry also counts its blocks met so far.
  struct Written {
    std::vector<const WrittenQuestion*> ByOccurrence;
    std::size_t Seen = 0;
  };
  NameFilter filter;
  std::unordered_map<std::string_view, Written, QuestionNameHash, QuestionNameEqual> written;
  written.reserve(import.Written.size());
  for (const auto& w : import.Written) {
    filter.Add(w.Name);
    auto& list = written[w.Name].ByOccurrence;
    if (list.size() <= w.Occurrence) list.resize(w.Occurrence + 1, nullptr);
    list[w.Occurrence] = &w;
  }
  const auto writtenAs = [&](std::string_view name) -> const WrittenQuestion* {
    if (!filter.MayHold(name)) return nullptr;
    const auto found = written.find(name);
    if (found == written.end()) return nullptr;
    const std::size_t occurrence = found->second.Seen++;
    return occurrence < found->second.ByOccurrence.size() ? found->second.ByOccurrence[occurrence] : nullptr;
  };

  for (std::size_t i = 0; i < beforeBlocks.size(); ++i) {
    const auto& block = beforeBlocks[i];
    if (block.Name.empty()) continue;
    const TextBlock* now = partner[i];
    if (const auto* w = writtenAs(block.Name)) {
      if (!now || !HoldsWrittenIndex(now->Text, w->Selected)) AddOnce(check.NotApplied, std::string(block.Name));
    } else if (!now || (now->Text != block.Text &&
                        NormalizedBlock(ReadLineViews(block.Text)) != NormalizedBlock(ReadLineViews(now->Text)))) {
      AddOnce(check.Unexpected, std::string(block.Name));
    }
  }
  for (std::size_t j = 0; j < afterBlocks.size(); ++j)
    if (!matched[j] && !afterBlocks[j].Name.empty()) AddOnce(check.Unexpected, std::string(afterBlocks[j].Name));
  return check;
}

ImportCheck BiosScript::CheckImport(const ScriptLines& before, const ImportScript& import, const ScriptLines& after) {
  return CheckImport(std::string_view(Joined(before)), import, std::string_view(Joined(after)));
}

}  // namespace vexil::features
