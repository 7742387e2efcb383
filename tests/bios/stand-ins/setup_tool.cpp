// A stand-in for the board's setup-variable tool. The machine runs it for the signed
// Windows executable (the machine root's "shell/exe-handler"): argv[1] is that file, the
// tool's own arguments follow.
//
// The firmware is a script in the tool's format, "stand-in/setup-tool/firmware.txt" in the
// test's machine root (VEXIL_MACHINE_ROOT). "/o ... /s <file>" exports it to the file and prints the success phrase;
// "/i /s <file>" stores in each firmware block the index the file selects (every option with
// that index is then marked; blocks of one name are told apart by their Token and Offset
// lines) and prints
// "Script file imported successfully", or "System configuration not modified" when
// nothing changed. Each call appends its arguments to "calls.log" (joined by "|") and each
// import keeps a copy of what it was given as "import-<n>.txt".
//
// "config" in the same folder asks for faults, one "key=value" a line:
//   export=ok|incompatible|garbage|fail     what an export answers (fail: exit 1, no output)
//   exports-allowed=<n>                     exports after the n-th answer "garbage"
//   encoding=utf8|utf8-bom|utf16le|utf16le-nomark|utf16be|invalid-byte
//   cut=<n>                                 an export writes only its first n bytes and still
//                                           answers success, as on a full disk
//   cut-from=<n>                            ...from the n-th export on (counted from 0)
//   import=ok|protected|garbage|markup     markup: an answer holding HTML
//   ignore=<question>                       an import leaves that question as it is
//   also=<question>=<index>                 an import also selects that option elsewhere
//   delay-ms=<n>                            each run takes that long; a run that finds
//                                           another one going leaves the file "overlap"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string TrimAscii(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

bool IsHeader(const std::string& line) { return TrimAscii(line).rfind("Setup Question", 0) == 0; }

std::string NameOf(const std::string& header) {
  const auto eq = header.find('=');
  return eq == std::string::npos ? "" : TrimAscii(header.substr(eq + 1));
}

std::string Code(const std::string& line) {
  const auto at = line.find("//");
  return at == std::string::npos ? line : line.substr(0, at);
}

bool IsOption(const std::string& line) {
  const std::string t = TrimAscii(line);
  return t.rfind("Options", 0) == 0 || t.rfind("[", 0) == 0 || t.rfind("*", 0) == 0;
}

// The index of the option a block's lines select, or "".
std::string SelectedIndex(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (!IsOption(lines[i])) continue;
    const std::string code = Code(lines[i]);
    const auto star = code.find("*[");
    if (star == std::string::npos) continue;
    const auto close = code.find(']', star);
    if (close != std::string::npos) return code.substr(star + 2, close - star - 2);
  }
  return "";
}

struct Block {
  std::string Name;
  std::size_t Begin, End;
};

std::vector<Block> BlocksOf(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!IsHeader(lines[i])) continue;
    if (!blocks.empty()) blocks.back().End = i;
    blocks.push_back({NameOf(lines[i]), i, lines.size()});
  }
  return blocks;
}

// What tells two blocks of one name apart, as firmware does: their Token and Offset lines
// (none: every block of the name is the one meant).
std::vector<std::string> IdentityOf(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  std::vector<std::string> out;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string t = TrimAscii(Code(lines[i]));
    if (t.rfind("Token", 0) == 0 || t.rfind("Offset", 0) == 0) out.push_back(t);
  }
  return out;
}

// Stores the index as firmware does: the block's mark goes to every option with that index
// (firmware keeps the index alone, so options that share it all read as selected); true when
// the stored index changed.
bool Select(std::vector<std::string>& lines, const Block& block, const std::string& index) {
  if (SelectedIndex(lines, block.Begin, block.End) == index) return false;
  bool found = false;
  for (std::size_t i = block.Begin; i < block.End; ++i)
    found = found || (IsOption(lines[i]) && Code(lines[i]).find("[" + index + "]") != std::string::npos);
  if (!found) return false;
  const std::string token = "[" + index + "]";
  for (std::size_t i = block.Begin; i < block.End; ++i) {
    if (!IsOption(lines[i])) continue;
    std::string& line = lines[i];
    const auto code = Code(line).size();
    std::string head = line.substr(0, code), tail = line.substr(code);
    for (auto at = head.find("*["); at != std::string::npos; at = head.find("*[")) head.erase(at, 1);
    for (auto at = head.find(token); at != std::string::npos; at = head.find(token, at + token.size() + 1))
      head.insert(at, "*");
    line = head + tail;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string Utf16(const std::string& utf8, bool bigEndian) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) cp = c & 0x07, len = 4;
    else if (c >= 0xE0) cp = c & 0x0F, len = 3;
    else if (c >= 0xC0) cp = c & 0x1F, len = 2;
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += len;
    auto unit = [&](unsigned u) {
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += bigEndian ? hi : lo;
      out += bigEndian ? lo : hi;
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Only ever a test's own machine: never the user's.
  const char* root = std::getenv("VEXIL_MACHINE_ROOT");
  if (!root || !*root) {
    std::cerr << "stand-in setup tool: VEXIL_MACHINE_ROOT is not set\n";
    return 3;
  }
  const fs::path dir = fs::path(root) / "stand-in" / "setup-tool";
  fs::create_directories(dir);
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
    args.push_back(a);
  }
  {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : "|") + a;
    std::ofstream(dir / "calls.log", std::ios::app) << line << '\n';
  }

  std::map<std::string, std::string> config;
  std::set<std::string> ignored;
  std::vector<std::pair<std::string, std::string>> also;
  for (const auto& line : Lines(Read(dir / "config"))) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ignore") ignored.insert(value);
    else if (key == "also" && value.find('=') != std::string::npos)
      also.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    else config[key] = value;
  }
  const auto get = [&](const std::string& key, const std::string& fallback) {
    const auto it = config.find(key);
    return it == config.end() ? fallback : it->second;
  };
  if (const int delay = std::stoi(get("delay-ms", "0")); delay > 0) {
    if (fs::exists(dir / "running")) Write(dir / "overlap", "");
    Write(dir / "running", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    fs::remove(dir / "running");
  }
  const auto scriptArg = std::find(args.begin(), args.end(), "/s");
  if (scriptArg == args.end() || scriptArg + 1 == args.end()) {
    std::cout << "Usage: /o or /i with /s <script>\n";
    return 2;
  }
  const fs::path script = *(scriptArg + 1);
  const fs::path firmware = dir / "firmware.txt";

  if (args.front() == "/o") {
    int done = 0;
    try {
      done = std::stoi(Read(dir / "exports-done"));
    } catch (...) {
    }
    Write(dir / "exports-done", std::to_string(done + 1));
    std::string mode = get("export", "ok");
    if (config.count("exports-allowed") && done >= std::stoi(config["exports-allowed"])) mode = "garbage";
    if (mode == "fail") return 1;
    if (mode == "incompatible") {
      std::cout << "ERROR: BIOS not compatible with this tool.\n";
      return 1;
    }
    if (mode == "garbage") {
      std::cout << "Unknown failure at C:\\Users\\someone\\AppData\\Local\\x.tmp\n";
      return 1;
    }
    const std::string text = "// Script File Name : " + script.filename().string() + "\r\n" + Joined(Lines(Read(firmware)));
    const std::string encoding = get("encoding", "utf8");
    if (encoding == "utf8-bom") Write(script, "\xEF\xBB\xBF" + text);
    else if (encoding == "utf16le") Write(script, std::string("\xFF\xFE") + Utf16(text, false));
    else if (encoding == "utf16le-nomark") Write(script, Utf16(text, false));
    else if (encoding == "utf16be") Write(script, std::string("\xFE\xFF") + Utf16(text, true));
    else if (encoding == "invalid-byte") Write(script, text + "\xFF\r\n");
    else Write(script, text);
    if (config.count("cut") && done >= std::stoi(get("cut-from", "0")))
      fs::resize_file(script, std::min<std::uintmax_t>(fs::file_size(script), std::stoul(config["cut"])));
    std::cout << "  Platform identification...\n  Script file exported successfully.\n";
    return 0;
  }

  if (args.front() == "/i") {
    int n = 0;
    while (fs::exists(dir / ("import-" + std::to_string(n) + ".txt"))) ++n;
    const std::string given = Read(script);
    Write(dir / ("import-" + std::to_string(n) + ".txt"), given);
    const std::string mode = get("import", "ok");
    if (mode == "protected") {
      std::cout << "WARNING: Variable is a Protected Variable; writing skipped.\nSystem configuration not modified\n";
      return 1;
    }
    if (mode == "garbage") {
      std::cout << "Something odd at /home/someone/tool.log\n";
      return 1;
    }
    if (mode == "markup") {
      std::cout << "<img src=x onerror=\"window.injected=1\"> <b>not</b> imported & done\n";
      return 1;
    }
    auto lines = Lines(Read(firmware));
    const auto incoming = Lines(given);
    bool changed = false;
    for (const auto& in : BlocksOf(incoming)) {
      if (ignored.count(in.Name)) continue;
      const std::string index = SelectedIndex(incoming, in.Begin, in.End);
      if (index.empty()) continue;
      const auto identity = IdentityOf(incoming, in.Begin, in.End);
      for (const auto& block : BlocksOf(lines))
        if (block.Name == in.Name && (identity.empty() || IdentityOf(lines, block.Begin, block.End) == identity))
          changed = Select(lines, block, index) || changed;
    }
    for (const auto& [name, index] : also)
      for (const auto& block : BlocksOf(lines))
        if (block.Name == name) changed = Select(lines, block, index) || changed;
    Write(firmware, Joined(lines));
    std::cout << (changed ? "Script file imported successfully.\n" : "System configuration not modified.\n");
    return 0;
  }
  std::cout << "Unknown command\n";
  return 2;
}
