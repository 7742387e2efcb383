#pragma once
#include <string>
#include <string_view>

namespace vexil::json {

// The wire name of a declared member: leading capitals lowered. The first character is always
// lowered; each following capital is lowered while the character after it is also a capital
// or it is the last one. "DisplayName" -> "displayName", "Sha256" -> "sha256",
// "IPAddress" -> "ipAddress", "ID" -> "id", "WiFi" -> "wiFi".
[[nodiscard]] std::string CamelCase(std::string_view declared);

// ASCII comparison without regard to letter case (member names are ASCII).
[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

}  // namespace vexil::json
