// Reads arbitrary texts as a notification poll reply and shows every toast of it: whatever
// reads must give toast documents that the toast layer loads, with texts of at most the
// title, " — " and 140 body characters.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "backend/notification_agent.h"
#include "backend/text_chars.h"
#include "backend/toast_service.h"
#include "platform/machine_root.h"
#include "platform/toasts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexil::backend;
  static const bool once = [] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // never the real desktop
    const auto root = std::filesystem::temp_directory_path() / ("vexil-fuzz-toasts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    vexil::platform::SetMachineRoot(root);
    return true;
  }();
  (void)once;
  const auto reply = NotificationAgent::ReadPollReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  for (const auto& item : reply->Items) {
    const std::string body = NotificationAgent::ToastBody(item);
    const std::size_t titleChars = text_chars::Decode(NotificationAgent::PlainText(item.Title)).size();
    if (text_chars::Decode(body).size() > titleChars + 3 + 140) std::abort();
    try {
      ToastService::Show(NotificationAgent::KindLabel(item.Kind), body, NotificationAgent::ToastLaunchUri(item));
    } catch (const vexil::platform::toasts::ToastFormatError&) {
      std::abort();  // a document of ours that does not load would stall the agent
    } catch (const vexil::platform::toasts::ToastPlatformError&) {
    }
  }
  return 0;
}
