#include "features/bios/bios_service.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "core/session_state.h"
#include "core/settings.h"
#include "core/system_directories.h"
#include "features/downloads/authenticode_verifier.h"
#include "features/downloads/catalogs.h"
#include "features/downloads/download_service.h"
#include "features/machine/user_information_service.h"
#include "json/guid.h"
#include "tweaks/process_helper.h"
#include "util/error.h"
#include "util/scope_exit.h"
#include "util/thread_pool.h"
#include "platform/paths.h"

namespace vexil::features {
namespace {

constexpr std::string_view kExported = "Script file exported successfully";
constexpr std::string_view kImported = "Script file imported successfully";
constexpr std::string_view kNotModified = "System configuration not modified";
constexpr std::string_view kNotCompatible = "BIOS not compatible";
constexpr std::string_view kWritten = "BIOS settings written. A restart is required for the changes to take effect.";
constexpr std::string_view kNothingToChange = "not_modified: nothing to change (values already at target)";
constexpr std::string_view kNothingNeeded =
    "Nothing needed writing: your BIOS already holds every setting as the page shows it.";
constexpr std::size_t kDetailLimit = 600;
constexpr std::size_t kOutputLimit = 200;
constexpr std::size_t kNamesShown = 8;
// An export that hangs is ended (it only reads), and an operation queued behind others gives
// up. An import is waited for however long it takes: see the header.
constexpr std::chrono::minutes kExportLimit{10};
constexpr std::chrono::minutes kQueueLimit{10};
constexpr std::string_view kBusy = "Another BIOS operation is still running. Try again when it has finished.";

// Held for a whole operation, download included: the tool folder is rewritten by a download
// and the firmware by an import, and neither may meet another run.
// A lock whose wait can give up, built on a condition variable (the thread checker cannot
// follow the timed waits of std::timed_mutex and reports its unlocks as wrong).
class ToolLock {
public:
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_for(lock, wait, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
};
ToolLock g_toolMutex;
std::mutex g_hooksMutex;
BiosService::AnalyticsSink g_sink;
BiosService::ToolRunner g_runner;

BiosInitResult Failed(std::string manufacturer, std::string message, bool needsVendor = false) {
  BiosInitResult r;
  r.Compatible = false;
  r.ErrorMessage = std::move(message);
  r.CpuManufacturer = std::move(manufacturer);
  r.NeedsVendor = needsVendor;
  return r;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  const auto fold = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  return fold(text).find(fold(part)) != std::string::npos;
}

// At most `limit` bytes, never cutting a UTF-8 character.
std::string CutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string Quoted(const std::filesystem::path& path) { return tweaks::ProcessHelper::QuoteArgument(platform::paths::PathText(path)); }

std::string ExportArguments(const std::filesystem::path& script) {
  return "/o /lang en-US /s " + Quoted(script) + " /hb /d";
}

std::string ImportArguments(const std::filesystem::path& script) { return "/i /s " + Quoted(script) + " /hb /q"; }

std::filesystem::path NewWorkingScript() {
  return DownloadService::DownloadsRoot() / platform::paths::ToPath(json::Guid::NewGuid().ToString());
}

}  // namespace

namespace {

// No firmware's settings come near these (a large board's export holds some 5 000 questions
// in about 2 MB and 60 000 lines); an export past them is refused before it is read, since
// reading costs memory a small multiple of its text and of its lines.
constexpr std::uintmax_t kMostExportBytes = 32u << 20;
constexpr std::size_t kMostExportLines = 1u << 20;

// The line ends of a text as the readers cut lines: each LF, and each CR not before an LF.
std::size_t LineEnds(std::string_view text) noexcept {
  std::size_t ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  for (auto at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1))
    if (at + 1 == text.size() || text[at + 1] != '\n') ++ends;
  return ends;
}

// A working script's text into `text` (its room used again), as ReadExport reads it.
void ReadExportInto(const std::filesystem::path& path, std::string& text, bool* windows1252) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Error("Could not open the exported file " + platform::paths::PathText(path.filename()) + ".");
  const auto size = in.tellg();
  if (size < 0) throw Error("Could not read the exported file " + platform::paths::PathText(path.filename()) + ".");
  if (static_cast<std::uintmax_t>(size) > kMostExportBytes)
    throw Error("The BIOS tool's export is larger than any firmware's settings (" +
                std::to_string((static_cast<std::uintmax_t>(size) + (1u << 20) - 1) >> 20) + " MB; at most " +
                std::to_string(kMostExportBytes >> 20) + " MB are read), so it was not read.");
  // A little room beyond the bytes: an export in the system code page holds the odd accented
  // byte, which UTF-8 makes longer, and is then widened where it lies.
  text.clear();
  text.reserve(static_cast<std::size_t>(size) + static_cast<std::size_t>(size) / 64 + 64);
  text.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    throw Error("Could not read the exported file " + platform::paths::PathText(path.filename()) + ".");
  // UTF-8 without a mark, as nearly every export is, is taken as it was read, and an export
  // in the system code page is widened where it lies.
  std::string error;
  if (!BiosScript::DecodeTextInPlace(text, error, windows1252)) throw Error(error);
  // The tool answers success also when a full disk left its export empty or cut; a whole
  // export ends with a line end.
  if (BiosScript::Trim(text).empty())
    throw Error("The BIOS tool's export is empty, as a full disk leaves it. Free some space on the disk and try again.");
  if (text.back() != '\n' && text.back() != '\r')
    throw Error(
        "The BIOS tool's export ends partway through a line, cut short as a full disk leaves it. Free some space on "
        "the disk and try again.");
  // Every line of a whole export ends with a line end.
  if (LineEnds(text) > kMostExportLines)
    throw Error("The BIOS tool's export holds more lines than any firmware's settings (at most " +
                std::to_string(kMostExportLines) + " are read), so it was not read.");
}

// The room of the export a save reads back, kept from one save to the next (under
// g_toolMutex, as every save runs). With both exports of a save freed at once, the allocator
// hands memory that large back to the system, and a fresh buffer then costs its page faults
// on every save again; an export larger than kKeptReadBack is not kept.
constexpr std::size_t kKeptReadBack = 8u << 20;
std::string g_readBack;

}  // namespace

std::string BiosService::ReadExport(const std::filesystem::path& path, bool* windows1252) {
  std::string text;
  ReadExportInto(path, text, windows1252);
  return text;
}

namespace {

// An export read as Windows-1252 goes back in it, so the tool gets its own bytes.
void WriteScript(const std::filesystem::path& path, const ScriptLines& lines, bool windows1252) {
  std::string text = BiosScript::EncodeLines(lines);
  if (windows1252) {
    auto bytes = BiosScript::EncodeWindows1252(text);
    if (!bytes) throw Error("The import script holds a character that the export's code page cannot hold.");
    text = std::move(*bytes);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) throw Error("Could not write the import script " + platform::paths::PathText(path.filename()) + ".");
}

std::string GuideAddressWithoutScheme() {
  std::string origin = shell::Settings::GuidePage();
  for (std::string_view scheme : {"https://", "http://"}) {
    if (origin.starts_with(scheme)) {
      origin.erase(0, scheme.size());
      break;
    }
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/guide#bios";
}

std::string FirmwareLockMessage() {
  return "Your motherboard blocked writes to protected BIOS variables, so the tweaks weren't applied. This is a "
         "firmware lock on your board, not an app error. See the BIOS section of the guide at " +
         GuideAddressWithoutScheme() + " for what to do on your board.";
}

std::string NameList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamesShown) out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return out;
}

// Questions of a save that the fresh export could not take.
struct Skipped {
  std::vector<std::string> Gone;      // no longer in the firmware's settings
  std::vector<std::string> NoOption;  // there, but no option matches the change

  [[nodiscard]] bool Empty() const { return Gone.empty() && NoOption.empty(); }
  [[nodiscard]] std::string Text() const {
    const auto they = [](const std::vector<std::string>& names) { return names.size() == 1 ? "it was" : "they were"; };
    std::string text;
    if (!Gone.empty())
      text = "Your BIOS no longer offers " + NameList(Gone) + ", so " + they(Gone) + " not written.";
    if (!NoOption.empty())
      text += std::string(text.empty() ? "" : " ") + "Your BIOS offers no option that matches the change asked of " +
              NameList(NoOption) + ", so " + they(NoOption) + " not written.";
    return text;
  }
  [[nodiscard]] std::string Detail() const {
    std::string detail;
    if (!Gone.empty()) detail = "question_gone: [" + NameList(Gone) + "]";
    if (!NoOption.empty()) detail += std::string(detail.empty() ? "" : ", ") + "no_matching_option: [" + NameList(NoOption) + "]";
    return detail;
  }
};

std::string MismatchMessage(const ImportCheck& check, const Skipped& skipped) {
  std::string text =
      "Your BIOS reported the settings as written, but reading them back shows a difference, so the save is not "
      "confirmed.";
  if (!check.NotApplied.empty()) text += " Not changed: " + NameList(check.NotApplied) + ".";
  if (!check.Unexpected.empty()) text += " Changed without being asked: " + NameList(check.Unexpected) + ".";
  if (!skipped.Empty()) text += " " + skipped.Text();
  return text + " Restart your PC and open the BIOS tab again to see what the firmware holds.";
}

// The tool runs elevated and loads what lies beside it: everything it could load must come
// from the tool's publisher.
bool SignedByToolPublisher(const std::filesystem::path& file) {
  return AuthenticodeVerifier::IsSignedBy(platform::paths::PathText(file), shell::Settings::SetupToolPublisher());
}

// A file of the tool's folder is trusted only where nobody else could have put it: every
// folder down to it is the program's own (an older signed build planted in a folder others
// can write would pass the signer test alone).
bool TrustedToolFile(const std::filesystem::path& file) {
  return shell::SystemDirectories::IsOwnProtectedPath(file) && SignedByToolPublisher(file);
}

// The first of the refused files that belongs to a fresh download (beside the tool's folder,
// not in it), by its path inside that download; none when every one was in the old folder.
std::optional<std::string> RefusedInDownload(const std::vector<std::filesystem::path>& refused) {
  const auto folder = BiosService::ToolFolder();
  const auto parent = folder.parent_path();
  for (const auto& file : refused) {
    std::filesystem::path top = file;
    while (top.has_parent_path() && top.parent_path() != parent && top.parent_path() != top) top = top.parent_path();
    if (top.parent_path() != parent || top == folder) continue;
    return platform::paths::PathText(std::filesystem::relative(file, top));
  }
  return std::nullopt;
}

std::string ExportOf(const std::filesystem::path& script) {
  return std::string(BiosScript::Trim(BiosService::RunScewin(ExportArguments(script), kExportLimit)));
}

}  // namespace

std::filesystem::path BiosService::ToolFolder() {
  return shell::SystemDirectories::ProtectedData() / "tools" / "scewin";
}

std::filesystem::path BiosService::ToolPath() { return ToolFolder() / "SCEWIN" / "SCEWIN_64.exe"; }

void BiosService::TryDeleteExport(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void BiosService::SetAnalyticsSink(AnalyticsSink sink) {
  std::lock_guard lock(g_hooksMutex);
  g_sink = std::move(sink);
}

void BiosService::TrackApply(bool success, std::string_view detail) {
  AnalyticsSink sink;
  {
    std::lock_guard lock(g_hooksMutex);
    sink = g_sink;
  }
  if (!sink) return;
  try {
    sink(success ? "tweak_applied" : "tweak_failed", {{"id", "bios.apply"},
                                                      {"name", "BIOS apply"},
                                                      {"category", "BIOS"},
                                                      {"direction", "enable"},
                                                      {"error", CutUtf8(detail, kDetailLimit)}});
  } catch (...) {
    // Analytics never decides a save.
  }
}

std::string BiosService::RedactToolOutput(std::string_view output) {
  std::string out;
  out.reserve(std::min(output.size(), kOutputLimit * 2));
  std::size_t i = 0;
  bool space = false;
  const auto isEnd = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>';
  };
  while (i < output.size() && out.size() <= kOutputLimit) {
    const char c = output[i];
    const bool drive = i + 2 < output.size() && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
                       output[i + 1] == ':' && (output[i + 2] == '\\' || output[i + 2] == '/');
    const bool rooted = (c == '/' || c == '\\') && (i == 0 || isEnd(output[i - 1]));
    if (drive || rooted) {
      // A file path may name the user or the machine: it never leaves as it is.
      while (i < output.size() && !isEnd(output[i])) ++i;
      if (space) out += ' ';
      space = false;
      out += "<path>";
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      ++i;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
    ++i;
  }
  return CutUtf8(out, kOutputLimit);
}

void BiosService::SetToolRunnerForTests(ToolRunner runner) {
  std::lock_guard lock(g_hooksMutex);
  g_runner = std::move(runner);
}

std::string BiosService::RunScewin(const std::string& arguments, std::optional<std::chrono::milliseconds> limit) {
  // Only a build with the test option takes a stand-in: it passes over the signer test.
  if (shell::Settings::HonoursEnvironment()) {
    ToolRunner runner;
    {
      std::lock_guard lock(g_hooksMutex);
      runner = g_runner;
    }
    if (runner) return runner(arguments);
  }
  const auto tool = ToolPath();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(tool, ec)) throw Error("The BIOS tool is missing at " + platform::paths::PathText(tool) + ".");
  // Checked before every run: the folder outlives its download.
  if (!shell::SystemDirectories::IsOwnProtectedPath(tool))
    throw Error("The BIOS tool's folder could have been changed by another account, so the tool was not started. Open "
                "the BIOS tab again to fetch the tool afresh.");
  const auto failing = DownloadService::FailingExecutables(ToolFolder(), TrustedToolFile);
  if (std::find(failing.begin(), failing.end(), tool) != failing.end())
    throw Error(
        "The BIOS tool's digital signature could not be verified. The download may have been tampered with, or the "
        "publisher changed their signing certificate.");
  if (!failing.empty())
    throw Error("The BIOS tool's folder holds a file its publisher did not sign (" +
                platform::paths::PathText(failing.front().lexically_relative(ToolFolder())) +
                "), so the tool was not started. Open the BIOS tab again to fetch the tool afresh.");
  return tweaks::ProcessHelper::Run(platform::paths::PathText(tool), arguments, true, true, tweaks::ProcessWindowStyle::Hidden, limit)
      .Output;
}

namespace {

// The state of a question from all its blocks that offer options, by the rules a save writes
// them with: on when every such block is on, mixed when only some are, and the options each
// would get. A block without options (a number to type) is not written, so it has no say.
void ReadBlocks(BiosToggle& toggle, const std::vector<ScriptLines>& blocks, const tweaks::BiosTweakSettingDef& setting) {
  std::size_t on = 0, counted = 0;
  bool defaultsMatch = true;
  std::vector<std::string> onOptions, offOptions;
  const WantedChoice choice{setting.RecommendedValue, setting.FallbackDefault, false};
  for (const auto& block : blocks) {
    const auto reading = BiosScript::ReadBlock(block, choice);
    if (!reading.HasOptions) continue;
    ++counted;
    on += reading.On ? 1 : 0;
    defaultsMatch = defaultsMatch && reading.DefaultMatches;
    onOptions.push_back(reading.OnOption.value_or(std::string()));
    offOptions.push_back(reading.OffOption.value_or(std::string()));
  }
  toggle.Checked = counted > 0 && on == counted;
  toggle.Mixed = on > 0 && on < counted;
  toggle.DefaultMatchesRecommended = counted > 0 && defaultsMatch;
  if (counted == 0) return;
  const auto settle = [](std::vector<std::string> options, std::optional<std::string>& one,
                         std::optional<std::vector<std::string>>& each) {
    if (std::all_of(options.begin(), options.end(), [&](const std::string& o) { return o == options.front(); })) {
      if (!options.front().empty()) one = options.front();
    } else {
      each = std::move(options);
    }
  };
  settle(std::move(onOptions), toggle.OnOption, toggle.OnOptions);
  settle(std::move(offOptions), toggle.OffOption, toggle.OffOptions);
}

}  // namespace

std::vector<BiosTweakGroup> BiosService::BuildGroupsFromCatalog(std::string_view cpuManufacturer,
                                                                const std::vector<tweaks::BiosTweakGroupDef>& catalog,
                                                                const ExportMaps& maps) {
  const auto& active = maps.Active;
  const auto& selectedLines = maps.Selected;
  const auto& defaults = maps.Defaults;
  std::vector<BiosTweakGroup> groups;
  for (const auto& def : catalog) {
    if (!QuestionNameEqual{}(def.Vendor, cpuManufacturer)) continue;
    BiosTweakGroup group{def.Id, def.Title, {}};
    group.Subgroups.reserve(def.Items.size());
    for (const auto& item : def.Items) {
      BiosSubgroup sub{item.Id, item.Name, item.Description, false, {}};
      sub.Toggles.reserve(item.Settings.size());
      for (const auto& setting : item.Settings) {
        if (!active.count(setting.QuestionName)) continue;
        BiosToggle toggle;
        toggle.Id = item.Id + "::" + setting.QuestionName;
        toggle.QuestionName = setting.QuestionName;
        toggle.RecommendedValue = setting.RecommendedValue;
        toggle.FallbackDefault = setting.FallbackDefault;
        const auto blocks = maps.Blocks.find(setting.QuestionName);
        if (blocks == maps.Blocks.end() || blocks->second.empty()) {
          // Maps without the blocks: the selected line and the default alone.
          const auto candidates = CandidateValues(setting.RecommendedValue);
          const auto line = selectedLines.find(setting.QuestionName);
          const auto value = defaults.find(setting.QuestionName);
          toggle.Checked = line != selectedLines.end() && SelectedOptionMatches(line->second, candidates);
          toggle.DefaultMatchesRecommended = value != defaults.end() && DefaultValueMatches(value->second, candidates);
        } else {
          ReadBlocks(toggle, blocks->second, setting);
        }
        sub.Toggles.push_back(std::move(toggle));
      }
      sub.Available = !sub.Toggles.empty();
      group.Subgroups.push_back(std::move(sub));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

QuestionNameSet BiosService::CatalogQuestions(const std::vector<tweaks::BiosTweakGroupDef>& catalog) {
  std::size_t count = 0;
  for (const auto& group : catalog)
    for (const auto& item : group.Items) count += item.Settings.size();
  QuestionNameSet names;
  names.reserve(count);
  for (const auto& group : catalog)
    for (const auto& item : group.Items)
      for (const auto& setting : item.Settings) names.insert(setting.QuestionName);
  return names;
}

std::optional<std::string> BiosService::CpuManufacturerFor(std::string_view cpuName,
                                                          const std::optional<std::string>& vendor) {
  if (Contains(cpuName, "Intel")) return "Intel";
  if (Contains(cpuName, "AMD")) return "AMD";
  if (vendor && (*vendor == "Intel" || *vendor == "AMD")) return vendor;
  return std::nullopt;
}

BiosInitResult BiosService::Initialize(const std::optional<std::string>& vendor) {
  const auto detected = CpuManufacturerFor(HardwareInformationService::Cpu().Name, vendor);
  if (!detected)
    return Failed("Unknown", "Couldn't detect your CPU manufacturer automatically. Please pick Intel or AMD.", true);
  const std::string maker = *detected;

  const auto tool = shell::SessionState::GetTool("scewin");
  if (!tool)
    return Failed(maker, "The BIOS tool wasn't delivered by the server. Please restart the app and log in again.");

  std::unique_lock lock(g_toolMutex, kQueueLimit);
  if (!lock) return Failed(maker, std::string(kBusy));
  // The files of a fresh download that fail the signer test, to name the one refused.
  std::vector<std::filesystem::path> refused;
  const auto passes = [&](const std::filesystem::path& file) {
    const bool trusted = TrustedToolFile(file);
    if (!trusted) refused.push_back(file);
    return trusted;
  };
  try {
    const std::string target = tool->ExtractTarget && !tool->ExtractTarget->empty() ? *tool->ExtractTarget : tool->FileName;
    const std::optional<std::string> archive = tool->IsZip ? std::optional<std::string>(tool->FileName) : std::nullopt;
    // No box on a refusal: the tab shows it, and nothing holds the tab or the exit.
    DownloadService::DownloadToolFolder(ToolFolder(), tool->DownloadUrl, target, archive, passes);
  } catch (const DownloadVerificationError& e) {
    if (const auto file = RefusedInDownload(refused))
      return Failed(maker, "Failed to prepare the BIOS tool: its download holds " + *file +
                               ", which is not signed by the tool's publisher, so the tool was not set up.");
    return Failed(maker, std::string("Failed to prepare the BIOS tool: ") + e.what());
  } catch (const std::exception& e) {
    return Failed(maker, std::string("Failed to prepare the BIOS tool: ") + e.what());
  }

  const auto script = NewWorkingScript();
  auto cleanup = scope_exit([&] { TryDeleteExport(script); });
  std::string output;
  try {
    output = ExportOf(script);
  } catch (const std::exception& e) {
    return Failed(maker, std::string("BIOS export failed: ") + e.what());
  }
  if (!Contains(output, kExported)) {
    if (Contains(output, kNotCompatible))
      return Failed(maker,
                    "Your BIOS isn't compatible with the AMI AptioV SCEWIN tool used here. Some motherboards require "
                    "enabling 'Publish HII Resources' and disabling 'Password protection of Runtime Variables' before "
                    "BIOS tweaks can be applied.");
    return Failed(maker,
                  "BIOS export returned an unexpected result. Try again after restarting your PC and clearing temp "
                  "files.");
  }
  std::string text;
  try {
    text = ReadExport(script);
  } catch (const std::exception& e) {
    return Failed(maker, std::string("Couldn't read exported BIOS data: ") + e.what());
  }
  TryDeleteExport(script);
  cleanup.release();

  // Maps only of the catalog's questions: it names a few dozen of the thousands an export holds.
  const auto catalog = shell::SessionState::BiosTweakCatalog();
  const auto questions = CatalogQuestions(*catalog);
  const auto maps = ParseExportMaps(text, &questions);
  auto groups = BuildGroupsFromCatalog(maker, *catalog, maps);
  if (groups.empty())
    return Failed(maker,
                  "No BIOS tweak catalog was delivered for your CPU vendor. Try restarting the app and logging in "
                  "again.");
  BiosInitResult result;
  result.Compatible = true;
  result.CpuManufacturer = maker;
  result.Groups = std::move(groups);
  return result;
}

std::future<BiosInitResult> BiosService::InitializeAsync(std::optional<std::string> vendor) {
  return ThreadPool::Shared().Run([vendor = std::move(vendor)] { return Initialize(vendor); });
}

BiosApplyResult BiosService::Apply(const std::map<std::string, bool>& states, const BiosInitResult& last) {
  std::unique_lock lock(g_toolMutex, kQueueLimit);
  if (!lock) return {false, std::string(kBusy)};
  const auto script = NewWorkingScript();
  auto cleanup = scope_exit([&] { TryDeleteExport(script); });
  try {
    // The latest toggle naming a question decides what is wanted of it, except that a toggle
    // left as it was drawn never undoes the change another toggle of that question asks: the
    // rows of two catalog items may name one question. A block already as wanted is left as
    // it is (KeepHeld): a question that already is on (or off) keeps its exact value, which
    // may be one the catalog does not know.
    const auto asksChange = [&](const BiosToggle& toggle) {
      const auto given = states.find(toggle.Id);
      return given != states.end() && (toggle.Mixed || given->second != toggle.Checked);
    };
    QuestionNameSet changing;
    for (const auto& group : last.Groups)
      for (const auto& sub : group.Subgroups)
        for (const auto& toggle : sub.Toggles)
          if (asksChange(toggle)) changing.insert(toggle.QuestionName);
    // The rows left as drawn whose question another row changes: they now hold what is
    // written too, and the reply says so, since the page still shows them as they were.
    std::unordered_map<std::string, std::vector<std::string>, QuestionNameHash, QuestionNameEqual> alsoSet;
    std::vector<std::string> alsoSetOrder;
    WantedChoices wanted;
    for (const auto& group : last.Groups)
      for (const auto& sub : group.Subgroups)
        for (const auto& toggle : sub.Toggles) {
          if (changing.count(toggle.QuestionName) && !asksChange(toggle)) {
            auto [entry, added] = alsoSet.try_emplace(toggle.QuestionName);
            if (added) alsoSetOrder.push_back(toggle.QuestionName);
            entry->second.push_back(sub.Name);
            continue;
          }
          const auto given = states.find(toggle.Id);
          if (given == states.end() && toggle.Mixed) {
            wanted.erase(toggle.QuestionName);  // not switched: each block stays as it is
            continue;
          }
          const bool on = given == states.end() ? toggle.Checked : given->second;
          wanted.insert_or_assign(toggle.QuestionName,
                                  WantedChoice{toggle.RecommendedValue, toggle.FallbackDefault, on, true});
        }

    const std::string exported = ExportOf(script);
    if (!Contains(exported, kExported)) {
      TrackApply(false, "export_failed: " + RedactToolOutput(exported));
      return {false, "BIOS export returned an unexpected result. Try again after restarting your PC."};
    }
    bool windows1252 = false;
    const std::string before = ReadExport(script, &windows1252);
    const auto import = BuildImportScript(std::string_view(before), wanted);
    // A question to change that the import could not take: gone from the firmware since
    // the tab was drawn, or no option of it matches (in any of its places). Named in
    // catalog order.
    // Views of names that the import and `last` hold while the sets live.
    using NameViews = std::unordered_set<std::string_view, QuestionNameHash, QuestionNameEqual>;
    NameViews taken(import.Unchanged.begin(), import.Unchanged.end());
    for (const auto& w : import.Written) taken.insert(w.Name);
    const NameViews unmatched(import.Unmatched.begin(), import.Unmatched.end());
    const NameViews optionless(import.Optionless.begin(), import.Optionless.end());
    NameViews named;
    Skipped skipped;
    for (const auto& group : last.Groups)
      for (const auto& sub : group.Subgroups)
        for (const auto& toggle : sub.Toggles) {
          const auto& name = toggle.QuestionName;
          if (!wanted.count(name) || named.count(name)) continue;
          // A question asked also without options takes its change in its option places.
          if (unmatched.count(name)) skipped.NoOption.push_back(name);
          else if (!taken.count(name)) (optionless.count(name) ? skipped.NoOption : skipped.Gone).push_back(name);
          named.insert(name);
        }
    if (import.Written.empty()) {
      if (skipped.Empty()) {
        TrackApply(true, kNothingToChange);
        return {true, std::string(kNothingNeeded)};
      }
      TrackApply(false, skipped.Detail());
      return {false, skipped.Text() + " Nothing was saved."};
    }

    WriteScript(script, import.Lines, windows1252);
    const std::string output = RunScewin(ImportArguments(script));  // never cut short
    const std::string moved = std::to_string(import.Moved);
    const std::string shown = RedactToolOutput(output);
    if (ContainsIgnoreCase(output, "protected variable")) {
      TrackApply(false, "protected_variable (moved " + moved + " setting(s)): " + shown);
      return {false, FirmwareLockMessage()};
    }
    const bool imported = Contains(output, kImported);
    const bool notModified = Contains(output, kNotModified);
    if (notModified && !imported) {
      TrackApply(false, "not_modified_after_change: firmware rejected " + moved +
                            " write(s) (likely 'Publish HII Resources' / runtime-variable protection). Output: " + shown);
      return {false, FirmwareLockMessage()};
    }
    if (!imported) {
      TrackApply(false, "unexpected_import_output: " + shown);
      return {false, "BIOS import returned an unexpected result. Output:\n" + output};
    }

    // Read back: the firmware may accept an import and still drop a question.
    const std::string again = ExportOf(script);
    if (!Contains(again, kExported)) {
      TrackApply(false, "verify_export_failed (moved " + moved + " setting(s)): " + RedactToolOutput(again));
      return {false,
              "Your BIOS reported the settings as written, but reading them back failed, so the save is not "
              "confirmed. Restart your PC and open the BIOS tab again to see what the firmware holds."};
    }
    std::string unread;  // why the export read back could not be read
    const auto check = [&] {
      // Emptied, and let go when large, however the read ends.
      auto empty = scope_exit([] {
        g_readBack.clear();
        if (g_readBack.capacity() > kKeptReadBack) std::string().swap(g_readBack);
      });
      try {
        ReadExportInto(script, g_readBack, nullptr);
      } catch (const std::exception& e) {
        unread = e.what();
        return ImportCheck{};
      }
      return CheckImport(std::string_view(before), import, std::string_view(g_readBack));
    }();
    if (!unread.empty()) {
      TrackApply(false, "verify_read_failed (moved " + moved + " setting(s)): " + RedactToolOutput(unread));
      return {false, "Your BIOS reported the settings as written, but reading them back failed, so the save is not "
                     "confirmed: " +
                         unread + " Restart your PC and open the BIOS tab again to see what the firmware holds."};
    }
    if (!check.Holds()) {
      TrackApply(false, "verify_mismatch: not applied [" + NameList(check.NotApplied) + "], unexpected [" +
                            NameList(check.Unexpected) + "]" + (skipped.Empty() ? "" : ", " + skipped.Detail()));
      return {false, MismatchMessage(check, skipped)};
    }
    if (!skipped.Empty()) {
      TrackApply(false, "partly_written (moved " + moved + " setting(s)): " + skipped.Detail());
      return {false, skipped.Text() +
                         " The other settings were written and read back; a restart is required for them to take effect."};
    }
    TrackApply(true, "imported_successfully (moved " + moved + " setting(s))");
    std::string message(kWritten);
    for (const auto& name : alsoSetOrder) {
      if (!taken.count(name)) continue;
      const auto& rows = alsoSet.at(name);
      message += " " + name + " is also set by " + NameList(rows) + (rows.size() == 1 ? ", which holds" : ", which hold") +
                 " the same value now.";
    }
    return {true, std::move(message)};
  } catch (const std::exception& e) {
    TrackApply(false, "exception: " + RedactToolOutput(e.what()));
    return {false, std::string("Apply failed: ") + e.what()};
  }
}

std::future<BiosApplyResult> BiosService::ApplyAsync(std::map<std::string, bool> states,
                                                     std::shared_ptr<const BiosInitResult> last) {
  return ThreadPool::Shared().Run([states = std::move(states), last = std::move(last)] {
    if (!last) return BiosApplyResult{false, "BIOS session not initialized."};
    return Apply(states, *last);
  });
}

}  // namespace vexil::features
