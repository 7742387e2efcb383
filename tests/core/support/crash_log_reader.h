#pragma once
// Reads a crash log back into its entries, checking the frame of each one.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace vexil::testing {

struct CrashLogEntry {
  std::string Time;
  std::string Version;
  std::string Context;
  std::string Text;  // the diagnostic text between the header and the blank line
};

struct CrashLogFile {
  bool HasBom = false;
  std::vector<CrashLogEntry> Entries;
  bool WellFormed = true;  // every byte belongs to a complete entry
};

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline CrashLogFile ParseCrashLog(const std::filesystem::path& path) {
  CrashLogFile file;
  std::string text = ReadBytes(path);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    file.HasBom = true;
    text.erase(0, 3);
  }
  static const std::regex header(R"(===== (\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ) \| ([^|]*) \| ([^\r\n]*) =====\r\n)");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::smatch m;
    std::string rest = text.substr(pos);
    if (!std::regex_search(rest, m, header, std::regex_constants::match_continuous)) {
      file.WellFormed = false;
      break;
    }
    std::size_t bodyStart = pos + m.length(0);
    std::size_t end = text.find("\r\n\r\n", bodyStart);
    if (end == std::string::npos) {
      file.WellFormed = false;
      break;
    }
    file.Entries.push_back({m[1], m[2], m[3], text.substr(bodyStart, end - bodyStart)});
    pos = end + 4;
  }
  return file;
}

}  // namespace vexil::testing
