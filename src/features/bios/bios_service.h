#pragma once
// The BIOS settings behind the BIOS page: the board's setup-variable tool exports the
// firmware's setup questions as a script, the catalog that came with the login is matched
// against it, and a save hands the tool a reduced script to import and then reads the
// settings back to check that exactly the asked-for questions changed.
//
// One operation at a time: initialisations and saves of any thread wait for each other, so
// two runs of the tool (or a download over a tool that is running) never overlap. An
// export is ended after 10 minutes, and an operation that waited 10 minutes for another
// gives up with a message. An import is never cut short: ending the tool half-way through a
// firmware write could leave the firmware half-written, so the page waits for the answer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/bios/bios_script.h"
#include "json/json_entry.h"
#include "tweaks/bios_catalog.h"

namespace vexil::features {

// One setup question of a catalog item that this firmware has.
struct BiosToggle {
  std::string Id;  // item id, "::", question name as the catalog writes it
  std::string QuestionName;
  std::string RecommendedValue;
  std::optional<std::string> FallbackDefault;
  // The firmware may ask one question in several places (blocks of one name), and a save
  // writes every one of them: the state is theirs together.
  bool Checked = false;                    // every block selects a recommended option now
  bool DefaultMatchesRecommended = false;  // every block's factory default is a recommended option
  // The names of the options a save selects when the toggle is on / off, as the export of
  // this initialisation reads; none when no option matches (the save then fails by name)
  // or when the blocks would get different options.
  std::optional<std::string> OnOption;
  std::optional<std::string> OffOption;
  bool Mixed = false;  // some blocks are on and some are not: Checked is false
  // Only when the blocks would get different options: each block's, in file order (empty
  // when none of its options matches).
  std::optional<std::vector<std::string>> OnOptions;
  std::optional<std::vector<std::string>> OffOptions;

  bool operator==(const BiosToggle&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BiosSubgroup {
  std::string Id;
  std::string Name;
  std::optional<std::string> Description;
  bool Available = false;  // has at least one toggle
  std::vector<BiosToggle> Toggles;

  bool operator==(const BiosSubgroup&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BiosTweakGroup {
  std::string Id;
  std::string Title;
  std::vector<BiosSubgroup> Subgroups;

  bool operator==(const BiosTweakGroup&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BiosInitResult {
  bool Compatible = false;
  std::optional<std::string> ErrorMessage;
  std::string CpuManufacturer;
  std::vector<BiosTweakGroup> Groups;
  bool NeedsVendor = false;
  bool OfferShare = false;

  bool operator==(const BiosInitResult&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BiosApplyResult {
  bool Success = false;
  std::string Message;

  bool operator==(const BiosApplyResult&) const = default;
  [[nodiscard]] std::string ToString() const;
};

class BiosService : public BiosScript {
public:
  // Finds the CPU maker (the processor name, else `vendor` when it is exactly "Intel" or
  // "AMD"), prepares the tool, exports and reads the firmware's settings and matches the
  // session's catalog. Every expected failure is a result with its message; faults outside
  // those steps (the machine information, a malformed catalog) throw.
  [[nodiscard]] static BiosInitResult Initialize(const std::optional<std::string>& vendor);
  [[nodiscard]] static std::future<BiosInitResult> InitializeAsync(std::optional<std::string> vendor);

  // Saves the wanted states (toggle id to on; a toggle not named keeps its state of `last`,
  // a Mixed one is then left as the firmware holds it, and of toggles naming one question
  // the last one decides, a toggle left as drawn never undoing another's change: the reply
  // then names the rows left as drawn, which hold the written value too). A place of a
  // question that offers no option (a number to type) is neither written nor read for its
  // state. The firmware is exported
  // afresh and only the questions it does not already hold as wanted are imported, so a
  // value the catalog does not know is never rewritten for a toggle left as it was. A
  // question to change that the fresh export cannot take (gone, or no option matches) fails
  // the save by name. After the import the settings are exported again and compared: every
  // written question must select what was written and no other question may differ.
  // Never throws.
  [[nodiscard]] static BiosApplyResult Apply(const std::map<std::string, bool>& states, const BiosInitResult& last);
  [[nodiscard]] static std::future<BiosApplyResult> ApplyAsync(std::map<std::string, bool> states,
                                                               std::shared_ptr<const BiosInitResult> last);

  // The CPU maker: "Intel" when the processor name holds it, else "AMD" when it holds that
  // (exact letter case), else `vendor` when it is exactly "Intel" or "AMD"; none otherwise.
  [[nodiscard]] static std::optional<std::string> CpuManufacturerFor(std::string_view cpuName,
                                                                     const std::optional<std::string>& vendor);

  // Runs the tool with an argument text once it and every executable and library of its
  // folder pass the signer test (on every run: the folder outlives its download), and
  // returns its joined, trimmed output. `limit` ends a
  // run that takes longer (ProcessTimeoutError); none waits for the exit however long.
  // Throws when the tool is missing, it or a file beside it is not signed by the expected
  // publisher exactly, or it cannot be started.
  [[nodiscard]] static std::string RunScewin(const std::string& arguments,
                                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The catalog's groups for the maker, their items as subgroups and the settings whose
  // question the export has as toggles, with the options a save would select (from the
  // maps' blocks).
  [[nodiscard]] static std::vector<BiosTweakGroup> BuildGroupsFromCatalog(
      std::string_view cpuManufacturer, const std::vector<tweaks::BiosTweakGroupDef>& catalog, const ExportMaps& maps);

  // Every question name the catalog's settings give.
  [[nodiscard]] static QuestionNameSet CatalogQuestions(const std::vector<tweaks::BiosTweakGroupDef>& catalog);

  // Records the outcome of a save ("tweak_applied" or "tweak_failed").
  static void TrackApply(bool success, std::string_view detail);

  // The tool's own folder, which only its verified download fills (never the shared
  // downloads root, where any tweak's archive unpacks), and its executable there:
  // "SCEWIN", "SCEWIN_64.exe".
  [[nodiscard]] static std::filesystem::path ToolFolder();
  [[nodiscard]] static std::filesystem::path ToolPath();
  // A working script's text, decoded (DecodeText; `windows1252` tells whether it was read in
  // that code page). Throws with the reason when the file cannot be read or is not text.
  [[nodiscard]] static std::string ReadExport(const std::filesystem::path& path, bool* windows1252 = nullptr);
  // Removes a working script; never fails.
  static void TryDeleteExport(const std::filesystem::path& path) noexcept;
  // A short part of the tool's output (or of an error's text) that is fit for analytics:
  // file paths replaced by "<path>", white space runs folded, at most 200 bytes (never a
  // cut character).
  [[nodiscard]] static std::string RedactToolOutput(std::string_view output);

  // What records a save's outcome; the start-up wires it to the analytics outbox. Tests set
  // their own. Empty: nothing is recorded.
  using AnalyticsSink = std::function<void(const std::string& event, const std::map<std::string, std::string>& props)>;
  static void SetAnalyticsSink(AnalyticsSink sink);

  // What runs the tool in place of RunScewin, for benchmarks of the script work: takes the
  // argument text, returns the output. Honoured only by a build with the test option
  // (VEXIL_TEST_HOOKS), as it passes over the signer test. Empty: the tool runs.
  using ToolRunner = std::function<std::string(const std::string& arguments)>;
  static void SetToolRunnerForTests(ToolRunner runner);
};

}  // namespace vexil::features

VEXIL_JSON_RECORD(vexil::features::BiosToggle, VEXIL_FIELD(Id), VEXIL_FIELD(QuestionName), VEXIL_FIELD(RecommendedValue),
                  VEXIL_FIELD(FallbackDefault), VEXIL_FIELD(Checked), VEXIL_FIELD(DefaultMatchesRecommended),
                  VEXIL_FIELD(OnOption), VEXIL_FIELD(OffOption), VEXIL_FIELD(Mixed), VEXIL_FIELD(OnOptions),
                  VEXIL_FIELD(OffOptions))
VEXIL_JSON_RECORD(vexil::features::BiosSubgroup, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Description),
                  VEXIL_FIELD(Available), VEXIL_FIELD(Toggles))
VEXIL_JSON_RECORD(vexil::features::BiosTweakGroup, VEXIL_FIELD(Id), VEXIL_FIELD(Title), VEXIL_FIELD(Subgroups))
VEXIL_JSON_RECORD(vexil::features::BiosInitResult, VEXIL_FIELD(Compatible), VEXIL_FIELD(ErrorMessage),
                  VEXIL_FIELD(CpuManufacturer), VEXIL_FIELD(Groups), VEXIL_FIELD(NeedsVendor), VEXIL_FIELD(OfferShare))
VEXIL_JSON_RECORD(vexil::features::BiosApplyResult, VEXIL_FIELD(Success), VEXIL_FIELD(Message))
