#pragma once
// One test's world: its own machine root (also handed to the programs the test starts),
// message boxes answered and recorded, the stand-ins on PATH, and this program's path
// standing for a stand-in so that nothing starts the test program itself.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_machine_root.h"

namespace vexil::testing {

struct ShownBox {
  std::string Text;
  std::string Caption;
  std::uint32_t Flags = 0;
};

class StartupWorld {
public:
  StartupWorld();
  ~StartupWorld();
  StartupWorld(const StartupWorld&) = delete;
  StartupWorld& operator=(const StartupWorld&) = delete;

  [[nodiscard]] const std::filesystem::path& Root() const { return root_.path(); }

  // The boxes shown so far.
  [[nodiscard]] std::vector<ShownBox> Boxes() const;
  // Answers for the next boxes, in order; after them each box gets its default answer.
  void AnswerBoxes(std::vector<int> answers);

  // This process stands as the stand-in "elevated-copy" program (it records its start).
  void UseElevatedCopyStandIn();
  // What the elevated copy was started with: its arguments, then "elevation=<value>"; none
  // when it was not started within a few seconds.
  [[nodiscard]] std::optional<std::vector<std::string>> ElevatedCopyStart(bool expectStart = true) const;

  void SetElevated(bool elevated);
  // The installer stand-in runs Windows executables.
  void UseInstallerStandIn();
  [[nodiscard]] std::vector<std::string> InstallerRuns() const;

  // The schtasks stand-in's record folder.
  [[nodiscard]] std::filesystem::path SchtasksDir() const { return root_.path() / "schtasks"; }
  [[nodiscard]] std::vector<std::string> SchtasksCalls() const;
  // Puts the program where the system keeps schtasks (an empty path: removes it).
  void InstallSchtasks(const std::filesystem::path& program) const;

  [[nodiscard]] static std::filesystem::path StandIns();

private:
  TempMachineRoot root_;
  std::optional<std::string> oldPath_;
  mutable std::mutex mutex_;
  std::vector<ShownBox> boxes_;
  std::vector<int> answers_;
};

std::vector<std::string> ReadLines(const std::filesystem::path& file);

}  // namespace vexil::testing
