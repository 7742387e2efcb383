#pragma once
// What the page learns of the session: who is logged in, how a login went, the browser
// login's progress, and the notification preferences.

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_entry.h"

namespace vexil::bridge {

// The reply of "getSession".
struct SessionResponse {
  std::optional<std::string> OrderId;
  std::optional<std::string> Email;
  std::optional<std::string> DisplayName;
  bool DiscordLinked = false;
  bool GoogleLinked = false;
  bool LoggedIn = false;
  bool IsAnonymous = false;
  std::optional<std::string> DiscordUsername;
  std::optional<std::string> GoogleEmail;
  std::optional<std::string> CpuVendor;              // "Intel", "AMD", or none
  std::optional<json::JsonValue> Notifications;      // the session's notification items, as an array

  bool operator==(const SessionResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getStoredCredentials".
struct StoredCredentialsResponse {
  bool AnonymousModePersisted = false;

  bool operator==(const StoredCredentialsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "tryRefreshTokenLogin" and "completeBrowserAuth".
struct LoginAccountBridgeResponse {
  bool Success = false;
  std::optional<std::string> Reason;

  bool operator==(const LoginAccountBridgeResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "startBrowserAuth".
struct BrowserAuthStartBridgeResponse {
  bool Success = false;
  std::optional<std::string> Reason;
  std::optional<std::string> SessionId;
  std::optional<std::string> UserCode;
  std::optional<std::string> VerificationUrl;
  std::optional<json::DateTimeOffset> ExpiresAt;
  std::int32_t PollIntervalSeconds = 3;

  bool operator==(const BrowserAuthStartBridgeResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "pollBrowserAuth".
struct BrowserAuthPollBridgeResponse {
  std::string Status;  // "pending", "approved", "denied", "expired", "failed", or the server's own text
  std::optional<std::string> Token;
  std::optional<std::string> Reason;  // with "failed": what ended the login, for the user

  bool operator==(const BrowserAuthPollBridgeResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The push event "browserAuthNudge": poll now.
struct BrowserAuthNudgeEvent {
  bool operator==(const BrowserAuthNudgeEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getNotificationSettings".
struct NotificationSettingsResponse {
  bool Youtube = false;
  bool Updates = false;
  bool ClosedApp = false;
  bool PrefsAvailable = false;
  // Why the preferences could not be read; absent when they were, or when there is no session.
  std::optional<std::string> Message;

  bool operator==(const NotificationSettingsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::SessionResponse, VEXIL_FIELD(OrderId), VEXIL_FIELD(Email), VEXIL_FIELD(DisplayName),
                  VEXIL_FIELD(DiscordLinked), VEXIL_FIELD(GoogleLinked), VEXIL_FIELD(LoggedIn),
                  VEXIL_FIELD(IsAnonymous), VEXIL_FIELD(DiscordUsername), VEXIL_FIELD(GoogleEmail),
                  VEXIL_FIELD(CpuVendor), VEXIL_FIELD(Notifications))
VEXIL_JSON_RECORD(vexil::bridge::StoredCredentialsResponse, VEXIL_FIELD(AnonymousModePersisted))
VEXIL_JSON_RECORD(vexil::bridge::LoginAccountBridgeResponse, VEXIL_FIELD(Success), VEXIL_FIELD(Reason))
VEXIL_JSON_RECORD(vexil::bridge::BrowserAuthStartBridgeResponse, VEXIL_FIELD(Success), VEXIL_FIELD(Reason),
                  VEXIL_FIELD(SessionId), VEXIL_FIELD(UserCode), VEXIL_FIELD(VerificationUrl),
                  VEXIL_FIELD(ExpiresAt), VEXIL_FIELD(PollIntervalSeconds))
VEXIL_JSON_RECORD(vexil::bridge::BrowserAuthPollBridgeResponse, VEXIL_FIELD(Status), VEXIL_FIELD(Token),
                  VEXIL_FIELD(Reason))
VEXIL_JSON_RECORD(vexil::bridge::BrowserAuthNudgeEvent)
VEXIL_JSON_RECORD(vexil::bridge::NotificationSettingsResponse, VEXIL_FIELD(Youtube), VEXIL_FIELD(Updates),
                  VEXIL_FIELD(ClosedApp), VEXIL_FIELD(PrefsAvailable), VEXIL_FIELD(Message))
