// vexil-inline-document: prints the page exactly as the window loads it.
//
//   vexil-inline-document              the document built from the files embedded at build time
//   vexil-inline-document --from DIR   the same, built from a ui/ folder as it is now
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "shell/host/inline_document.h"

namespace {

vexil::shell::ResourceReader FolderReader(const std::filesystem::path& uiDir) {
  return [uiDir](std::string_view name) -> std::optional<std::vector<std::uint8_t>> {
    std::string_view rel = name;
    if (rel.starts_with("ui/")) rel.remove_prefix(3);
    std::ifstream in(uiDir / std::string(rel), std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string document;
  if (argc == 3 && std::string(argv[1]) == "--from") {
    if (!std::filesystem::is_directory(argv[2])) {
      std::cerr << "vexil-inline-document: not a folder: " << argv[2] << "\n";
      return 2;
    }
    document = vexil::shell::BuildInlineDocument(FolderReader(argv[2]));
  } else if (argc == 1) {
    document = vexil::shell::BuildInlineDocument();
  } else {
    std::cerr << "usage: vexil-inline-document [--from UI_DIR]\n";
    return 2;
  }
  std::fwrite(document.data(), 1, document.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
