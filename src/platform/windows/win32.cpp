
/*
 * Carries text across the system's boundary: UTF-16 is what the calls take and give, UTF-8 is what
 * callers see. The path, message and variable helpers all go through the same two conversions.
 * ReadToEnd alone converts nothing and hands back raw bytes.
 */
#include <vector>

#include "platform/machine_root.h"
#include "platform/windows/win32.h"

namespace vexil::platform::win32 {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  // Measures first, then fills. The length is passed in, so n counts no terminator: the two bytes
  // of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string PathText(const std::filesystem::path& path) { return Utf8(path.native()); }

std::filesystem::path PathFrom(std::string_view text) { return std::filesystem::path(Wide(text)); }

std::optional<std::string> ReadToEnd(HANDLE file) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) return std::nullopt;
    // Only a successful read of zero bytes is the end; a short read just loops again.
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

std::string ErrorMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast and the
  // LocalFree below. Inserts such as %1 stay as they are, since no arguments are passed.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? Utf8(std::wstring_view(buffer, n)) : "error " + std::to_string(error);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<std::string> Environment(std::string_view name) {
  const std::wstring wname = Wide(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // n included the terminator, got does not: "abc" gives 4, then 3.
  value.resize(got);
  return Utf8(value);
}

}  // namespace vexil::platform::win32
