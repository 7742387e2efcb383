#pragma once
// The account the process runs as: its user name and the domain that name belongs to.
//
// Here the user is platform::CurrentUserName() (VEXIL_USER_NAME stands in for another user
// in tests) and the domain is VEXIL_USER_DOMAIN when set, else the machine's host name, as
// a local account's domain is its computer's name.
//
// No operation throws.

#include <string>

namespace vexil::platform::account {

[[nodiscard]] std::string UserName() noexcept;
[[nodiscard]] std::string UserDomainName() noexcept;

}  // namespace vexil::platform::account
