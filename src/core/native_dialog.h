#pragma once
// The message box without an owner window, for start-up errors, prompts and the fatal path.

#include <cstdint>
#include <functional>
#include <optional>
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

  // A prompt or error of the program's own work: while the page is up it is the page's own
  // dialog (a Yes/No question) or toast (an OK box, answered Ok at once); otherwise, and for
  // a question asked on the window's thread, the box of MessageBoxW. Never throws.
  static int Ask(std::string_view text, std::string_view caption, std::uint32_t flags) noexcept;
  // Whether Ask would show its text on the page now.
  [[nodiscard]] static bool PageIsUp() noexcept;

  // What the page offers Ask (shell/page_dialogs.h): the pressed button's id, or none when
  // the page cannot show it (then the box is shown); `up` tells whether the page is up. Empty
  // functions detach it.
  using PagePresenter = std::function<std::optional<int>(std::string_view text, std::string_view caption, std::uint32_t flags)>;
  static void SetPagePresenter(PagePresenter presenter, std::function<bool()> up);

  // Replaces the system box (tests answer boxes without a desktop); an empty function
  // restores it.
  using BoxFunction = std::function<int(void* owner, std::string_view text, std::string_view caption, std::uint32_t flags)>;
  static void SetBoxForTests(BoxFunction box);
};

}  // namespace vexil::shell
