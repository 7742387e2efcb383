// The machine's known folders from the shell; a machine root that stands in for the machine
// holds them itself, laid out as on a system drive.
#include "platform/known_folders.h"
#include "platform/windows/win32.h"

#include <shlobj.h>
#include <knownfolders.h>

#include <system_error>

#include "platform/credentials.h"
#include "platform/machine_root.h"

namespace vexil::platform {
namespace {

// The folder is checked again after the attempt to create it, so the outcome rests on what exists:
// a folder made meanwhile by another process counts, a plain file of that name gives nothing.
std::optional<std::filesystem::path> Ensure(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path;
  std::filesystem::create_directories(path, ec);
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  return path;
}

// The shell allocates the string, so it is copied into the path and then freed on success and
// failure alike; CoTaskMemFree accepts null.
std::optional<std::filesystem::path> Shell(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && raw) out = std::filesystem::path(raw);
  ::CoTaskMemFree(raw);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> KnownFolderPath(KnownFolder folder) noexcept {
  try {
    if (win32::MachineRootStandsIn()) {
      const auto root = MachineRoot();
      // Mirrors a user profile below the root, so Temp becomes Users\<name>\AppData\Local\Temp
      // there.
      const auto local = root / L"Users" / win32::PathFrom(CurrentUserName()) / L"AppData" / L"Local";
      switch (folder) {
        case KnownFolder::Windows: return Ensure(root / L"Windows");
        case KnownFolder::System32: return Ensure(root / L"Windows" / L"System32");
        case KnownFolder::CommonAppData: return Ensure(root / L"ProgramData");
        case KnownFolder::LocalAppData: return Ensure(local);
        case KnownFolder::Temp: return Ensure(local / L"Temp");
      }
      // Reached only for a value outside the cases above.
      return std::nullopt;
    }
    switch (folder) {
      case KnownFolder::Windows: return Shell(FOLDERID_Windows);
      case KnownFolder::System32: return Shell(FOLDERID_System);
      case KnownFolder::CommonAppData: return Shell(FOLDERID_ProgramData);
      case KnownFolder::LocalAppData: return Shell(FOLDERID_LocalAppData);
      case KnownFolder::Temp: {
        wchar_t buffer[MAX_PATH + 2];
        const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
        // On success n leaves out the terminator, so it is at most MAX_PATH + 1 here; a larger
        // value is the size needed, and the buffer holds no path.
        if (n == 0 || n > MAX_PATH + 1) return std::nullopt;
        // Trailing separators are dropped, "C:\Temp\" becoming "C:\Temp", but three characters are
        // kept so that "C:\" does not turn into the drive-relative "C:".
        std::wstring text(buffer, n);
        while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
        return Ensure(std::filesystem::path(text));
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace vexil::platform
