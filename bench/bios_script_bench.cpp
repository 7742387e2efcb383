// The script work of the BIOS tab, each case against a floor of bare calls doing the same
// file work, the two taking turns in one process.
//
// BM_ReadMatchAndBuildImport: what an initialisation and a save do with an export (read and
// decode the file, read its maps, match a catalog of 60 questions, build the import), against
// one plain read() and string_view split of the same file. Inputs: a synthetic export of 5 000
// questions (about 1.2 MB), and an export written as boards write them (5 000 questions, about
// 1.7 MB: help texts, numeric questions, marks on later lines or none, options sharing a line
// or an index, accented help texts), in UTF-8 and in Windows-1252, with a catalog whose names
// repeat (each of the export's blocks of those names is written: about 116 blocks); and the
// UTF-8 one with one more question of a short name ("VT-d") at its end and in the catalog, as
// catalogs name a few.
//
// BM_Save: the whole save as BiosService::Apply runs it, the tool's runs replaced by a stand-in
// that writes the export the firmware would give (before and after the import): read the
// export, build and write the import, read the export again and check it. Its floor does the
// same reads, splits and writes with bare calls. Realistic exports of 500, 5 000 and 50 000
// questions.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "features/bios/bios_service.h"

namespace {

namespace fs = std::filesystem;
using vexil::features::BiosService;
using vexil::tweaks::BiosTweakGroupDef;

// --- the synthetic export ---

constexpr int kSyntheticQuestions = 5000;
constexpr int kCatalogSettings = 60;

std::string SyntheticName(int i) { return "Setup Option Number " + std::to_string(i); }

std::string MakeSyntheticExport() {
  std::string text = "// Script File Name : bench\r\n// Created on 12/15/2026\r\nHIICrc32= 5A1F2E3D\r\n\r\n";
  for (int i = 0; i < kSyntheticQuestions; ++i) {
    const bool on = i % 2 == 0;
    text += "Setup Question\t= " + SyntheticName(i) + "\r\n";
    text += "Help String\t= Option " + std::to_string(i) + ".\r\n";
    text += "Token\t=" + std::to_string(1000 + i) + "\t// Do NOT change this line\r\n";
    text += "BIOS Default\t=[01]Enabled\r\n";
    text += std::string("Options\t=") + (on ? "*" : "") + "[01]Enabled\t// Move \"*\" to the desired Option\r\n";
    text += std::string("         ") + (on ? "" : "*") + "[00]Disabled\r\n";
    text += "         [02]Auto\r\n\r\n";
  }
  return text;
}

std::vector<BiosTweakGroupDef> MakeSyntheticCatalog() {
  BiosTweakGroupDef group{"g", "General", "Intel", {}};
  for (int i = 0; i < kCatalogSettings; ++i)
    group.Items.push_back({"item" + std::to_string(i), "Item", {{SyntheticName(i * 80), "Disabled|Auto", "Enabled"}}, {}});
  return {group};
}

// --- an export as boards write it ---

enum class Encoding { Utf8, Windows1252 };

// The catalog's questions among `questions`: 50 asked once, and 6 names asked in about 66
// places between them (told apart by their Token lines, as firmware does).
constexpr int kUniqueSettings = 50;
constexpr int kRepeatedNames = 6;
constexpr int kRepeatedPlaces = 66;

std::string RepeatedName(int k) { return "Package Power Limit " + std::to_string(k); }

// The catalog name of question i, or "" when the catalog does not name it.
std::string CatalogNameOf(int i, int questions) {
  const int placeStride = questions / kRepeatedPlaces, uniqueStride = questions / kUniqueSettings;
  if (i % placeStride == placeStride / 2) return RepeatedName((i / placeStride) % kRepeatedNames);
  if (i % uniqueStride == 1) return "Platform Feature " + std::to_string(i);
  return "";
}

// `after`: as the firmware exports it once the save's import (every catalog question on) took.
std::string MakeRealExport(int questions, Encoding encoding, bool after) {
  const std::string accent = encoding == Encoding::Utf8 ? "\xC3\xA9" : "\xE9";
  std::string text = "// Script File Name : firmware.txt\r\n// Created on 12/16/2026 at 04:00\r\nHIICrc32= 7A1B2C3D\r\n\r\n";
  text.reserve(static_cast<std::size_t>(questions) * 360);
  for (int i = 0; i < questions; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = CatalogNameOf(i, questions);
    text += "Setup Question\t= " + (name.empty() ? "Chipset Setting " + n : name) + "\r\n";
    text += i % 13 == 0 ? "Help String\t= R" + accent + "glage " + n + " du contr" + accent + "leur, voir le manuel de la carte.\r\n"
                        : "Help String\t= Configures setting " + n + " of the platform; see the board manual for details.\r\n";
    text += "Token\t=" + std::to_string(0x1000 + i) + "\t// Do NOT change this line\r\n";
    text += "Offset\t=" + std::to_string(i * 2) + "\r\nWidth\t=01\r\n";
    if (!name.empty()) {
      text += "BIOS Default\t=[00]Disabled\r\n";
      text += std::string("Options\t=") + (after ? "" : "*") + "[00]Disabled\t// Move \"*\" to the desired Option\r\n";
      text += std::string("         ") + (after ? "*" : "") + "[01]Enabled\r\n         [02]Auto\r\n\r\n";
      continue;
    }
    if (i % 7 == 0) {
      text += "BIOS Default\t=0005\r\nValue\t=<" + std::to_string(i % 9) + ">\r\n\r\n";
      continue;
    }
    const int count = 2 + i % 6, fallback = i % count;
    const int selected = i % 17 == 0 ? -1 : (i * 3) % count;
    text += "BIOS Default\t=[0" + std::to_string(fallback) + "]Option " + std::to_string(fallback) + "\r\n";
    std::vector<std::string> lines;
    for (int k = 0; k < count; ++k) {
      const std::string token = std::string(k == selected ? "*" : "") + "[0" + std::to_string(k) + "]Option " + std::to_string(k);
      if (i % 3 == 0 && k % 2 == 1) lines.back() += " " + token;
      else lines.push_back((k == 0 ? "Options\t=" : "         ") + token);
    }
    if (i % 19 == 0 && selected >= 0) lines.push_back("         *[0" + std::to_string(selected) + "]Alias");
    lines[0] += "\t// Move \"*\" to the desired Option";
    for (const auto& line : lines) text += line + "\r\n";
    text += "\r\n";
  }
  return text;
}

std::vector<BiosTweakGroupDef> MakeRealCatalog(int questions) {
  BiosTweakGroupDef group{"g", "General", "Intel", {}};
  std::map<std::string, bool> named;
  for (int i = 0; i < questions; ++i) {
    const auto name = CatalogNameOf(i, questions);
    if (name.empty() || named[name]) continue;
    named[name] = true;
    group.Items.push_back({"item" + std::to_string(i), "Item", {{name, "Enabled", "Disabled"}}, {}});
  }
  return {group};
}

// --- files ---

// In memory where the machine has such a folder: a disk's own flushing (ext4 writes a file
// replaced by truncation out at once) is the same for case and floor, and would only hide
// the difference that is ours.
fs::path WorkFolder() {
  static const fs::path folder = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto path = base / ("vexil-bios-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

struct File {
  fs::path Path;
  File(const std::string& name, const std::string& bytes) : Path(WorkFolder() / name) {
    std::ofstream(Path, std::ios::binary) << bytes;
  }
};

// A plain write() of the bytes to a new file.
void WriteBare(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::size_t put = 0;
  while (fd >= 0 && put < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
}

// One plain read() of the file and a split into views of its lines.
std::size_t PlainReadAndSplit(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
  std::size_t got = 0;
  while (fd >= 0 && got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  const std::string_view text(bytes.data(), got);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  lines.push_back(text.substr(start));
  benchmark::DoNotOptimize(lines.data());
  return lines.size();
}

// --- read, match and build ---

// What an initialisation and a save do with the same file; the number of blocks written.
std::size_t ReadMatchAndBuildImport(const fs::path& path, const std::vector<BiosTweakGroupDef>& catalog) {
  const auto text = BiosService::ReadExport(path);
  const auto questions = BiosService::CatalogQuestions(catalog);
  const auto maps = BiosService::ParseExportMaps(text, &questions);
  const auto groups = BiosService::BuildGroupsFromCatalog("Intel", catalog, maps);
  vexil::features::WantedChoices wanted;
  for (const auto& sub : groups.front().Subgroups)
    for (const auto& t : sub.Toggles)
      wanted.insert_or_assign(t.QuestionName, vexil::features::WantedChoice{t.RecommendedValue, t.FallbackDefault, !t.Checked});
  const auto import = BiosService::BuildImportScript(std::string_view(text), wanted);
  benchmark::DoNotOptimize(import.Lines.data());
  return import.Written.size();
}

// Arg 0: the synthetic export; 1: as boards write it, in UTF-8; 2: the same in Windows-1252;
// 3: the UTF-8 one with a question of a short name.
void BM_ReadMatchAndBuildImport(benchmark::State& state) {
  const int input = static_cast<int>(state.range(0));
  auto catalog = input == 0 ? MakeSyntheticCatalog() : MakeRealCatalog(5000);
  std::string bytes = input == 0 ? MakeSyntheticExport()
                                 : MakeRealExport(5000, input == 2 ? Encoding::Windows1252 : Encoding::Utf8, false);
  if (input == 3) {
    bytes += "Setup Question\t= VT-d\r\nToken\t=5A\t// Do NOT change this line\r\nBIOS Default\t=[00]Disabled\r\n"
             "Options\t=*[00]Disabled\t// Move \"*\" to the desired Option\r\n         [01]Enabled\r\n\r\n";
    catalog.front().Items.push_back({"vtd", "Item", {{"VT-d", "Enabled", "Disabled"}}, {}});
  }
  const File file("export-" + std::to_string(input), bytes);
  const std::size_t expected = ReadMatchAndBuildImport(file.Path, catalog);
  if (expected < (input == 0 ? std::size_t{kCatalogSettings} : std::size_t{100})) state.SkipWithError("too few blocks written");
  bool right = true;
  vexil::bench::Alternation t;
  for (auto _ : state) {
    const auto round = vexil::bench::Alternate(
        4, 1, [&](int) { right = right && ReadMatchAndBuildImport(file.Path, catalog) == expected; },
        [&](int) { benchmark::DoNotOptimize(PlainReadAndSplit(file.Path)); });
    t.CaseNs += round.CaseNs;
    t.FloorNs += round.FloorNs;
  }
  if (!right) state.SkipWithError("wrong import");
  vexil::bench::Report(state, t, static_cast<double>(state.iterations()) * 4, "ms");
  state.counters["blocks_written"] = static_cast<double>(expected);
  state.counters["export_kb"] = static_cast<double>(fs::file_size(file.Path)) / 1024;
}

BENCHMARK(BM_ReadMatchAndBuildImport)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);

// --- the whole save ---

// The script path of a tool argument text: the quoted (or bare) word after "/s ".
fs::path ScriptOf(const std::string& arguments) {
  auto at = arguments.find("/s ");
  if (at == std::string::npos) return {};
  std::string rest = arguments.substr(at + 3);
  if (!rest.empty() && rest.front() == '"') return rest.substr(1, rest.find('"', 1) - 1);
  return rest.substr(0, rest.find(' '));
}

// Arg 0: the questions of the export; arg 1: 0 UTF-8, 1 Windows-1252.
void BM_Save(benchmark::State& state) {
  const int questions = static_cast<int>(state.range(0));
  const auto encoding = state.range(1) == 0 ? Encoding::Utf8 : Encoding::Windows1252;
  const std::string before = MakeRealExport(questions, encoding, false), after = MakeRealExport(questions, encoding, true);
  const auto catalog = MakeRealCatalog(questions);

  // What the page drew, and every toggle switched on.
  vexil::features::BiosInitResult last;
  {
    const File file("drawn", before);
    const auto names = BiosService::CatalogQuestions(catalog);
    last.Compatible = true;
    last.CpuManufacturer = "Intel";
    last.Groups = BiosService::BuildGroupsFromCatalog("Intel", catalog, BiosService::ParseExportMaps(BiosService::ReadExport(file.Path), &names));
  }
  std::map<std::string, bool> states;
  for (const auto& sub : last.Groups.front().Subgroups)
    for (const auto& t : sub.Toggles) states[t.Id] = true;

  // The tool: an export writes what the firmware holds, an import takes the script's marks
  // (here: the firmware then holds `after`). The bytes of the import, for the floor's write.
  bool imported = false;
  std::size_t importBytes = 0;
  BiosService::SetToolRunnerForTests([&](const std::string& arguments) -> std::string {
    const auto script = ScriptOf(arguments);
    if (arguments.starts_with("/o")) {
      WriteBare(script, imported ? after : before);
      return "Script file exported successfully.";
    }
    importBytes = static_cast<std::size_t>(fs::file_size(script));
    imported = true;
    return "Script file imported successfully.";
  });
  const auto save = [&] {
    imported = false;
    return BiosService::Apply(states, last);
  };
  if (const auto first = save(); !first.Success) {
    BiosService::SetToolRunnerForTests({});
    state.SkipWithError(("save failed: " + first.Message).c_str());
    return;
  }
  const std::string importText(importBytes, 'x');

  bool right = true;
  int round = 0;
  vexil::bench::Alternation t;
  for (auto _ : state) {
    const auto done = vexil::bench::Alternate(
        2, 1, [&](int) { right = save().Success && right; },
        [&](int) {
          // The same file work with bare calls: the tool's export, a read and split, the
          // import written, the tool's second export, a read and split, the file removed.
          const fs::path path = WorkFolder() / ("floor-" + std::to_string(round++));
          WriteBare(path, before);
          benchmark::DoNotOptimize(PlainReadAndSplit(path));
          WriteBare(path, importText);
          WriteBare(path, after);
          benchmark::DoNotOptimize(PlainReadAndSplit(path));
          ::unlink(path.c_str());
        });
    t.CaseNs += done.CaseNs;
    t.FloorNs += done.FloorNs;
  }
  BiosService::SetToolRunnerForTests({});
  if (!right) state.SkipWithError("a save failed");
  vexil::bench::Report(state, t, static_cast<double>(state.iterations()) * 2, "ms");
  state.counters["export_kb"] = static_cast<double>(before.size()) / 1024;
}

BENCHMARK(BM_Save)->Args({500, 0})->Args({5000, 0})->Args({50000, 0})->Args({5000, 1})->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);

}  // namespace

int main(int argc, char** argv) {
  // The save's working scripts go to the downloads folder of a machine root of its own.
  const auto root = WorkFolder() / "machine";
  fs::create_directories(root);
  ::setenv("VEXIL_MACHINE_ROOT", root.c_str(), 1);
  const int code = vexil::bench::RunWithRatios(argc, argv, {});
  std::error_code ec;
  fs::remove_all(WorkFolder(), ec);
  return code;
}
