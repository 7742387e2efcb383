#pragma once
// Small helpers shared by the backend tests: fixture files and a scoped environment variable.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/environment.h"

namespace vexil::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(VEXIL_TEST_DATA_DIR) / "backend" / "fixtures" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::vexil::testing::SetVariable(name_, *value);
    } else {
      ::vexil::testing::UnsetVariable(name_);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::vexil::testing::SetVariable(name_, *old_);
    } else {
      ::vexil::testing::UnsetVariable(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vexil::testing
