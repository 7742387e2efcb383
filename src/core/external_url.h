#pragma once
// Which web addresses the program hands to the user's browser.

#include <string_view>

namespace vexil::shell {

// Whether an address may be opened: a well-formed https address (scheme in any letter case)
// whose host is a name of letters, digits, dots and hyphens not starting with a hyphen, with
// an optional port from 1 to 65535, no user information, and nothing in its path, query or
// fragment outside the address grammar (non-ASCII text percent-encoded; no quotes, spaces,
// backslashes, angle brackets or control characters), so that what reaches the opener is one
// address and nothing it could read as more.
[[nodiscard]] bool IsAllowedExternalUrl(std::string_view url) noexcept;

}  // namespace vexil::shell
