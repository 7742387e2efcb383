// Reads arbitrary bytes as an exported setup script, runs every reader over both line
// splits, and asks for a new selection in every named block. The import script must read
// back as written, and each question it holds must select exactly one option, the one the
// rewrite chose, wherever its options share a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "features/bios/bios_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexil::features::BiosScript;
  std::string error;
  const auto text = BiosScript::DecodeText(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (!text) {
    if (error.empty()) std::abort();
    return 0;
  }
  const auto split = BiosScript::SplitLines(*text);
  const auto active = BiosScript::ParseActiveQuestionNames(split);
  const auto selected = BiosScript::ParseTweakOptionsMap(split);
  const auto defaults = BiosScript::ParseBiosDefaultMap(split);

  // The one-pass reader, for some of the questions, reads what the three readers read of them.
  vexil::features::QuestionNameSet some;
  for (const auto& name : active)
    if (name.size() % 2 == size % 2) some.insert(name);
  const auto maps = BiosScript::ParseExportMaps(*text, &some);
  const auto same = [&](const vexil::features::QuestionMap& whole, const vexil::features::QuestionMap& part) {
    std::size_t kept = 0;
    for (const auto& [name, value] : whole) {
      if (!some.count(name)) continue;
      ++kept;
      const auto found = part.find(name);
      if (found == part.end() || found->second != value) return false;
    }
    return kept == part.size();
  };
  if (maps.Active != some || !same(selected, maps.Selected) || !same(defaults, maps.Defaults)) std::abort();

  const auto lines = BiosScript::ReadLines(*text);
  vexil::features::WantedChoices wanted;
  for (const auto& block : BiosScript::Blocks(lines)) {
    if (!block.Name) continue;
    const auto indexes = BiosScript::OptionLineIndexes(lines, block);
    (void)BiosScript::BiosDefaultIndex(lines, block.Begin, block.End);
    if (indexes.empty()) continue;
    const auto tokens = BiosScript::OptionTokens(lines[indexes.back()]);
    const bool on = (block.Begin + size) % 3 != 0;
    wanted.insert_or_assign(*block.Name, vexil::features::WantedChoice{
                                             tokens.empty() ? std::string("Enabled") : tokens.back().Name,
                                             tokens.empty() ? std::nullopt : std::optional<std::string>(tokens.front().Name),
                                             on});
  }
  const auto import = BiosScript::BuildImportScript(lines, wanted);
  if (import.Moved != static_cast<int>(import.Written.size())) std::abort();

  // The import is what the public steps make of each wanted block on its own: its candidates,
  // the rewrite, and the selections before and after.
  {
    vexil::features::ImportScript plain;
    std::unordered_map<std::string, std::size_t> seen;
    const auto blocks = BiosScript::Blocks(lines);
    const std::size_t headerEnd = blocks.empty() ? lines.size() : blocks.front().Begin;
    plain.Lines.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(headerEnd));
    for (const auto& block : blocks) {
      if (!block.Name) continue;
      const auto choice = wanted.find(*block.Name);
      if (choice == wanted.end()) continue;
      std::string folded = *block.Name;
      for (char& c : folded) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      const std::size_t occurrence = seen[folded]++;
      vexil::features::ScriptLines own(lines.begin() + static_cast<std::ptrdiff_t>(block.Begin),
                                       lines.begin() + static_cast<std::ptrdiff_t>(block.End));
      const vexil::features::ScriptBlock local{block.Name, 0, own.size()};
      const auto candidates = BiosScript::BlockCandidates(choice->second, own, local);
      if (candidates.empty()) continue;
      const auto before = BiosScript::SelectedOptions(own, local);
      bool moved = false;
      if (!BiosScript::WriteSelectedOption(own, BiosScript::OptionLineIndexes(own, local), candidates, moved)) continue;
      auto after = BiosScript::SelectedOptions(own, local);
      if (after == before) {
        plain.Unchanged.push_back(*block.Name);
        continue;
      }
      if (after.size() != 1) continue;
      ++plain.Moved;
      for (const auto& line : own)
        if (!BiosScript::IsHelpLine(BiosScript::TrimStart(line))) plain.Lines.push_back(BiosScript::StripComment(line));
      plain.Written.push_back({*block.Name, occurrence, std::move(after)});
    }
    if (plain.Lines != import.Lines || plain.Moved != import.Moved || plain.Unchanged != import.Unchanged ||
        plain.Written.size() != import.Written.size())
      std::abort();
    for (std::size_t i = 0; i < plain.Written.size(); ++i) {
      const auto &a = plain.Written[i], &b = import.Written[i];
      if (a.Name != b.Name || a.Occurrence != b.Occurrence || a.Selected != b.Selected) std::abort();
    }
  }

  // The export's text gives the same import as its lines.
  const auto fromText = BiosScript::BuildImportScript(std::string_view(*text), wanted);
  if (fromText.Lines != import.Lines || fromText.Moved != import.Moved || fromText.Unchanged != import.Unchanged ||
      fromText.Written.size() != import.Written.size())
    std::abort();
  for (std::size_t i = 0; i < import.Written.size(); ++i) {
    const auto &a = import.Written[i], &b = fromText.Written[i];
    if (a.Name != b.Name || a.Occurrence != b.Occurrence || a.Selected != b.Selected) std::abort();
  }

  // The option named before a save is the one the first written block of that name selects
  // (a name that runs into the marks of its neighbours may lose a star as they move).
  const auto plain = [](std::string_view name) {
    while (!name.empty() && name.back() == '*') name = BiosScript::TrimEnd(name.substr(0, name.size() - 1));
    return std::string(name);
  };
  for (const auto& written : import.Written) {
    if (written.Occurrence != 0) continue;
    for (const auto& block : BiosScript::Blocks(lines)) {
      if (block.Name != written.Name) continue;
      const vexil::features::ScriptLines own(lines.begin() + block.Begin, lines.begin() + block.End);
      const auto chosen = BiosScript::ChosenOptionName(own, wanted.at(written.Name));
      if (!chosen || plain(*chosen) != plain(written.Selected.front().Name)) std::abort();
      break;
    }
  }

  // The import goes to the tool as a file: it must read back line for line (a mark in
  // front, so text that begins like one is read as text).
  std::string again;
  const auto reread = BiosScript::DecodeText("\xEF\xBB\xBF" + BiosScript::EncodeLines(import.Lines), again);
  if (!reread || BiosScript::ReadLines(*reread) != import.Lines) std::abort();

  // Written blocks keep their file order, one import block each, with exactly one mark.
  const auto blocks = BiosScript::Blocks(import.Lines);
  if (blocks.size() != import.Written.size()) std::abort();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& written = import.Written[i];
    if (written.Selected.size() != 1 || BiosScript::SelectedOptions(import.Lines, blocks[i]) != written.Selected) std::abort();
  }

  // Text read in the system code page goes back as the same bytes.
  bool windows1252 = false;
  std::string ignored;
  if (BiosScript::DecodeText(std::string_view(reinterpret_cast<const char*>(data), size), ignored, &windows1252) &&
      windows1252 && BiosScript::EncodeWindows1252(*text) != std::string(reinterpret_cast<const char*>(data), size))
    std::abort();
  return 0;
}
