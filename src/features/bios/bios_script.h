#pragma once
// The text of the firmware setup tool's scripts: reading an export, moving the selection
// mark of a question, and making the reduced script that goes back to the tool for import.
//
// A script is a header followed by question blocks, each opened by its header line:
//
//   Setup Question	= VT-d
//   Help String	= Enables IO virtualization.
//   BIOS Default	=[01]Enabled
//   Options	=*[01]Enabled	// Move "*" to the desired Option
//            [00]Disabled
//
// The selected option carries a "*" right before its bracket. Question names compare
// without regard to letter case (ASCII letters; other characters exactly). Text is UTF-8
// once decoded; white space is any Unicode white-space character.
//
// Nothing here throws on odd text: lines that fit no rule are passed over, and a question
// without a selected or default line is simply absent from that map.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexil::features {

using ScriptLines = std::vector<std::string>;
using LineViews = std::vector<std::string_view>;  // lines of a text held elsewhere

// Hash and equality of question names without regard to ASCII letter case; transparent, so
// a string_view finds a stored string.
struct QuestionNameHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view name) const noexcept;
};
struct QuestionNameEqual {
  using is_transparent = void;
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using QuestionNameSet = std::unordered_set<std::string, QuestionNameHash, QuestionNameEqual>;
using QuestionMap = std::unordered_map<std::string, std::string, QuestionNameHash, QuestionNameEqual>;

// One option of a question, as in *[01]Enabled.
struct OptionToken {
  std::string Index;  // "01"
  std::string Name;   // "Enabled", trimmed
  bool Selected = false;

  bool operator==(const OptionToken&) const = default;
};

// What a save asks of one question: its catalog values and the wanted state.
struct WantedChoice {
  std::string RecommendedValue;                // "|" list; selected when on
  std::optional<std::string> FallbackDefault;  // "|" list; selected when off and the block names no default
  bool On = false;
  // A block already on (or off) as wanted, by IsOn, is left as it is: a value the catalog
  // does not know, or another recommended one, is not rewritten.
  bool KeepHeld = false;
};
using WantedChoices = std::unordered_map<std::string, WantedChoice, QuestionNameHash, QuestionNameEqual>;

// One question block: its lines [Begin, End) and its name (none for a nameless header).
struct ScriptBlock {
  std::optional<std::string> Name;
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// A block that went into an import script, with the options it selects there.
struct WrittenQuestion {
  std::string Name;
  std::size_t Occurrence = 0;  // 0 for the first block of that name in the export, 1 for the next...
  std::vector<OptionToken> Selected;
};

struct ImportScript {
  ScriptLines Lines;
  int Moved = 0;  // blocks whose selection mark moved
  std::vector<WrittenQuestion> Written;
  std::vector<std::string> Unchanged;  // named blocks left out because they already select the target
  std::vector<std::string> Unmatched;  // named blocks left out because no option matches the choice
  // Named blocks left out because they offer no option at all (a number or a text to type):
  // a question asked both so and with options takes its change in its option places.
  std::vector<std::string> Optionless;
};

// Every block of a name, in file order: firmware may ask one question in several places.
using QuestionBlocks = std::unordered_map<std::string, std::vector<ScriptLines>, QuestionNameHash, QuestionNameEqual>;

// The three maps of an export (ParseActiveQuestionNames, ParseTweakOptionsMap,
// ParseBiosDefaultMap), read together, and the lines of each question's blocks.
struct ExportMaps {
  QuestionNameSet Active;
  QuestionMap Selected;
  QuestionMap Defaults;
  QuestionBlocks Blocks;
};

// What reading the settings back after an import shows, by question name.
struct ImportCheck {
  std::vector<std::string> NotApplied;  // written, but not selecting what was written
  std::vector<std::string> Unexpected;  // not written, but changed (or gone, or new)

  [[nodiscard]] bool Holds() const noexcept { return NotApplied.empty() && Unexpected.empty(); }
};

class BiosScript {
public:
  // --- text ---

  // The file's bytes as UTF-8 text. A byte-order mark decides the encoding (UTF-8, UTF-16
  // LE/BE, UTF-32 LE/BE) and is dropped; without one the bytes are UTF-8, or Windows-1252
  // when they are not valid UTF-8 (`windows1252` then says so: EncodeWindows1252 gives the
  // same bytes back). None, with the reason in `error`, for bytes that are not valid in their
  // marked encoding and for text holding NUL characters (which is what UTF-16 without a
  // byte-order mark looks like).
  [[nodiscard]] static std::optional<std::string> DecodeText(std::string_view bytes, std::string& error,
                                                             bool* windows1252 = nullptr);
  // DecodeText into the bytes' own string: false, with the reason in `error` and `text`
  // unspecified, where DecodeText gives none. Windows-1252 text is widened in place.
  [[nodiscard]] static bool DecodeTextInPlace(std::string& text, std::string& error, bool* windows1252 = nullptr);
  // Whether DecodeText gives the bytes back as they are: valid UTF-8 without a byte-order
  // mark and without NUL.
  [[nodiscard]] static bool IsPlainUtf8(std::string_view bytes);
  // UTF-8 text as Windows-1252 bytes; none when it holds a character that code page lacks.
  [[nodiscard]] static std::optional<std::string> EncodeWindows1252(std::string_view text);
  // Lines ended by CR LF or a lone LF; a lone CR stays inside its line; N line ends give
  // N + 1 lines, so empty lines (the last one too) remain.
  [[nodiscard]] static ScriptLines SplitLines(std::string_view text);
  // Lines ended by CR LF, LF or a lone CR, as a line reader reads them: a line end at the
  // very end of the text opens no further line.
  [[nodiscard]] static ScriptLines ReadLines(std::string_view text);
  // ReadLines without copies: views into `text`, which must outlive them.
  [[nodiscard]] static LineViews ReadLineViews(std::string_view text);
  // An import file: UTF-8 without byte-order mark, every line followed by CR LF.
  [[nodiscard]] static std::string EncodeLines(const ScriptLines& lines);

  [[nodiscard]] static std::string_view Trim(std::string_view text) noexcept;
  [[nodiscard]] static std::string_view TrimStart(std::string_view text) noexcept;
  [[nodiscard]] static std::string_view TrimEnd(std::string_view text) noexcept;

  // --- line kinds; each takes a line whose leading white space is already removed ---

  // (The first byte is looked at before the rest: most lines differ there.)
  [[nodiscard]] static bool IsComment(std::string_view line) noexcept {
    return line.size() >= 2 && line[0] == '/' && line[1] == '/';
  }
  [[nodiscard]] static bool IsQuestionHeader(std::string_view line) noexcept {
    return !line.empty() && line[0] == 'S' && line.starts_with("Setup Question");
  }
  [[nodiscard]] static bool IsDefaultLine(std::string_view line) noexcept {
    return !line.empty() && line[0] == 'B' && line.starts_with("BIOS Default");
  }
  [[nodiscard]] static bool IsHelpLine(std::string_view line) noexcept {
    return !line.empty() && line[0] == 'H' && line.starts_with("Help String");
  }
  [[nodiscard]] static bool IsOptionLine(std::string_view line) noexcept {
    return !line.empty() && (line[0] == '[' || line[0] == '*' || (line[0] == 'O' && line.starts_with("Options")));
  }
  // The name of a header line: the text after its first "=", trimmed; none when there is no
  // "=" or nothing but white space follows it.
  [[nodiscard]] static std::optional<std::string> QuestionName(std::string_view header);

  // --- readers ---

  // The line cut before its first "//", trailing white space removed; a line without "//"
  // comes back unchanged.
  [[nodiscard]] static std::string StripComment(std::string_view line);
  // The names of every header that has one.
  [[nodiscard]] static QuestionNameSet ParseActiveQuestionNames(const ScriptLines& lines);
  // Name to the first line after its header that holds a star once every "\"*\"" is
  // removed; the value is that trimmed line without the "\"*\"" texts. A nameless header
  // leaves the question before it pending.
  [[nodiscard]] static QuestionMap ParseTweakOptionsMap(const ScriptLines& lines);
  // Name to the text after the first "]" of its first default line, trimmed (the whole
  // trimmed line when there is no "]" or nothing follows it). A nameless header ends the
  // question before it.
  [[nodiscard]] static QuestionMap ParseBiosDefaultMap(const ScriptLines& lines);
  // The maps in one pass over a text split as SplitLines splits it, copying only the lines
  // of the blocks it keeps; with `only`, just for those questions (a catalog names a few
  // dozen of the thousands a firmware has).
  [[nodiscard]] static ExportMaps ParseExportMaps(std::string_view text, const QuestionNameSet* only = nullptr);
  // The index of the block's default option: the text between the first "[" and the next
  // "]" of the first default line in [begin, end) that has at least one character there.
  [[nodiscard]] static std::optional<std::string> BiosDefaultIndex(const ScriptLines& lines, std::size_t begin,
                                                                   std::size_t end);
  // A "|" list split into its pieces, each trimmed, empty ones dropped, order kept.
  [[nodiscard]] static std::vector<std::string> CandidateValues(std::string_view list);

  // The option tokens of a line, comments and "\"*\"" texts left out.
  [[nodiscard]] static std::vector<OptionToken> OptionTokens(std::string_view line);
  // The one rule by which a catalog value names an option, for reading and for writing: the
  // option's name begins with it, ignoring case ("Auto" names "Automatic"). An empty value
  // names nothing, and an index is no part of a name.
  [[nodiscard]] static bool OptionNameMatches(std::string_view name, std::string_view candidate) noexcept;
  // Whether a selected option of the line is named by one of the candidates.
  [[nodiscard]] static bool SelectedOptionMatches(std::string_view line, const std::vector<std::string>& candidates);
  // Whether a block (its lines) is on: it marks an option, and each option it marks carries
  // the index of an option that a candidate of the recommended value names. Firmware keeps
  // only the index, so after a write every option with that index reads as marked; an empty
  // value is never on.
  [[nodiscard]] static bool IsOn(const ScriptLines& block, std::string_view recommendedValue);
  // Whether a default value (the option name after its bracket) is named by a candidate.
  [[nodiscard]] static bool DefaultValueMatches(std::string_view value, const std::vector<std::string>& candidates);

  // --- the rewrite ---

  // Moves the mark among the option lines `optionLines` (indexes into `lines`) to one option:
  // the candidates are tried in order, "[index]" naming an option by its index and "]name"
  // by its name (OptionNameMatches; an option named whole before one that only begins with
  // it, then in line order). Every other mark comes off, so exactly one option is selected;
  // comments are left as they are. False, with nothing touched, when no candidate names an
  // option; true after the rewrite, with `moved` telling whether the selection changed.
  [[nodiscard]] static bool WriteSelectedOption(ScriptLines& lines, const std::vector<std::size_t>& optionLines,
                                                const std::vector<std::string>& candidates, bool& moved);

  // The question blocks in file order; the lines before the first are the script header.
  [[nodiscard]] static std::vector<ScriptBlock> Blocks(const ScriptLines& lines);
  // The indexes of a block's option lines.
  [[nodiscard]] static std::vector<std::size_t> OptionLineIndexes(const ScriptLines& lines, const ScriptBlock& block);
  // The candidates of a wanted choice for one block: on gives "]" before each recommended
  // candidate; off gives "[index]" of the block's default, else "]" before each fallback
  // candidate. Empty when the choice selects nothing here.
  [[nodiscard]] static std::vector<std::string> BlockCandidates(const WantedChoice& choice, const ScriptLines& lines,
                                                                const ScriptBlock& block);

  // The import script for an export: the script header unchanged, then each named block of
  // `wanted` whose selection the rewrite changes, without help lines and with comments cut.
  // A block whose selection already is the target (listed in Unchanged) or whose options
  // match no candidate is left out, so the tool is never handed a question that is not to
  // change.
  [[nodiscard]] static ImportScript BuildImportScript(const ScriptLines& exportLines, const WantedChoices& wanted);
  [[nodiscard]] static ImportScript BuildImportScript(const LineViews& exportLines, const WantedChoices& wanted);
  // The same for the text of an export, lines cut as ReadLines cuts them; only the script
  // header and the wanted blocks are split into lines.
  [[nodiscard]] static ImportScript BuildImportScript(std::string_view exportText, const WantedChoices& wanted);

  // The name of the option the rewrite of a block (its lines alone) selects for a wanted
  // choice, by the rule of WriteSelectedOption; none when no option matches. What a save
  // would write, for the page to name before it asks.
  [[nodiscard]] static std::optional<std::string> ChosenOptionName(const ScriptLines& block, const WantedChoice& choice);

  // What one block (its lines) shows of a question, read in one go: whether it is on (IsOn),
  // whether its default value is named by a recommended candidate (DefaultValueMatches of
  // its first default line), and the options the rewrite selects when on and when off
  // (ChosenOptionName). `choice.On` is not read. A block that offers no option (a number or
  // a text to type) reads as none of these: it has no part in a question's state.
  struct BlockReading {
    bool HasOptions = false;
    bool On = false;
    bool DefaultMatches = false;
    std::optional<std::string> OnOption, OffOption;
  };
  [[nodiscard]] static BlockReading ReadBlock(const ScriptLines& block, const WantedChoice& choice);

  // The options a block selects, over all its option lines in order.
  [[nodiscard]] static std::vector<OptionToken> SelectedOptions(const ScriptLines& lines, const ScriptBlock& block);

  // Compares the exports before and after an import: every option a written question marks
  // must carry the index the import selected (firmware stores the index, so options that
  // share it are all marked), and every other named question must read as before (its lines
  // compared without comments and surrounding white space). Blocks of one name are matched
  // by their order among that name.
  [[nodiscard]] static ImportCheck CheckImport(std::string_view before, const ImportScript& import,
                                               std::string_view after);
  [[nodiscard]] static ImportCheck CheckImport(const ScriptLines& before, const ImportScript& import,
                                               const ScriptLines& after);
};

}  // namespace vexil::features
