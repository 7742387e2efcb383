#pragma once
// What the registry's stores share, and the one privilege step each system takes its own way
// (common/registry.cpp).
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace vexil::platform::registry {

[[nodiscard]] bool Has(KeyAccess granted, KeyAccess wanted);
// A subkey's path below a key's ("" on either side leaves the other).
[[nodiscard]] std::string JoinPath(const std::string& base, std::string_view sub);
// Enables one of the two privileges for this process; false when the system refuses. May throw.
[[nodiscard]] bool GrantPrivilege(std::string_view name);
// Hands a line to the damage reporter, when one is set.
void ReportDamage(const std::string& line) noexcept;

}  // namespace vexil::platform::registry
