#include "platform/message_box.h"

#include <cstdio>
#include <string>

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

// A process started with its error output redirected (a script, a test, a service) keeps the
// box's text there as well, so that it is seen where no desktop shows the box.
void CopyToStandardError(std::string_view text, std::string_view caption) noexcept {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  try {
    std::string line;
    line.append(caption).append(": ").append(text).append("\n");
    // The bytes as they are: the C runtime's text mode would turn each line break into two.
    std::fflush(stderr);
    DWORD written = 0;
    ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  } catch (...) {
  }
}

}  // namespace

int DefaultMessageBoxAnswer(std::uint32_t flags) noexcept {
  int index = (flags & MessageBoxFlags::DefaultButton3) ? 2 : (flags & MessageBoxFlags::DefaultButton2) ? 1 : 0;
  if (index >= ButtonCount(flags)) index = 0;
  return ButtonId(flags, index);
}

int ShowMessageBox(void* owner, std::string_view text, std::string_view caption, std::uint32_t flags) noexcept {
  CopyToStandardError(text, caption);
  try {
    const int answer = ::MessageBoxW(static_cast<HWND>(owner), win32::Wide(text).c_str(), win32::Wide(caption).c_str(),
                                     flags);
    return answer ? answer : DefaultMessageBoxAnswer(flags);
  } catch (...) {
    return DefaultMessageBoxAnswer(flags);
  }
}

}  // namespace vexil::platform
