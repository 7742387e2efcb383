// The process token's elevation, read from the system. A start through "runas" is elevated
// by the system itself, so no variable hands it over here.
#include "platform/tokens.h"
#include "platform/windows/win32.h"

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

// The system decides a token's elevation, so nothing can be set here: the answer says whether
// this process already has the one asked for.
bool SetMachineElevation(bool elevated) noexcept {
  auto token = ProcessToken::OpenCurrent(kTokenQuery);
  if (!token) return false;
  const auto current = token->Elevation();
  return current && (*current != 0) == elevated;
}

}  // namespace vexil::platform::tokens
