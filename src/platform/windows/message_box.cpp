#include "platform/message_box.h"
#include "platform/windows/win32.h"


namespace vexil::platform {
namespace {

int ButtonCount(std::uint32_t flags) {
  switch (flags & 0xF) {
    case MessageBoxFlags::OkCancel:
    case MessageBoxFlags::YesNo:
    case 0x5: return 2;
    case 0x2:
    case MessageBoxFlags::YesNoCancel: return 3;
    default: return 1;
  }
}

int ButtonId(std::uint32_t flags, int index) {
  switch (flags & 0xF) {
    case MessageBoxFlags::OkCancel: return index ? MessageBoxResult::Cancel : MessageBoxResult::Ok;
    case 0x2: return 3 + index;  // abort, retry, ignore
    case MessageBoxFlags::YesNoCancel:
      return index == 0 ? MessageBoxResult::Yes : index == 1 ? MessageBoxResult::No : MessageBoxResult::Cancel;
    case MessageBoxFlags::YesNo: return index ? MessageBoxResult::No : MessageBoxResult::Yes;
    case 0x5: return index ? MessageBoxResult::Cancel : 4;
    default: return MessageBoxResult::Ok;
  }
}

}  // namespace

int DefaultMessageBoxAnswer(std::uint32_t flags) noexcept {
  int index = (flags & MessageBoxFlags::DefaultButton3) ? 2 : (flags & MessageBoxFlags::DefaultButton2) ? 1 : 0;
  if (index >= ButtonCount(flags)) index = 0;
  return ButtonId(flags, index);
}

int ShowMessageBox(void* owner, std::string_view text, std::string_view caption, std::uint32_t flags) noexcept {
  try {
    const int answer = ::MessageBoxW(static_cast<HWND>(owner), win32::Wide(text).c_str(), win32::Wide(caption).c_str(),
                                     flags);
    return answer ? answer : DefaultMessageBoxAnswer(flags);
  } catch (...) {
    return DefaultMessageBoxAnswer(flags);
  }
}

}  // namespace vexil::platform
