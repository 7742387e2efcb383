#pragma once
// The notification calls to the server: the agent's poll and the user's preferences.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/notification_item.h"
#include "json/json_entry.h"

namespace vexil::backend {

// Body of "/notifications/poll".
struct NotificationPollRequest {
  std::optional<std::string> RefreshToken;  // the stored refresh token; omitted when none
  std::int64_t SinceId = 0;                 // the stored cursor

  bool operator==(const NotificationPollRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Reply of "/notifications/poll".
struct NotificationPollResponse {
  std::vector<NotificationItem> Items;
  std::int64_t Cursor = 0;  // the "sinceId" of the next poll

  bool operator==(const NotificationPollResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Reply of "/notifications/prefs": which toasts the user wants.
struct NotificationPrefs {
  bool Youtube = true;
  bool Updates = true;

  bool operator==(const NotificationPrefs&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Body of "/notifications/prefs": written as {}.
struct NotificationPrefsGetRequest {
  bool operator==(const NotificationPrefsGetRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Body of "/notifications/prefs/set".
struct NotificationPrefsSetRequest {
  bool Youtube = true;
  bool Updates = true;

  bool operator==(const NotificationPrefsSetRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Body of "/notifications/mark-read".
struct MarkNotificationReadRequest {
  std::optional<std::int64_t> NotificationId;  // omitted when none
  bool All = false;

  bool operator==(const MarkNotificationReadRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::NotificationPollRequest, VEXIL_FIELD(RefreshToken), VEXIL_FIELD(SinceId))
VEXIL_JSON_RECORD(vexil::backend::NotificationPollResponse, VEXIL_FIELD(Items), VEXIL_FIELD(Cursor))
VEXIL_JSON_RECORD(vexil::backend::NotificationPrefs, VEXIL_FIELD(Youtube), VEXIL_FIELD(Updates))
VEXIL_JSON_RECORD(vexil::backend::NotificationPrefsGetRequest)
VEXIL_JSON_RECORD(vexil::backend::NotificationPrefsSetRequest, VEXIL_FIELD(Youtube), VEXIL_FIELD(Updates))
VEXIL_JSON_RECORD(vexil::backend::MarkNotificationReadRequest, VEXIL_FIELD(NotificationId), VEXIL_FIELD(All))
