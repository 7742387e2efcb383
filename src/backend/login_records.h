/*
 * Plain data that LoginService and AnonymousBootstrapService fill, send and read. In a browser
 * login the session id of the start reply goes into each poll, and the token of an approved poll
 * goes with it into the token login. The token, refresh and bootstrap requests are all answered by
 * a LoginResponse, which is unpacked into the session state and reduced to a LoginAccountOutcome.
 * Members the server may leave out are optional, so that absent and empty stay distinct.
 */
#pragma once
// The records of the three logins and of the browser login, as they travel to and from the
// server, and the outcome an account login hands to the bridge.

#include <optional>
#include <string>
#include <vector>

#include "backend/notification_item.h"
#include "features/downloads/catalogs.h"
#include "json/json_entry.h"
#include "tweaks/tweak_model.h"

namespace vexil::backend {

// Body of "/login-token": the one-time token of an approved browser login.
struct TokenLoginRequest {
  std::string SessionId;
  // Wiped as soon as the request has been posted, so it cannot be read from the record afterwards.
  std::string Token;
  // An empty object when the information could not be gathered.
  json::JsonValue UserInfo;  // the run's UserInformation
  std::optional<json::Guid> DeviceId;

  bool operator==(const TokenLoginRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Body of "/login-refresh".
struct RefreshLoginRequest {
  // A copy of the stored token, wiped after the post. The stored one is deleted only when the
  // login fails for a reason that is not transient.
  std::string RefreshToken;
  json::JsonValue UserInfo;
  std::optional<json::Guid> DeviceId;

  bool operator==(const RefreshLoginRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Body of "/lite-bootstrap".
struct LiteBootstrapRequest {
  // Required here, unlike in the two account logins: this request carries no token.
  json::Guid DeviceId;
  json::JsonValue UserInfo;

  bool operator==(const LiteBootstrapRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct AccountInfo {
  std::optional<std::string> DisplayName;
  std::optional<std::string> Email;
  bool DiscordLinked = false;
  bool GoogleLinked = false;
  std::optional<std::string> DiscordUsername;
  std::optional<std::string> GoogleEmail;

  bool operator==(const AccountInfo&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply message of all three logins.
struct LoginResponse {
  // A successful account login needs this non-empty or an Account; with neither it is turned down
  // as an unknown status.
  std::optional<std::string> OrderId;
  // Account logins know "login_successful", "account_login_failed" and "invalid_hardware_info";
  // anything else, or none, is a failure. The bootstrap does not look at it.
  std::optional<std::string> LoginStatus;
  // Its meaning follows the status: the reason of a refusal, or the hardware part that failed, so
  // "CPU" ends up as "Failed to detect your cpu."
  std::optional<std::string> Message;
  std::optional<AccountInfo> Account;
  // Needed by all three logins: without it the outcome is a transient failure and the session is
  // not replaced.
  std::optional<tweaks::TweaksResponse> Tweaks;
  std::optional<features::ProgramsResponse> Programs;
  std::optional<features::ServicesResponse> ServicesSections;
  // Replaces the stored token when not empty, and is wiped once the reply has been handled.
  std::optional<std::string> RefreshToken;
  std::optional<std::string> SessionToken;
  std::optional<std::string> CatalogKey;  // Base64
  // None leaves LoginForcedFlag as it was, which differs from false.
  std::optional<bool> UpdateForced;
  // For the bootstrap, none keeps the stored read marks, while an empty list is applied to them.
  std::optional<std::vector<NotificationItem>> Notifications;
  std::optional<std::vector<NotificationItem>> ReadNotifications;
  std::optional<features::ClientToolsResponse> Tools;

  bool operator==(const LoginResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// How an account login went.
struct LoginAccountOutcome {
  // Outcomes are built by position, as in {false, reason, true}, so the order of these members
  // matters.
  bool Success = false;
  // Can be none even on failure, when a refusal came without a message.
  std::optional<std::string> Reason;  // the text the user sees on failure
  // If this is false on a failed refresh login, the saved token is deleted, so a network failure
  // has to set it.
  bool Transient = false;             // the failure says nothing about the token

  bool operator==(const LoginAccountOutcome&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Body of "/browser-auth/start": the loopback listener, when one runs.
struct BrowserAuthStartRequest {
  // Set together with the nonce, or both left as none when no listener could be started.
  std::optional<std::int32_t> CallbackPort;
  std::optional<std::string> CallbackNonce;

  bool operator==(const BrowserAuthStartRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BrowserAuthStartResponse {
  // A blank one ends the login at the start, since there would be nothing to poll.
  std::optional<std::string> SessionId;
  std::optional<std::string> UserCode;
  std::optional<std::string> VerificationUrl;
  // Decides how long passing poll failures are reported as pending; without it the listener's
  // lifetime is counted from now.
  std::optional<json::DateTimeOffset> ExpiresAt;
  std::int32_t PollIntervalSeconds = 0;

  bool operator==(const BrowserAuthStartResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BrowserAuthPollRequest {
  std::string SessionId;

  bool operator==(const BrowserAuthPollRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct BrowserAuthPollResponse {
  std::string Status;  // "approved", "denied", "expired"; anything else is still pending
  // Goes on to the token login as its one-time token.
  std::optional<std::string> Token;

  bool operator==(const BrowserAuthPollResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::backend

// These stand outside the namespace, hence the full names. Each list names every member of its
// struct, so a new member belongs in both places.
VEXIL_JSON_RECORD(vexil::backend::TokenLoginRequest, VEXIL_FIELD(SessionId), VEXIL_FIELD(Token),
                  VEXIL_FIELD(UserInfo), VEXIL_FIELD(DeviceId))
VEXIL_JSON_RECORD(vexil::backend::RefreshLoginRequest, VEXIL_FIELD(RefreshToken), VEXIL_FIELD(UserInfo),
                  VEXIL_FIELD(DeviceId))
VEXIL_JSON_RECORD(vexil::backend::LiteBootstrapRequest, VEXIL_FIELD(DeviceId), VEXIL_FIELD(UserInfo))
VEXIL_JSON_RECORD(vexil::backend::AccountInfo, VEXIL_FIELD(DisplayName), VEXIL_FIELD(Email),
                  VEXIL_FIELD(DiscordLinked), VEXIL_FIELD(GoogleLinked), VEXIL_FIELD(DiscordUsername),
                  VEXIL_FIELD(GoogleEmail))
VEXIL_JSON_RECORD(vexil::backend::LoginResponse, VEXIL_FIELD(OrderId), VEXIL_FIELD(LoginStatus),
                  VEXIL_FIELD(Message), VEXIL_FIELD(Account), VEXIL_FIELD(Tweaks), VEXIL_FIELD(Programs),
                  VEXIL_FIELD(ServicesSections), VEXIL_FIELD(RefreshToken), VEXIL_FIELD(SessionToken),
                  VEXIL_FIELD(CatalogKey), VEXIL_FIELD(UpdateForced), VEXIL_FIELD(Notifications),
                  VEXIL_FIELD(ReadNotifications), VEXIL_FIELD(Tools))
VEXIL_JSON_RECORD(vexil::backend::LoginAccountOutcome, VEXIL_FIELD(Success), VEXIL_FIELD(Reason),
                  VEXIL_FIELD(Transient))
VEXIL_JSON_RECORD(vexil::backend::BrowserAuthStartRequest, VEXIL_FIELD(CallbackPort), VEXIL_FIELD(CallbackNonce))
VEXIL_JSON_RECORD(vexil::backend::BrowserAuthStartResponse, VEXIL_FIELD(SessionId), VEXIL_FIELD(UserCode),
                  VEXIL_FIELD(VerificationUrl), VEXIL_FIELD(ExpiresAt), VEXIL_FIELD(PollIntervalSeconds))
VEXIL_JSON_RECORD(vexil::backend::BrowserAuthPollRequest, VEXIL_FIELD(SessionId))
VEXIL_JSON_RECORD(vexil::backend::BrowserAuthPollResponse, VEXIL_FIELD(Status), VEXIL_FIELD(Token))
