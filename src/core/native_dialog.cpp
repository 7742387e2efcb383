/*
 * Routes prompts to an installed page presenter or to a message box. Ask tries the presenter and
 * falls through to MessageBoxW, which prefers an installed replacement over the platform box; Show
 * skips the presenter. The installed functions are shared pointers that callers copy under one
 * mutex and then call unlocked.
 */
#include "core/native_dialog.h"

#include <memory>
#include <mutex>

namespace vexil::shell {
namespace {

// Guards the three pointers, not the calls made through them: a box may wait long for its answer,
// and a callback that re-enters this class would deadlock on this non-recursive mutex.
std::mutex g_mutex;
std::shared_ptr<const NativeDialog::BoxFunction> g_box;
std::shared_ptr<const NativeDialog::PagePresenter> g_presenter;
std::shared_ptr<const std::function<bool()>> g_pageUp;

}  // namespace

int NativeDialog::Show(std::string_view text, std::string_view caption, std::uint32_t buttons,
                       std::uint32_t icon) noexcept {
  return MessageBoxW(nullptr, text, caption, buttons | icon | platform::MessageBoxFlags::SetForeground);
}

int NativeDialog::MessageBoxW(void* owner, std::string_view text, std::string_view caption,
                              std::uint32_t flags) noexcept {
  std::shared_ptr<const BoxFunction> box;
  {
    std::lock_guard lock(g_mutex);
    box = g_box;
  }
  if (box) {
    try {
      return (*box)(owner, text, caption, flags);
    } catch (...) {
      // An exception leaving a noexcept function would terminate the process, so a throwing
      // replacement gives 0, and the platform box is not tried.
      return 0;
    }
  }
  return platform::ShowMessageBox(owner, text, caption, flags);
}

int NativeDialog::Ask(std::string_view text, std::string_view caption, std::uint32_t flags) noexcept {
  std::shared_ptr<const PagePresenter> presenter;
  {
    std::lock_guard lock(g_mutex);
    presenter = g_presenter;
  }
  if (presenter) {
    try {
      if (const auto answer = (*presenter)(text, caption, flags)) return *answer;
    } catch (...) {
      // the page could not take it: the box below shows it
    }
  }
  return MessageBoxW(nullptr, text, caption, flags);
}

bool NativeDialog::PageIsUp() noexcept {
  std::shared_ptr<const std::function<bool()>> up;
  {
    std::lock_guard lock(g_mutex);
    up = g_pageUp;
  }
  try {
    return up && *up && (*up)();
  } catch (...) {
    return false;
  }
}

void NativeDialog::SetPagePresenter(PagePresenter presenter, std::function<bool()> up) {
  std::lock_guard lock(g_mutex);
  // An empty function is stored as null, which the callers test for. Replacing the pointer does
  // not wait for a call in progress: that call's own copy keeps the old function alive until it
  // returns.
  g_presenter = presenter ? std::make_shared<const PagePresenter>(std::move(presenter)) : nullptr;
  g_pageUp = up ? std::make_shared<const std::function<bool()>>(std::move(up)) : nullptr;
}

void NativeDialog::SetBoxForTests(BoxFunction box) {
  std::lock_guard lock(g_mutex);
  g_box = box ? std::make_shared<const BoxFunction>(std::move(box)) : nullptr;
}

}  // namespace vexil::shell
