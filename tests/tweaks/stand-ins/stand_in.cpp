// The stand-in system tools of the Windows test build: one executable that does what the shell
// stand-ins beside it do (record.sh and the tools), so the tests that start them run the same
// way on both systems. StandInWorld copies it under each tool's name and writes after its own
// bytes a last line "#vexil-stand-in <tool>" (tool, powershell, bcdedit, powercfg, cmd), which says
// which tool the copy is. The record and answer files are those of record.sh. Its arguments
// come from the C runtime's own splitting of the wide command line, as a real tool's would.
#include "platform/windows/win32.h"

#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vexil::platform::win32::Utf8;
using vexil::platform::win32::Wide;

std::optional<std::string> ReadFile(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  ::CloseHandle(file);
  return bytes;
}

bool IsFile(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

void WriteAll(HANDLE to, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void WriteFile(const std::wstring& path, std::string_view bytes, bool append) {
  HANDLE file = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteAll(file, bytes);
  ::CloseHandle(file);
}

void Out(std::string_view text) { WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), text); }
void Err(std::string_view text) { WriteAll(::GetStdHandle(STD_ERROR_HANDLE), text); }

// What `$(cat file)` gives: the text without its trailing line ends.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int Code(const std::string& text) {
  try {
    return std::stoi(Trimmed(text));
  } catch (...) {
    return 2;  // what the shell's exit gives for a number it cannot read
  }
}

class World {
public:
  explicit World(std::wstring dir) : dir_(std::move(dir)) {}

  [[nodiscard]] std::wstring Path(std::wstring_view name) const { return dir_ + L"\\" + std::wstring(name); }

  // One record in calls.log: the name and each argument, each ended by 0x1f; then 0x1e and a
  // newline. Written at once, so a record is never split.
  void Record(std::string_view name, const std::vector<std::string>& args) const {
    std::string record(name);
    record += '\x1f';
    for (const auto& a : args) {
      record += a;
      record += '\x1f';
    }
    record += "\x1e\n";
    WriteFile(Path(L"calls.log"), record, true);
  }

  // answers/KEY.out to standard output, .err to standard error, blocks for ever with .hang,
  // and exits with .code (0 when absent).
  [[noreturn]] void Answer(std::string_view key) const {
    const std::wstring base = Path(L"answers\\" + Wide(key));
    if (auto out = ReadFile(base + L".out")) Out(*out);
    if (auto err = ReadFile(base + L".err")) Err(*err);
    if (IsFile(base + L".hang")) {
      for (;;) ::Sleep(INFINITE);
    }
    const auto code = ReadFile(base + L".code");
    ::ExitProcess(static_cast<UINT>(code ? Code(*code) : 0));
  }

private:
  std::wstring dir_;
};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

int Tool(const World& world, const std::vector<std::string>& args) {
  world.Record("tool", args);
  world.Answer("tool");
}

int BcdEdit(const World& world, const std::vector<std::string>& args) {
  world.Record("bcdedit", args);
  if (args.size() != 2 || args[0] != "/enum" || args[1] != "{current}") {
    Err("The parameter is incorrect.\n");
    return 1;
  }
  world.Answer("bcdedit");
}

bool GuidOk(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// "/import FILE GUID" needs an existing file and a lower-case GUID and remembers the GUID;
// "/setactive GUID" needs one imported before; answers/powercfg.code overrides either's code.
int PowerCfg(const World& world, const std::vector<std::string>& args) {
  world.Record("powercfg", args);
  const auto invalid = [] {
    Err("Invalid Parameters -- try \"/?\" for help\n");
    return 1;
  };
  const std::wstring plans = world.Path(L"powercfg-plans");
  const auto overridden = ReadFile(world.Path(L"answers\\powercfg.code"));
  if (!args.empty() && args[0] == "/import") {
    if (args.size() != 3 || !IsFile(Wide(args[1])) || !GuidOk(args[2])) return invalid();
    if (overridden) return Code(*overridden);
    ::CreateDirectoryW(plans.c_str(), nullptr);
    WriteFile(plans + L"\\" + Wide(args[2]), "", false);
    Out("Imported Power Scheme Successfully. GUID: " + args[2] + "\n");
    return 0;
  }
  if (!args.empty() && args[0] == "/setactive") {
    if (args.size() != 2 || !GuidOk(args[1]) || !IsFile(plans + L"\\" + Wide(args[1]))) return invalid();
    if (overridden) return Code(*overridden);
    WriteFile(world.Path(L"powercfg-active"), args[1] + "\n", false);
    return 0;
  }
  return invalid();
}

// Takes -NoProfile -ExecutionPolicy Bypass -Command and joins everything after -Command with
// single spaces into the command it runs, as the real one does; anything else exits 64.
int PowerShell(const World& world, const std::vector<std::string>& args) {
  if (args.size() < 5 || args[0] != "-NoProfile" || args[1] != "-ExecutionPolicy" || args[2] != "Bypass" ||
      args[3] != "-Command") {
    world.Record("powershell", args);
    Err("powershell stand-in: unexpected arguments\n");
    return 64;
  }
  std::string command = args[4];
  for (std::size_t i = 5; i < args.size(); ++i) command += " " + args[i];
  world.Record("powershell", {command});
  if (Contains(command, "Get-MMAgent")) world.Answer("mmagent");
  if (Contains(command, "Get-NetAdapterBinding")) world.Answer("bindings");
  if (Contains(command, "New-NetQoSPolicy")) world.Answer("qoscreate");
  if (!Contains(command, "Checkpoint-Computer")) world.Answer("powershell");
  // answers/restore.mode: created (default), noclass, disabled (the service is off: an error,
  // which only stops a script that asks errors to stop it) or frequency (one was made
  // recently: a warning, likewise), stopped (the same as Windows words it), silent (fails
  // saying nothing) or hang (never ends).
  const std::string mode = Trimmed(ReadFile(world.Path(L"answers\\restore.mode")).value_or("created"));
  if (mode == "noclass") {
    Out("SystemRestore WMI class not found.\n");
    return 1;
  }
  if (mode == "silent") return 1;
  if (mode == "hang") {
    for (;;) ::Sleep(INFINITE);
  }
  if (mode == "stopped") {
    Out("Restore point failed: The running command stopped because the preference variable \"WarningPreference\" or "
        "common parameter is set to Stop: A new system restore point cannot be created because one has already been "
        "created within the past 1440 minutes.\n");
    return 1;
  }
  if (mode == "disabled") {
    if (Contains(command, "$ErrorActionPreference = 'Stop'")) {
      Out("Restore point failed: The service cannot be started.\n");
      return 1;
    }
    Err("Checkpoint-Computer : The service cannot be started.\n");
  } else if (mode == "frequency") {
    constexpr std::string_view kRecent =
        "A new system restore point cannot be created because one has already been created within the past 1440 "
        "minutes.\n";
    if (Contains(command, "-WarningAction Stop")) {
      Out("Restore point failed: " + std::string(kRecent));
      return 1;
    }
    Out("WARNING: " + std::string(kRecent));
  }
  Out("Success.\n");
  return 0;
}

// Every %NAME% whose variable is set, expanded as cmd expands it; others stay as written.
std::string ExpandVariables(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto open = text.find('%', i);
    const auto close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    if (close == std::string::npos) break;
    out += text.substr(i, open - i);
    const std::wstring name = Wide(text.substr(open + 1, close - open - 1));
    const DWORD size = name.empty() ? 0 : ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) {
      out += text.substr(open, close - open);
      i = close;
      continue;
    }
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), size));
    out += Utf8(value);
    i = close + 1;
  }
  return out + text.substr(i);
}

// Takes "/c" and runs the command after it: the record holds its program, the command's first
// word (a quoted one whole, as the words arrive here), then the other words, each with its
// variables expanded; anything else exits 64.
int Cmd(const World& world, const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "/c" && args[0] != "/C")) {
    world.Record("cmd", args);
    Err("cmd stand-in: unexpected arguments\n");
    return 64;
  }
  std::vector<std::string> words;
  for (std::size_t i = 1; i < args.size(); ++i) words.push_back(ExpandVariables(args[i]));
  world.Record("cmd", words);
  world.Answer("cmd");
}

// The tool this copy is, from the last line of its own file.
std::string Kind() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return {};
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const auto bytes = ReadFile(self).value_or("");
  constexpr std::string_view kMark = "\n#vexil-stand-in ";
  const auto at = bytes.rfind(kMark);
  if (at == std::string::npos) return {};
  return Trimmed(bytes.substr(at + kMark.size()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* dir = _wgetenv(L"VEXIL_STANDIN_DIR");
  if (!dir || !*dir) {
    Err("stand-in: VEXIL_STANDIN_DIR is not set\n");
    return 70;
  }
  const World world{std::wstring(dir)};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));
  const auto kind = Kind();
  if (kind == "tool") return Tool(world, args);
  if (kind == "bcdedit") return BcdEdit(world, args);
  if (kind == "powercfg") return PowerCfg(world, args);
  if (kind == "powershell") return PowerShell(world, args);
  if (kind == "cmd") return Cmd(world, args);
  Err("stand-in: this copy names no tool\n");
  return 70;
}
