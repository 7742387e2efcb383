#pragma once
// The update kit's start-up step.
//
// The kit starts the program with one of its hook arguments as the first argument when it
// installs, updates, retires or removes a version. The start-up step handles such a start
// and ends the process; for every other start it returns at once and changes nothing.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::platform::update_kit {

inline constexpr std::string_view kHookInstall = "--updatekit-install";
inline constexpr std::string_view kHookUpdated = "--updatekit-updated";
inline constexpr std::string_view kHookObsolete = "--updatekit-obsolete";
inline constexpr std::string_view kHookUninstall = "--updatekit-uninstall";
inline constexpr std::array<std::string_view, 4> kHooks = {kHookInstall, kHookUpdated, kHookObsolete, kHookUninstall};

class UpdateKitApp {
public:
  [[nodiscard]] static UpdateKitApp Build() noexcept { return {}; }

  // The hook this start is for (arguments without the program path), if any.
  [[nodiscard]] static std::optional<std::string_view> HookOf(const std::vector<std::string>& args) noexcept;

  // Handles a hook start and returns the exit code the process should end with; none for
  // an ordinary start.
  [[nodiscard]] std::optional<int> HandleHook(const std::vector<std::string>& args) const noexcept;

  // The start-up step: ends the process after a hook, otherwise returns.
  void Run(const std::vector<std::string>& args) const;
};

}  // namespace vexil::platform::update_kit
