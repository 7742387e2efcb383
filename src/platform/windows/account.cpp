/*
 * Names the user's domain from the first source that gives a non-empty text: VEXIL_USER_DOMAIN,
 * USERDOMAIN, the computer name, then "localhost"; an exception on the way yields an empty string.
 */
#include "platform/account.h"
#include "platform/windows/win32.h"

namespace vexil::platform::account {

std::string UserDomainName() noexcept {
  try {
    if (auto env = win32::Environment("VEXIL_USER_DOMAIN"); env && !env->empty()) return *env;
    if (auto env = win32::Environment("USERDOMAIN"); env && !env->empty()) return *env;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (::GetComputerNameW(name, &size) && size) return win32::Utf8(std::wstring_view(name, size));
    return "localhost";
  } catch (...) {
    return {};
  }
}

}  // namespace vexil::platform::account
