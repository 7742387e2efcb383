#include "bios/support/bios_world.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/session_state.h"
#include "core/system_directories.h"
#include "features/bios/bios_service.h"
#include "features/downloads/catalogs.h"
#include "features/downloads/download_service.h"
#include "features/machine/user_information_service.h"
#include "platform/wmi.h"
#include "common/signing.h"
#include "tweaks/tweak_model.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CRLF and UTF-16 bytes as they are. A file that does not exist reads as empty
// text.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// Each block covers a different case. VT-d alone has a Token line, so the tool matches the others
// by name only. Fan Mode starts with no marked option: importing it with "*[01]Turbo" compares ""
// with "01" and counts as a change, while importing it unmarked is skipped.
const char* const kFirmware =
    "Setup Question\t= VT-d\n"
    "Help String\t= Enables IO virtualization.\n"
    "Token\t=5A\t// Do NOT change this line\n"
    "BIOS Default\t=[01]Enabled\n"
    "Options\t=*[01]Enabled\t// Move \"*\" to the desired Option\n"
    "         [00]Disabled\n"
    "\n"
    "Setup Question\t= C-States\n"
    "Help String\t= Lets idle cores sleep.\n"
    "BIOS Default\t=[02]Auto\n"
    "Options\t=[00]Disabled\t// Move \"*\" to the desired Option\n"
    "         [01]Enabled\n"
    "         *[02]Auto\n"
    "\n"
    "Setup Question\t= Package C State\n"
    "BIOS Default\t=[00]C0/C1\n"
    "Options\t=*[00]C0/C1\t// Move \"*\" to the desired Option\n"
    "         [03]C6\n"
    "\n"
    "Setup Question\t= Fan Mode\n"
    "BIOS Default\t= Silent\n"
    "Options\t=[00]Silent\t// Move \"*\" to the desired Option\n"
    "         [01]Turbo\n";

// The variable must be set before anything below resolves a machine path. The publisher given here
// only signs the tool; the trusted one is set separately, so a test can make the two differ.
BiosWorld::BiosWorld(const std::string& publisher) {
  // The stand-in tool runs as a program of its own: it finds the machine by this variable.
  ::setenv("VEXIL_MACHINE_ROOT", root_.path().c_str(), 1);
  state_ = root_.path() / "stand-in" / "setup-tool";
  fs::create_directories(state_);
  shell::SystemDirectories::ResetForTests();
  const auto& kit = SigningKit::Get();
  kit.TrustInMachineRoot();
  TrustPublisher("Other Publisher Oy");
  WriteAll(root_.path() / "shell" / "exe-handler", std::string(VEXIL_STAND_IN_SETUP_TOOL) + "\n");
  WriteAll(ToolDir() / "SCEWIN_64.exe", kit.Sign(SigningKit::MakePe("setup tool stand-in"), publisher));
  SetFirmware(kFirmware);
  // The folder stands for a finished download, so no address is ever fetched.
  features::ClientToolsResponse tools;
  tools.Tools.push_back({"scewin", "https://127.0.0.1:9/tool.zip", "SCEWIN.zip", false, "SCEWIN"});
  shell::SessionState::SetTools(&tools);
  SetCatalog(Catalog());
  SetCpuName("Intel(R) Core(TM) i7-12700K");
}

// Clears the state that outlives this object, or the next test would still see this machine.
BiosWorld::~BiosWorld() {
  ::unsetenv("VEXIL_MACHINE_ROOT");
  features::UserInformationService::ResetForTests();
  shell::SessionState::Logout();
  shell::SystemDirectories::ResetForTests();
}

void BiosWorld::SetFirmware(const std::string& script) const { WriteAll(state_ / "firmware.txt", script); }
std::string BiosWorld::Firmware() const { return ReadAll(state_ / "firmware.txt"); }

// Appends, so calls add up. For a plain key the last line wins: "cut=100" and then "cut=50" cuts
// at 50. Lines for "ignore" and "also" accumulate instead.
void BiosWorld::Configure(const std::string& lines) const {
  std::ofstream(state_ / "config", std::ios::app) << lines << '\n';
}

std::vector<std::string> BiosWorld::Calls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadAll(state_ / "calls.log"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// Counts from 0. The copy is saved before an import fault answers, so a refused import leaves one
// as well.
std::string BiosWorld::Import(int n) const { return ReadAll(state_ / ("import-" + std::to_string(n) + ".txt")); }

// The names come in no fixed order, and a missing folder throws.
std::vector<std::string> BiosWorld::Leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(features::DownloadService::DownloadsRoot()))
    names.push_back(entry.path().filename().string());
  return names;
}

void BiosWorld::SetCatalog(const std::vector<tweaks::BiosTweakGroupDef>& catalog) const {
  tweaks::TweaksResponse block;
  block.BiosTweakCatalog = catalog;
  shell::SessionState::SetTweaks(block);
}

// Replaces the whole settings file. The name goes into the JSON unescaped, so it must hold no
// quote or backslash.
void BiosWorld::TrustPublisher(const std::string& name) const {
  WriteAll(root_.path() / "settings.json", R"({"setupToolPublisher": ")" + name + "\"}");
}

// Empties only the session's tool list; the signed file stays on disk.
void BiosWorld::RemoveTool() const {
  features::ClientToolsResponse none;
  shell::SessionState::SetTools(&none);
}

void BiosWorld::DeliverTool(const std::string& url) const {
  features::ClientToolsResponse tools;
  tools.Tools.push_back({"scewin", url, "SCEWIN.zip", true, "SCEWIN/SCEWIN_64.exe"});
  shell::SessionState::SetTools(&tools);
}

void BiosWorld::SetCpuName(const std::string& name) const {
  WriteAll(platform::wmi::OverrideFile("Win32_Processor"), "Name=" + name + "\n");
  features::UserInformationService::ResetForTests();  // the processor is read once per run
}

std::filesystem::path BiosWorld::ToolDir() const { return features::BiosService::ToolPath().parent_path(); }

// Matches kFirmware except for "Not In This Firmware", which no block there answers. The "cstates"
// entry spans two questions, and of these Package C State already stands at C0/C1.
std::vector<tweaks::BiosTweakGroupDef> BiosWorld::Catalog() {
  using tweaks::BiosTweakGroupDef;
  return {
      BiosTweakGroupDef{"intel",
                        "Virtualization",
                        "Intel",
                        {{"intel.virtualization", "Intel Virtualization", {{"VT-d", "Disabled", std::nullopt}}, "VT-x and VT-d."},
                         {"cstates", "C-States", {{"C-States", "Disabled|Auto", std::nullopt}, {"Package C State", "C0/C1", std::nullopt}}, std::nullopt},
                         {"fan", "Fan & <b>Noise</b>", {{"Fan Mode", "Turbo", "Silent"}}, "Louder, cooler."},
                         {"missing", "Missing", {{"Not In This Firmware", "Enabled", std::nullopt}}, std::nullopt}}},
      BiosTweakGroupDef{"amd", "AMD Platform", "amd", {{"amd.svm", "SVM Mode", {{"VT-d", "Disabled", std::nullopt}}, std::nullopt}}},
  };
}

}  // namespace vexil::testing
