#pragma once
// The whole program under Wine, started as a user starts it, from a folder of its own in a
// machine root of the test's own: its message boxes are read and answered as a user would
// (their text goes to its error output too), and the stand-in web view's log is read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_machine_root.h"

namespace vexil::testing {

struct Box {
  std::string text;
  std::string answer;  // "no" where the box asks, else "ok"
};

struct ProgramRun {
  int code = -1;
  std::string error;  // the program's error output
  std::vector<Box> boxes;
};

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override;

  // The runtime as its installer leaves it: the registration and the runtime's program.
  void InstallRuntime();

  // Starts the program and answers its boxes until it ends (the limit only ends a hung run).
  // Without a VEXIL_API_BASE_URL of the caller's, no server answers: the program's own calls
  // fail at once.
  ProgramRun Start(std::vector<std::pair<std::string, std::string>> env);

  // Starts the program with the stand-in loader trusted and the page playing `page` (the
  // stand-in's page file: each line a text to wait for, a tab, and the message to send).
  ProgramRun StartWithPage(const std::string& page, std::vector<std::pair<std::string, std::string>> env = {});

  // What the stand-in web view recorded, one record a line.
  [[nodiscard]] std::string Log() const;

  TempMachineRoot root_;
  std::filesystem::path folder_, log_;
};

}  // namespace vexil::testing
