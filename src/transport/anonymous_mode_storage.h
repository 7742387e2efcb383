#pragma once
// The flag that the user chose to continue without an account (entry "AnonymousMode").

#include <string_view>

namespace vexil::backend {

class AnonymousModeStorage {
public:
  static constexpr std::string_view kEntry = "AnonymousMode";

  // True when the entry holds exactly "1".
  [[nodiscard]] static bool IsEnabled() noexcept;
  // Writes "1". Leaving anonymous mode is CredentialStorage::Delete(kEntry).
  static void Enable() noexcept;
};

}  // namespace vexil::backend
