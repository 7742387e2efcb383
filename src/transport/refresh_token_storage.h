#pragma once
// The refresh token that logs the user in again silently (entry "RefreshToken").

#include <optional>
#include <string>
#include <string_view>

namespace vexil::backend {

class RefreshTokenStorage {
public:
  static constexpr std::string_view kEntry = "RefreshToken";

  // Writes the token and reads it back; up to two attempts. True when a read-back matched.
  [[nodiscard]] static bool Save(std::string_view token) noexcept;

  // The stored token, or none.
  [[nodiscard]] static std::optional<std::string> Get() noexcept;

  // Deletes the stored token only while it still equals `token` (an absent entry equals an
  // absent token), so a token rotated meanwhile by another login survives.
  static void DeleteIf(const std::optional<std::string>& token) noexcept;
};

}  // namespace vexil::backend
