#pragma once
// Setting and clearing this process's environment variables from a test, the same way on
// every system.
#include <cstdlib>
#include <string>

namespace vexil::testing {

inline void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetVariable(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");  // an empty value removes the variable here
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace vexil::testing
