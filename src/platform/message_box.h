#pragma once
// The system message box: a modal box with a text, a caption, a button set and an icon,
// returning the id of the pressed button. Flags and ids keep their well-known values.
//
// On Windows it is the system's box; a process whose error output is redirected also gets the
// caption and text there. On Linux it is a GTK dialog when a display is present, showing the
// standard icon of its kind (error, question, warning, information) beside the text; otherwise
// the caption and text go to standard error and the default button is the answer.

#include <cstdint>
#include <string_view>

namespace vexil::platform {

namespace MessageBoxFlags {
inline constexpr std::uint32_t Ok = 0x0;
inline constexpr std::uint32_t OkCancel = 0x1;
inline constexpr std::uint32_t YesNoCancel = 0x3;
inline constexpr std::uint32_t YesNo = 0x4;
inline constexpr std::uint32_t IconError = 0x10;
inline constexpr std::uint32_t IconQuestion = 0x20;
inline constexpr std::uint32_t IconWarning = 0x30;
inline constexpr std::uint32_t IconInformation = 0x40;
inline constexpr std::uint32_t DefaultButton2 = 0x100;
inline constexpr std::uint32_t DefaultButton3 = 0x200;
inline constexpr std::uint32_t SetForeground = 0x10000;
}  // namespace MessageBoxFlags

namespace MessageBoxResult {
inline constexpr int Ok = 1;
inline constexpr int Cancel = 2;
inline constexpr int Yes = 6;
inline constexpr int No = 7;
}  // namespace MessageBoxResult

// Shows the box and blocks until it is answered. `owner` is a native window handle or null.
// Returns the pressed button's id; never throws.
int ShowMessageBox(void* owner, std::string_view text, std::string_view caption, std::uint32_t flags) noexcept;

// The answer a box with these flags gives when nobody can answer it: its default button.
[[nodiscard]] int DefaultMessageBoxAnswer(std::uint32_t flags) noexcept;

}  // namespace vexil::platform
