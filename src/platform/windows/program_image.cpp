#include "platform/program_image.h"
#include "platform/windows/win32.h"

#include <psapi.h>

#include "platform/common/process_state.h"
#include "platform/process.h"

namespace vexil::platform {
namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> Identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return info;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The file the running image was mapped from, opened (for its identity only) by the name the
// memory manager keeps for it, which follows the file when it is renamed.
win32::Handle OpenImageFile() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetMappedFileNameW(::GetCurrentProcess(), reinterpret_cast<void*>(::GetModuleHandleW(nullptr)),
                                         name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size() - 1) {
      name.resize(n);
      break;
    }
    if (name.size() > 32768) return {};
    name.resize(name.size() * 2);
  }
  // A device path ("\Device\HarddiskVolume3\...") opens through the global root; Wine names the
  // file by its drive ("\??\Z:\...").
  const std::wstring_view dosDevices = L"\\??\\";
  const std::wstring openable =
      name.starts_with(dosDevices) ? L"\\\\?\\" + name.substr(dosDevices.size()) : L"\\\\?\\GLOBALROOT" + name;
  return win32::Handle(::CreateFileW(openable.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

std::optional<std::string> ReadRunningProgram() noexcept {
  try {
    const auto current = process::CurrentExecutablePath();
    if (!current || current->empty()) return std::nullopt;
    const bool standIn = current != process::SystemExecutablePath();
    // Shared for reading only: while it is held, nobody can change, rename or delete the file,
    // nor rename a folder above it, so its path names this file until it is read.
    win32::Handle file(::CreateFileW(win32::Wide(*current).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::nullopt;
    if (!standIn) {
      // The running image may have been renamed away and another file put at its path before
      // it was opened: the file held must be the image's own.
      const win32::Handle image = OpenImageFile();
      const auto held = Identity(file.get());
      const auto mapped = image.valid() ? Identity(image.get()) : std::nullopt;
      if (!held || !mapped || !SameFile(*held, *mapped)) return std::nullopt;
    }
    return win32::ReadToEnd(file.get());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::platform
