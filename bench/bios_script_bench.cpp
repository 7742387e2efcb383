// The script work of an initialisation and a save on an export of 5 000 questions (about
// 1.2 MB): read and decode the file, read its maps, match a catalog of 60 questions, and
// build the import, against one plain read and line split of the same file.
#include <filesystem>
#include <fstream>
#include <unistd.h>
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

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void BM_PlainReadAndSplit(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = ReadAll(Export().Path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
      lines.emplace_back(text, start, at - start);
      start = at + 1;
    }
    lines.emplace_back(text, start);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(Export().Path)));
}

void BM_ReadMatchAndBuildImport(benchmark::State& state) {
  const auto catalog = MakeCatalog();
  for (auto _ : state) {
    const auto text = BiosService::ReadExport(Export().Path);
    const auto lines = BiosService::SplitLines(text);
    const auto groups = BiosService::BuildGroupsFromCatalog("Intel", catalog, BiosService::ParseActiveQuestionNames(lines),
                                                            BiosService::ParseTweakOptionsMap(lines),
                                                            BiosService::ParseBiosDefaultMap(lines));
    vexil::features::WantedChoices wanted;
    for (const auto& sub : groups.front().Subgroups)
      for (const auto& t : sub.Toggles) wanted.insert_or_assign(t.QuestionName, vexil::features::WantedChoice{t.RecommendedValue, t.FallbackDefault, !t.Checked});
    const auto import = BiosService::BuildImportScript(BiosService::ReadLines(text), wanted);
    if (import.Written.size() != static_cast<std::size_t>(kCatalogSettings)) state.SkipWithError("wrong import");
    benchmark::DoNotOptimize(import.Lines.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(Export().Path)));
}

BENCHMARK(BM_PlainReadAndSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMatchAndBuildImport)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)Export();  // written before any case is timed
  return vexil::bench::RunWithRatios(argc, argv, {{"BM_ReadMatchAndBuildImport", "BM_PlainReadAndSplit"}});
}
