#include "platform/shell_execute.h"
#include "platform/windows/win32.h"

#include <shellapi.h>
#undef ShellExecute  // the system header names its own function so

namespace vexil::platform {

// The shell opens the target with the user's default program. An elevated program's shell
// starts that program elevated as well: handing it to the desktop's own shell instead is not
// done here.
ShellExecuteResult ShellExecuteOpen(std::string_view target) noexcept {
  try {
    if (target.empty()) return {false, "Nothing to open"};
    const std::wstring file = win32::Wide(target);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = L"open";
    sei.lpFile = file.c_str();
    sei.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&sei)) return {false, win32::ErrorMessage(::GetLastError())};
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace vexil::platform
