#include "platform/recycle_bin.h"
#include "platform/windows/win32.h"

#include <shellapi.h>
#undef ShellExecute  // the system header names its own function so


namespace vexil::platform {

std::optional<RecycleBinInfo> QueryRecycleBin() noexcept {
  SHQUERYRBINFO info{};
  info.cbSize = sizeof info;
  if (FAILED(::SHQueryRecycleBinW(nullptr, &info))) return std::nullopt;
  return RecycleBinInfo{static_cast<std::int64_t>(info.i64Size), static_cast<std::int64_t>(info.i64NumItems)};
}

std::optional<std::string> EmptyRecycleBin() noexcept {
  try {
    const HRESULT hr = ::SHEmptyRecycleBinW(nullptr, nullptr, SHERB_NOCONFIRMATION | SHERB_NOPROGRESSUI | SHERB_NOSOUND);
    // An empty bin answers with a failure of its own: nothing to remove is no error.
    if (SUCCEEDED(hr)) return std::nullopt;
    if (auto info = QueryRecycleBin(); info && info->NumItems == 0) return std::nullopt;
    return win32::ErrorMessage(static_cast<DWORD>(hr));
  } catch (...) {
    return std::string("out of memory");
  }
}

}  // namespace vexil::platform
