#pragma once
// What the Win32 files of the platform layer share: the text conversions at the system's
// boundary (UTF-8 inside, UTF-16 outside), handles that close themselves, and whether the
// machine root stands in for the machine.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::platform::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
[[nodiscard]] std::wstring Wide(std::string_view text);
[[nodiscard]] std::string Utf8(std::wstring_view text);
// A path's UTF-8 text (path::string() would use the ANSI code page).
[[nodiscard]] std::string PathText(const std::filesystem::path& path);
// A path from UTF-8 text.
[[nodiscard]] std::filesystem::path PathFrom(std::string_view text);

// The system's message for an error number, in UTF-8, without the trailing line break.
[[nodiscard]] std::string ErrorMessage(DWORD error);

// The rest of an open file, from where its handle stands; none on a read error. May throw
// when out of memory.
[[nodiscard]] std::optional<std::string> ReadToEnd(HANDLE file);

// An environment variable in UTF-8; none when it is not set.
[[nodiscard]] std::optional<std::string> Environment(std::string_view name);

// True when the machine root is not the machine's own: a test or a local run pointed it
// somewhere (SetMachineRoot or VEXIL_MACHINE_ROOT). The registry then keeps its hives, and
// the known folders live, inside that root's own space, so a test never touches the machine.
[[nodiscard]] bool MachineRootStandsIn();

class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE h) noexcept : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const noexcept { return h_; }
  [[nodiscard]] bool valid() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() noexcept {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) noexcept {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

private:
  HANDLE h_ = nullptr;
};

}  // namespace vexil::platform::win32
