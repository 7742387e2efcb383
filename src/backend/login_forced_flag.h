#pragma once
// Whether the newest version must be installed, as the last login or anonymous bootstrap of
// this run said ("updateForced"). Unset until the first such reply, never cleared; when set,
// the update check takes it instead of asking the server's update policy.

#include <optional>

namespace vexil::backend {

class LoginForcedFlag {
public:
  static void Set(bool forced) noexcept;
  [[nodiscard]] static std::optional<bool> Get() noexcept;
  static void ResetForTesting() noexcept;
};

}  // namespace vexil::backend
