/*
 * Turns any exception from the user lookup into an empty name.
 */
#include "platform/account.h"

#include "platform/credentials.h"

namespace vexil::platform::account {

std::string UserName() noexcept {
  try {
    return CurrentUserName();
  } catch (...) {
    return {};
  }
}

}  // namespace vexil::platform::account
