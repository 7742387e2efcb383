/*
 * Names the user's domain from the first non-empty source: VEXIL_USER_DOMAIN, the host name, then
 * "localhost"; an exception gives an empty string.
 */
#include "platform/account.h"

#include <unistd.h>

#include <cstdlib>

namespace vexil::platform::account {

std::string UserDomainName() noexcept {
  try {
    if (const char* env = std::getenv("VEXIL_USER_DOMAIN"); env && *env) return env;
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0]) return buffer;
    return "localhost";
  } catch (...) {
    return {};
  }
}

}  // namespace vexil::platform::account
