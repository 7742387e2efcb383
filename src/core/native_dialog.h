#pragma once
// The message box without an owner window, for start-up errors, prompts and the fatal path.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/message_box.h"

namespace vexil::shell {

class NativeDialog {
public:
  // Shows a box with the buttons and icon, always brought to the foreground; returns the
  // pressed button's id (platform::MessageBoxResult). Never throws.
  static int Show(std::string_view text, std::string_view caption, std::uint32_t buttons, std::uint32_t icon) noexcept;
  // The system message box itself, with the caller's own flags. Never throws.
  static int MessageBoxW(void* owner, std::string_view text, std::string_view caption, std::uint32_t flags) noexcept;

  // Replaces the system box (tests answer boxes without a desktop); an empty function
  // restores it.
  using BoxFunction = std::function<int(void* owner, std::string_view text, std::string_view caption, std::uint32_t flags)>;
  static void SetBoxForTests(BoxFunction box);
};

}  // namespace vexil::shell
