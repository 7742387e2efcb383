// Question blocks and their names: the name rule (ASCII letter case aside), the maps an
// export gives by name (active, selected, default), read from its lines or in one pass over
// its text, and the blocks of a script with their option lines.

#include "features/bios/bios_script.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "features/bios/detail/script_headers.h"
#include "features/bios/detail/script_text.h"

namespace vexil::features {

using namespace script;

std::size_t QuestionNameHash::operator()(std::string_view name) const noexcept {
  // Eight bytes at a time, each with its 0x20 bit set: names that differ only in the case
  // of ASCII letters hash alike (so do a few other pairs, which equality then tells apart).
  constexpr std::uint64_t kFold = 0x2020202020202020ull;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
  const auto mix = [&](std::uint64_t word) {
    h ^= word | kFold;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  std::size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + at, 8);
    mix(word);
  }
  if (at < name.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, name.data() + at, name.size() - at);
    mix(word);
  }
  // Every bit of the last word reaches the low bits, which pick the bucket.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

bool QuestionNameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return EqualsIgnoringCase(a, b);
}

namespace {

// insert_or_assign by a view: the name is copied only for a new entry.
void Put(QuestionMap& map, std::string_view name, std::string value) {
  if (const auto found = map.find(name); found != map.end()) found->second = std::move(value);
  else map.emplace(std::string(name), std::move(value));
}

}  // namespace

ExportMaps BiosScript::ParseExportMaps(std::string_view text, const QuestionNameSet* only) {
  ExportMaps maps;
  NameFilter filter;
  const HeaderFilter headers =
      only ? HeaderFilter(*only, [](const std::string& name) -> std::string_view { return name; }) : HeaderFilter();
  if (only) {
    for (const auto& name : *only) filter.Add(name);
    maps.Active.reserve(only->size());
    maps.Selected.reserve(only->size());
    maps.Defaults.reserve(only->size());
    maps.Blocks.reserve(only->size());
  }
  const auto wanted = [&](std::string_view name) { return !only || (filter.MayHold(name) && only->count(name) != 0); };
  // The question each map waits for (empty: none), and whether it is kept; asked once per
  // header, not per line.
  std::string_view pendingSelected, pendingDefault;
  bool keepSelected = false, keepDefault = false;
  ScriptLines* block = nullptr;  // the block of a kept question, while it lasts
  std::size_t start = 0;
  while (start <= text.size()) {
    // Between a block that is not kept and the next header no line adds to the maps.
    // A header that is not kept leaves it so too (a nameless one only ends a default that
    // nothing waits for), so the search goes on to the first kept header.
    if (!block && (pendingSelected.empty() || !keepSelected) && (pendingDefault.empty() || !keepDefault)) {
      auto header = NextHeader(text, start, false);
      for (; header.Begin < text.size(); header = NextHeader(text, header.Begin + 1, false)) {
        if (!headers.MayName(text, header)) continue;
        const auto name = HeaderName(text, header, false);
        if (!name.empty() && wanted(name)) break;
      }
      if (header.Begin == text.size()) break;
      start = header.Begin;
    }
    // Lines as SplitLines cuts them: at LF, a CR before it dropped.
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    const auto t = TrimStartView(line);
    if (IsQuestionHeader(t)) {
      const auto name = NameView(t);
      const bool keep = !name.empty() && wanted(name);
      block = nullptr;
      if (keep) {
        // Looked up by the view first: a name of many blocks is copied once.
        if (maps.Active.find(name) == maps.Active.end()) maps.Active.emplace(name);
        auto blocks = maps.Blocks.find(name);
        if (blocks == maps.Blocks.end()) blocks = maps.Blocks.try_emplace(std::string(name)).first;
        block = &blocks->second.emplace_back();
        block->reserve(kBlockLines);
      }
      if (!name.empty()) {
        pendingSelected = name;  // a nameless header leaves the question before it pending here
        keepSelected = keep;
      }
      pendingDefault = name;  // ...but ends it here
      keepDefault = keep;
    }
    if (block) block->emplace_back(line);
    if (IsComment(t) || IsQuestionHeader(t)) continue;
    if (!pendingSelected.empty() && IsOptionLine(t) && CodeOf(t).find("*[") != std::string_view::npos) {
      if (keepSelected) Put(maps.Selected, pendingSelected, WithoutQuotedStar(TrimView(t)));
      pendingSelected = {};
    }
    if (!pendingDefault.empty() && IsDefaultLine(t)) {
      if (keepDefault) {
        Put(maps.Defaults, pendingDefault, std::string(DefaultValueOf(TrimView(t))));
      }
      pendingDefault = {};
    }
  }
  return maps;
}

std::optional<std::string> BiosScript::QuestionName(std::string_view header) {
  const auto eq = header.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto name = TrimView(header.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

QuestionNameSet BiosScript::ParseActiveQuestionNames(const ScriptLines& lines) {
  QuestionNameSet names;
  for (const auto& line : lines) {
    const auto t = TrimView(line);
    if (IsComment(t) || !IsQuestionHeader(t)) continue;
    if (auto name = QuestionName(t)) names.insert(std::move(*name));
  }
  return names;
}

namespace {

// Question name to a value that `take` reads from the first line after its header that it
// reads one from (each line trimmed; comments and headers are none). A nameless header leaves
// the question before it pending with `namelessKeeps`, and ends it otherwise.
template <class Take>
QuestionMap FirstAfterHeader(const ScriptLines& lines, bool namelessKeeps, Take take) {
  QuestionMap map;
  std::optional<std::string> pending;
  for (const auto& line : lines) {
    const auto t = TrimView(line);
    if (BiosScript::IsComment(t)) continue;
    if (BiosScript::IsQuestionHeader(t)) {
      auto name = BiosScript::QuestionName(t);
      if (name || !namelessKeeps) pending = std::move(name);
      continue;
    }
    if (!pending) continue;
    if (auto value = take(t)) {
      map.insert_or_assign(std::move(*pending), std::move(*value));
      pending.reset();
    }
  }
  return map;
}

}  // namespace

QuestionMap BiosScript::ParseTweakOptionsMap(const ScriptLines& lines) {
  return FirstAfterHeader(lines, true, [](std::string_view t) -> std::optional<std::string> {
    // Only a mark before an option's bracket counts: a help text may hold a star too.
    if (!IsOptionLine(t) || CodeOf(t).find("*[") == std::string_view::npos) return std::nullopt;
    return WithoutQuotedStar(t);
  });
}

QuestionMap BiosScript::ParseBiosDefaultMap(const ScriptLines& lines) {
  return FirstAfterHeader(lines, false, [](std::string_view t) -> std::optional<std::string> {
    if (!IsDefaultLine(t)) return std::nullopt;
    return std::string(DefaultValueOf(t));
  });
}

std::vector<ScriptBlock> BiosScript::Blocks(const ScriptLines& lines) {
  std::vector<ScriptBlock> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto t = TrimStartView(lines[i]);
    if (!IsQuestionHeader(t)) continue;
    if (!blocks.empty()) blocks.back().End = i;
    blocks.push_back({QuestionName(TrimView(t)), i, lines.size()});
  }
  return blocks;
}

std::vector<std::size_t> BiosScript::OptionLineIndexes(const ScriptLines& lines, const ScriptBlock& block) {
  std::vector<std::size_t> out;
  for (std::size_t i = block.Begin; i < block.End; ++i) {
    const auto t = TrimStartView(lines[i]);
    if (!IsComment(t) && IsOptionLine(t)) out.push_back(i);
  }
  return out;
}

}  // namespace vexil::features
