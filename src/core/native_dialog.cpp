#include "core/native_dialog.h"

#include <memory>
#include <mutex>

namespace vexil::shell {
namespace {

std::mutex g_mutex;
std::shared_ptr<const NativeDialog::BoxFunction> g_box;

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
      return 0;
    }
  }
  return platform::ShowMessageBox(owner, text, caption, flags);
}

void NativeDialog::SetBoxForTests(BoxFunction box) {
  std::lock_guard lock(g_mutex);
  g_box = box ? std::make_shared<const BoxFunction>(std::move(box)) : nullptr;
}

}  // namespace vexil::shell
