// vexil-inline-document: prints the page exactly as the window loads it.
//
//   vexil-inline-document              the document built from the files embedded at build time
//   vexil-inline-document --from DIR   the same, built from a ui/ folder as it is now
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "shell/inline_document.h"

namespace {

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The page's script as the build joins it (cmake/window.cmake): core, shell, the screens in
// name order and boot, inside one private scope.
std::optional<std::vector<std::uint8_t>> JoinPageScript(const std::filesystem::path& uiDir) {
  std::vector<std::filesystem::path> parts{uiDir / "js" / "core.js", uiDir / "js" / "shell.js"};
  std::vector<std::filesystem::path> pages;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(uiDir / "js" / "pages", ec)) {
    if (entry.path().extension() == ".js") pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  parts.insert(parts.end(), pages.begin(), pages.end());
  parts.push_back(uiDir / "js" / "boot.js");
  if (!std::filesystem::exists(parts.front())) return std::nullopt;
  const std::string head = "(function () {\n'use strict';\n";
  std::vector<std::uint8_t> text(head.begin(), head.end());
  for (const auto& part : parts) {
    if (auto bytes = ReadFile(part)) {
      text.insert(text.end(), bytes->begin(), bytes->end());
      text.push_back('\n');
    }
  }
  const std::string tail = "})();\n";
  text.insert(text.end(), tail.begin(), tail.end());
  return text;
}

vexil::shell::ResourceReader FolderReader(const std::filesystem::path& uiDir) {
  return [uiDir](std::string_view name) -> std::optional<std::vector<std::uint8_t>> {
    std::string_view rel = name;
    if (rel.starts_with("ui/")) rel.remove_prefix(3);
    if (rel == "js/app.js") return JoinPageScript(uiDir);
    return ReadFile(uiDir / std::string(rel));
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
