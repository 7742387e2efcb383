// Reads arbitrary bytes as an exported setup script, runs every reader over both line
// splits, and asks for a new selection in every named block. The import script must read
// back as written, and each question it holds must select exactly one option, the one the
// rewrite chose, wherever its options share a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
  (void)BiosScript::ParseActiveQuestionNames(split);
  (void)BiosScript::ParseTweakOptionsMap(split);
  (void)BiosScript::ParseBiosDefaultMap(split);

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
