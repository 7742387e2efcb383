#pragma once
// A machine for the BIOS tests: its own machine root with a signed stand-in setup tool in
// the downloads folder, the stand-in's firmware script, the tool in the session and a
// BIOS catalog.
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_machine_root.h"
#include "tweaks/bios_catalog.h"

namespace vexil::testing {

// The firmware most tests start from (Intel catalog below): VT-d on, C-States on Auto,
// Package C State on its default, Fan Mode without a mark and a default line without
// brackets.
extern const char* const kFirmware;

class BiosWorld {
public:
  // `publisher`: who signs the tool ("Other" is the one the settings trust).
  explicit BiosWorld(const std::string& publisher = "Other");
  ~BiosWorld();

  void SetFirmware(const std::string& script) const;
  [[nodiscard]] std::string Firmware() const;
  // Adds "key=value" lines to the stand-in's fault switches.
  void Configure(const std::string& lines) const;
  // The stand-in's calls, one a line, arguments joined by "|".
  [[nodiscard]] std::vector<std::string> Calls() const;
  [[nodiscard]] std::string Import(int n) const;  // what the n-th import was given
  // Files in the downloads root (working scripts left behind).
  [[nodiscard]] std::vector<std::string> Leftovers() const;

  void SetCatalog(const std::vector<tweaks::BiosTweakGroupDef>& catalog) const;
  void RemoveTool() const;  // no "scewin" in the session
  // "scewin" in the session as an archive at `url`, unpacked into the tool's folder; it is
  // fetched only when the folder fails its check.
  void DeliverTool(const std::string& url) const;
  void TrustPublisher(const std::string& name) const;  // the settings' publisher of the tool
  void SetCpuName(const std::string& name) const;

  [[nodiscard]] std::filesystem::path ToolDir() const;
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

  // The catalog that matches kFirmware: intel.virtualization (VT-d, recommended Disabled),
  // cstates (C-States, Disabled|Auto; Package C State, C0/C1), fan (Fan Mode, Turbo with
  // fallback Silent, named with markup that must stay text),
  // missing (a question the firmware lacks), and an AMD group that never shows.
  static std::vector<tweaks::BiosTweakGroupDef> Catalog();

private:
  TempMachineRoot root_;
  std::filesystem::path state_;
};

}  // namespace vexil::testing
