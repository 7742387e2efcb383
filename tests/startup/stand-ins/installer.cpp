// A stand-in for the web-view runtime's installer. The machine runs it for the downloaded
// Windows executable (the machine root's "shell/exe-handler"): argv[1] is that file.
//
// The file says what to do with a marker line: "stand-in-action=install" registers the
// runtime and lays down its executable in the machine root, as the real installer would;
// "stand-in-action=fail" changes nothing. Either way one line "<action> <file name> <mode
// of the file's folder, octal>" is appended to the machine root's "stand-in/installer-runs.log", and the exit code is the
// one after "stand-in-exit=" (default 0).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/known_folders.h"
#include "platform/machine_root.h"
#include "platform/registry.h"

namespace {

std::string After(const std::string& text, const std::string& key, const std::string& fallback) {
  const auto at = text.find(key);
  if (at == std::string::npos) return fallback;
  const auto start = at + key.size();
  const auto end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", start);
  return text.substr(start, end - start);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace reg = vexil::platform::registry;
  if (argc < 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string action = After(content, "stand-in-action=", "none");
  const int exitCode = std::stoi(After(content, "stand-in-exit=", "0"));

  const auto logDir = vexil::platform::MachineRoot() / "stand-in";
  fs::create_directories(logDir);
  const auto folderMode = fs::status(fs::path(argv[1]).parent_path()).permissions() & fs::perms::mask;
  std::ofstream(logDir / "installer-runs.log", std::ios::app)
      << action << ' ' << fs::path(argv[1]).filename().string() << ' ' << std::oct << static_cast<unsigned>(folderMode)
      << '\n';
  if (action == "install") {
    const std::string version = "120.0.2210.91";
    auto key = reg::CreateKey(reg::Hive::LocalMachine,
                              "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                              reg::KeyAccess::ReadWrite);
    if (!key.ok() || key.value().SetValue("pv", reg::RegistryValue::String(version)) != reg::RegistryStatus::Ok) {
      std::cerr << "stand-in installer: cannot register\n";
      return 3;
    }
    auto windows = vexil::platform::KnownFolderPath(vexil::platform::KnownFolder::Windows);
    if (!windows) return 3;
    const auto dir = windows->parent_path() / "Program Files (x86)" / "Microsoft" / "EdgeWebView" / "Application" / version;
    fs::create_directories(dir);
    std::ofstream(dir / "msedgewebview2.exe") << "runtime\n";
  }
  return exitCode;
}
