// The script work of an initialisation and a save on an export of 5 000 questions (about
// 1.2 MB): read and decode the file, read its maps, match a catalog of 60 questions, and
// build the import, against one plain read() and string_view split of the same file, the
// two taking turns.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "features/bios/bios_service.h"

namespace {

namespace fs = std::filesystem;
using vexil::features::BiosService;

constexpr int kQuestions = 5000;
constexpr int kCatalogSettings = 60;

std::string QuestionName(int i) { return "Setup Option Number " + std::to_string(i); }

std::string MakeExport() {
  std::string text = "// Script File Name : bench\r\n// Created on 12/15/2026\r\nHIICrc32= 5A1F2E3D\r\n\r\n";
  for (int i = 0; i < kQuestions; ++i) {
    const bool on = i % 2 == 0;
    text += "Setup Question\t= " + QuestionName(i) + "\r\n";
    text += "Help String\t= Option " + std::to_string(i) + ".\r\n";
    text += "Token\t=" + std::to_string(1000 + i) + "\t// Do NOT change this line\r\n";
    text += "BIOS Default\t=[01]Enabled\r\n";
    text += std::string("Options\t=") + (on ? "*" : "") + "[01]Enabled\t// Move \"*\" to the desired Option\r\n";
    text += std::string("         ") + (on ? "" : "*") + "[00]Disabled\r\n";
    text += "         [02]Auto\r\n\r\n";
  }
  return text;
}

std::vector<vexil::tweaks::BiosTweakGroupDef> MakeCatalog() {
  vexil::tweaks::BiosTweakGroupDef group{"g", "General", "Intel", {}};
  for (int i = 0; i < kCatalogSettings; ++i) {
    group.Items.push_back({"item" + std::to_string(i), "Item", {{QuestionName(i * 80), "Disabled|Auto", "Enabled"}}, {}});
  }
  return {group};
}

struct File {
  fs::path Path;
  File() {
    Path = fs::temp_directory_path() / ("vexil-bios-bench-" + std::to_string(::getpid()));
    std::ofstream(Path, std::ios::binary) << MakeExport();
  }
  ~File() {
    std::error_code ec;
    fs::remove(Path, ec);
  }
};

const File& Export() {
  static File file;
  return file;
}

using Clock = std::chrono::steady_clock;

// The floor: one plain read() of the file and a split into views of its lines.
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

// The case: what an initialisation and a save do with the same file.
std::size_t ReadMatchAndBuildImport(const fs::path& path, const std::vector<vexil::tweaks::BiosTweakGroupDef>& catalog) {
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

// Case and floor take turns in one process, so neither runs alone in a fresh heap or with
// a cold file cache; the counter "ratio" is the case's time over the floor's.
void BM_ReadMatchAndBuildImport(benchmark::State& state) {
  const auto catalog = MakeCatalog();
  double caseNs = 0, floorNs = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    const auto lines = PlainReadAndSplit(Export().Path);
    const auto b = Clock::now();
    const auto written = ReadMatchAndBuildImport(Export().Path, catalog);
    const auto c = Clock::now();
    if (written != static_cast<std::size_t>(kCatalogSettings) || lines == 0) state.SkipWithError("wrong import");
    floorNs += std::chrono::duration<double, std::nano>(b - a).count();
    caseNs += std::chrono::duration<double, std::nano>(c - b).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["case_ms"] = caseNs / runs / 1e6;
  state.counters["floor_ms"] = floorNs / runs / 1e6;
  state.counters["ratio"] = caseNs / floorNs;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(Export().Path)));
}

BENCHMARK(BM_ReadMatchAndBuildImport)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);

}  // namespace

int main(int argc, char** argv) {
  (void)Export();  // written before any case is timed
  return vexil::bench::RunWithRatios(argc, argv, {});
}
