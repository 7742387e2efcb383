#include "platform/toasts.h"

// After windows.h, which the system headers below need first.
#include "platform/windows/win32.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>

#include "platform/common/toast_desktop.h"

// Toasts reach the desktop as the notification area's balloon of a hidden window, which
// Windows 10 and 11 show as a toast in the action centre.
namespace vexil::platform::toasts {
namespace {

// Copies text into a fixed Win32 field, cut on a whole UTF-16 unit pair.
template <std::size_t N>
void CopyField(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = win32::Wide(text);
  if (wide.size() >= N) {
    wide.resize(N - 1);
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  }
  std::copy(wide.begin(), wide.end(), field);
  field[wide.size()] = L'\0';
}

}  // namespace

bool ShowOnDesktop(const std::string& appName, const std::string& title, const std::string& body) noexcept {
  try {
    HWND window = ::CreateWindowExW(0, L"STATIC", win32::Wide(appName).c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    if (!window) return false;
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    icon.uID = 1;
    icon.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    icon.hIcon = ::LoadIconW(nullptr, IDI_INFORMATION);
    CopyField(icon.szTip, appName);
    CopyField(icon.szInfoTitle, title);
    CopyField(icon.szInfo, body.empty() ? std::string(" ") : body);
    icon.dwInfoFlags = NIIF_INFO;
    const bool shown = ::Shell_NotifyIconW(NIM_ADD, &icon) != FALSE;
    if (shown) {
      // The balloon stays in the action centre after the icon is gone.
      ::Sleep(100);
      ::Shell_NotifyIconW(NIM_DELETE, &icon);
    }
    ::DestroyWindow(window);
    return shown;
  } catch (...) {
    return false;
  }
}

bool SetCurrentProcessExplicitAppUserModelID(std::string_view appId) noexcept {
  try {
    return SUCCEEDED(::SetCurrentProcessExplicitAppUserModelID(win32::Wide(appId).c_str()));
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::platform::toasts
