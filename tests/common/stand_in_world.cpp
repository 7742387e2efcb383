#include "common/stand_in_world.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/environment.h"
#include "core/system_directories.h"
#include "platform/registry.h"
#include "tweaks/privileged_registry.h"

namespace vexil::testing {

namespace fs = std::filesystem;

#ifndef _WIN32
namespace {
fs::path StandIns() { return fs::path(VEXIL_SOURCE_DIR) / "tests" / "tweaks" / "stand-ins"; }
}  // namespace
#endif

// The root_ member is built before this body runs, so RecordDir() already lies in the new machine
// root.
StandInWorld::StandInWorld() {
  shell::SystemDirectories::ResetForTests();
  platform::registry::ResetPrivileges();
  tweaks::PrivilegedRegistry::ResetForTests();
  fs::create_directories(RecordDir() / "answers");
  SetVariable("VEXIL_STANDIN_DIR", RecordDir().string());
}

// This body runs before root_ is destroyed, so the variable is gone before the folder it names.
StandInWorld::~StandInWorld() {
  UnsetVariable("VEXIL_STANDIN_DIR");
  shell::SystemDirectories::ResetForTests();
}

fs::path StandInWorld::System32() const { return shell::SystemDirectories::System32(); }

void StandInWorld::Install(std::string_view standIn, const fs::path& folder, std::string name) const {
  fs::create_directories(folder);
  if (name.empty()) name = std::string(standIn);
#ifdef _WIN32
  // The one stand-in executable, told which tool it is by a last line after its own bytes.
  fs::copy_file(VEXIL_STAND_IN_TOOL, folder / name, fs::copy_options::overwrite_existing);
  // The fresh copy above drops an earlier last line, so repeated installs do not stack them. The
  // line comes from standIn, not name: "bcdedit.exe" gives "bcdedit" even for a renamed copy.
  std::ofstream(folder / name, std::ios::binary | std::ios::app)
      << "\n#vexil-stand-in " << fs::path(std::string(standIn)).stem().string() << "\n";
#else
  fs::copy_file(StandIns() / std::string(standIn), folder / name, fs::copy_options::overwrite_existing);
  fs::copy_file(StandIns() / "record.sh", folder / "record.sh", fs::copy_options::overwrite_existing);
#endif
}

void StandInWorld::InstallSystemTools() const {
  Install("powershell.exe", System32() / "WindowsPowerShell" / "v1.0");
  Install("bcdedit.exe", System32());
  Install("powercfg.exe", System32());
}

void StandInWorld::WriteFile(std::string_view name, std::string_view content) const {
  std::ofstream(RecordDir() / std::string(name), std::ios::binary) << content;
}

// Writes all three files each time, so a second answer for a key replaces the first completely.
void StandInWorld::Answer(std::string_view key, std::string_view out, int code, std::string_view err) const {
  const auto base = std::string("answers/") + std::string(key);
  WriteFile(base + ".out", out);
  WriteFile(base + ".err", err);
  WriteFile(base + ".code", std::to_string(code));
}

// A later Answer() for the same key leaves this file in place.
void StandInWorld::Hang(std::string_view key) const { WriteFile("answers/" + std::string(key) + ".hang", ""); }

// Each field ends with \x1f and each call with \x1e and a newline: "a\x1fb\x1f\x1e\n" gives {"a",
// "b"}. A missing log gives no calls, and a last record without its \x1e is left out.
std::vector<std::vector<std::string>> StandInWorld::Calls() const {
  std::ifstream in(RecordDir() / "calls.log", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const auto text = buffer.str();
  std::vector<std::vector<std::string>> calls;
  std::size_t start = 0;
  for (auto end = text.find('\x1e', start); end != std::string::npos; end = text.find('\x1e', start)) {
    std::vector<std::string> fields;
    std::size_t field = start;
    // The check against end keeps the search from taking fields of the next call.
    for (auto sep = text.find('\x1f', field); sep != std::string::npos && sep < end; sep = text.find('\x1f', field)) {
      fields.push_back(text.substr(field, sep - field));
      field = sep + 1;
    }
    calls.push_back(std::move(fields));
    start = end + 2;  // the separator and its newline
  }
  return calls;
}

std::size_t StandInWorld::CallsOf(std::string_view standIn) const {
  std::size_t n = 0;
  for (const auto& call : Calls()) n += !call.empty() && call[0] == standIn;
  return n;
}

}  // namespace vexil::testing
