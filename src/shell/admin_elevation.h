#pragma once
// The elevation gate: the windowed run needs administrator rights. When this process is
// not elevated it starts an elevated copy of itself and ends, or explains why it cannot run.

#include <string>
#include <string_view>
#include <vector>

namespace vexil::shell {

class AdminElevation {
public:
  // Marks the elevated copy: put first on its command line, recognised anywhere.
  static constexpr std::string_view kRelaunchFlag = "--elevated-relaunch";

  // True: go on. False: end the run (an elevated copy was started, or the user was told
  // why the program cannot run). `args` are the arguments without the program path.
  [[nodiscard]] static bool Ensure(const std::vector<std::string>& args);
  // Whether this process's token is elevated; a token that cannot be read is not.
  [[nodiscard]] static bool IsElevated() noexcept;
  // The must-run-as-administrator box.
  static void ShowMustRunAsAdmin() noexcept;

  [[nodiscard]] static std::string MustRunAsAdminText();
  // The elevated copy's arguments: the relaunch flag, then every one of `args` in order.
  [[nodiscard]] static std::vector<std::string> RelaunchArguments(const std::vector<std::string>& args);
  // Whether this process is the elevated copy (the flag is any one of its arguments).
  [[nodiscard]] static bool IsRelaunchedCopy(const std::vector<std::string>& args) noexcept;
};

}  // namespace vexil::shell
