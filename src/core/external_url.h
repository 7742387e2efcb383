#pragma once
// Which web addresses the program hands to the user's browser.

#include <string_view>

namespace vexil::shell {

// Whether an address may be opened: an https address (scheme in any letter case) with a
// host, and no spaces, quotes, backslashes, angle brackets or control characters, so that
// what reaches the opener is one well-formed address.
[[nodiscard]] bool IsAllowedExternalUrl(std::string_view url) noexcept;

}  // namespace vexil::shell
