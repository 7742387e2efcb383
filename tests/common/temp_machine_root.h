/*
 * Makes a randomly named temporary folder the machine root while an object lives, then clears the
 * setting and deletes the folder. Objects do not nest: the first one destroyed clears the root for
 * the other too.
 */
#pragma once
// A fresh machine root in a temporary folder for one test, removed afterwards.
#include <filesystem>
#include <random>
#include <string>

#include "platform/machine_root.h"

namespace vexil::testing {

class TempMachineRoot {
public:
  TempMachineRoot() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vexil-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    platform::SetMachineRoot(path_);
  }
  ~TempMachineRoot() {
    platform::SetMachineRoot({});
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy's destructor would delete the folder while the original still uses it.
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace vexil::testing
