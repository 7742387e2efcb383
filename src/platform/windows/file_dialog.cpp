#include "platform/file_dialog.h"

// After windows.h, which the system headers below need first.
#include "platform/windows/win32.h"

#include <commdlg.h>

#include "platform/common/file_dialog_system.h"

namespace vexil::platform {

std::vector<std::string> ShowSystemOpenFileDialog(const OpenFileDialogOptions& options) {
  // Filters are pairs of strings each ending in a null, the list ending in one more.
  std::wstring filters;
  for (const auto& [name, pattern] : options.Filters) {
    filters += win32::Wide(name);
    filters += L'\0';
    filters += win32::Wide(pattern);
    filters += L'\0';
  }
  filters += L'\0';
  const std::wstring title = win32::Wide(options.Title);
  std::wstring buffer(options.AllowMultiple ? 65536 : MAX_PATH * 4, L'\0');

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = ::GetActiveWindow();
  dialog.lpstrFilter = options.Filters.empty() ? nullptr : filters.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
                 (options.AllowMultiple ? OFN_ALLOWMULTISELECT : 0);
  if (!::GetOpenFileNameW(&dialog)) return {};

  // One file: its full path. Several: the folder, then each name, each ending in a null.
  std::vector<std::wstring> parts;
  for (const wchar_t* p = buffer.c_str(); *p; p += std::wcslen(p) + 1) parts.emplace_back(p);
  std::vector<std::string> out;
  if (parts.size() == 1) {
    out.push_back(win32::Utf8(parts[0]));
  } else if (parts.size() > 1) {
    const std::filesystem::path folder(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) out.push_back(win32::PathText(folder / parts[i]));
  }
  return out;
}

}  // namespace vexil::platform
