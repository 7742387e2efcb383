#pragma once
// A machine root with our stand-in system tools in its system folders. The stand-ins record
// every call in the world's record folder and answer as the world tells them: shell scripts
// (tests/tweaks/stand-ins), and on Windows one executable of the test build that does the same.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_machine_root.h"
#include "common/wine.h"

namespace vexil::testing {

class StandInWorld {
public:
  StandInWorld();
  ~StandInWorld();
  StandInWorld(const StandInWorld&) = delete;
  StandInWorld& operator=(const StandInWorld&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_.path(); }
  [[nodiscard]] std::filesystem::path System32() const;

  // Copies a stand-in (with its shared part) to `folder` under `name` (its own name when
  // empty).
  void Install(std::string_view standIn, const std::filesystem::path& folder, std::string name = {}) const;
  // PowerShell, bcdedit and powercfg where the system keeps them.
  void InstallSystemTools() const;

  // What a stand-in prints and returns for an answer key (see stand-ins/record.sh).
  void Answer(std::string_view key, std::string_view out, int code = 0, std::string_view err = {}) const;
  void Hang(std::string_view key) const;
  void WriteFile(std::string_view name, std::string_view content) const;

  // Every recorded call: the stand-in's name, then its arguments (PowerShell: the command).
  [[nodiscard]] std::vector<std::vector<std::string>> Calls() const;
  [[nodiscard]] std::size_t CallsOf(std::string_view standIn) const;
  [[nodiscard]] std::filesystem::path RecordDir() const { return root() / "stand-in-records"; }

private:
  TempMachineRoot root_;
};

}  // namespace vexil::testing
