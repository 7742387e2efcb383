// The process token's elevation, read from the system. A start through "runas" is elevated
// by the system itself, so no variable hands it over here.
#include "platform/tokens.h"
#include "platform/windows/win32.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/machine_root.h"

namespace vexil::platform::tokens {

std::optional<ProcessToken> ProcessToken::OpenCurrent(std::uint32_t desiredAccess) noexcept {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), desiredAccess, &raw)) return std::nullopt;
  ::CloseHandle(raw);
  return ProcessToken(desiredAccess);
}

std::optional<std::uint32_t> ProcessToken::Elevation() const noexcept {
  if (!open_ || (access_ & kTokenQuery) == 0) return std::nullopt;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  win32::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return std::nullopt;
  return static_cast<std::uint32_t>(elevation.TokenIsElevated);
}

// The system decides a token's elevation; the file is kept for the machine root's readers.
bool SetMachineElevation(bool elevated) noexcept {
  try {
    const auto dir = MachineRoot() / L"tokens";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / L"elevation", std::ios::trunc);
    out << (elevated ? "elevated" : "limited") << "\n";
    return static_cast<bool>(out.flush());
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::platform::tokens
