#pragma once
// The notification agent: the short run of this executable ("--notify-agent", started by the
// scheduled task) that polls the server for notifications newer than the stored cursor,
// shows each as a toast and stores the new cursor; and the rules that turn a notification
// into toast texts.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/notification_item.h"

namespace vexil::backend {

// The agent's cursor: the QWORD "NotificationCursor" under HKCU "Software\Tarvo Vexil".
class NotificationCursorStorage {
public:
  static constexpr const char* kKey = "Software\\Tarvo Vexil";
  static constexpr const char* kValue = "NotificationCursor";

  // The stored cursor; 0 when absent, of another kind or unreadable.
  [[nodiscard]] static std::int64_t Get() noexcept;
  // Stores the cursor; failures are swallowed.
  static void Set(std::int64_t cursor) noexcept;
};

// What one poll reply holds that can be shown: the items that read as notifications, in
// order, and the cursor (none when the reply has no readable one).
struct PollReply {
  std::vector<NotificationItem> Items;
  std::optional<std::int64_t> Cursor;
  int Skipped = 0;  // entries that were no readable notification
};

class NotificationAgent {
public:
  // The credential entry holding the ids of the last toasts shown, oldest first ("12,15,40"):
  // a cursor the reply does not give readably, or a hive that will not keep it, must not show
  // the same toasts on every run. At most kShownKept ids are kept.
  static constexpr std::string_view kShownEntry = "NotificationShown";
  static constexpr std::size_t kShownKept = 100;

  // One agent run; never throws. Deferred: it runs on the thread that waits for it.
  [[nodiscard]] static std::future<void> RunAsync();
  // The same, run now.
  static void Run() noexcept;

  // Reads a poll reply's message leniently: an entry that is no readable notification is
  // skipped rather than losing the whole reply (and with it the cursor). None when the
  // message is not a JSON object.
  [[nodiscard]] static std::optional<PollReply> ReadPollReply(std::string_view message) noexcept;

  // The toast's title for a kind: "New video", "Update available" or "Tarvo Vexil".
  [[nodiscard]] static std::string KindLabel(std::string_view kind);
  // The toast's text: the plain title, and the plain body on one line, at most 140
  // characters, after " — ".
  [[nodiscard]] static std::string ToastBody(const NotificationItem& item);
  // The text with markdown links reduced to their text, emphasis characters removed and
  // white space trimmed at both ends.
  [[nodiscard]] static std::string PlainText(std::string_view text);
  // "tarvovx:update" for an update; otherwise the item's address when it is an https
  // address the browser may open, else none.
  [[nodiscard]] static std::optional<std::string> ToastLaunchUri(const NotificationItem& item);
};

}  // namespace vexil::backend
