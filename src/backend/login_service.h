#pragma once
// The account logins (stored refresh token, browser login), the handling of every login
// reply, and the browser login's server calls and loopback listener.
//
// All calls block their thread until the server has answered: the bridge runs them on pool
// threads. The session store is filled only by a successful login, and only after every part
// of the reply that can fail (the catalog key) has been prepared, so a failure leaves the
// store as it was.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/browser_login_callback_listener.h"
#include "backend/login_records.h"
#include "transport/api_records.h"

namespace vexil::backend {

// What the logins need from the machine: the run's description and the processor's name.
// Start-up leaves both unset (this machine's own); tests bind fixed ones.
struct LoginEnvironment {
  // The run's UserInformation as JSON; unset: the run's own description.
  std::function<std::optional<json::JsonValue>()> UserInfo;
  // The processor's name, or none; unset: this machine's.
  std::function<std::optional<std::string>()> CpuName;

  static void Set(LoginEnvironment environment);
  [[nodiscard]] static LoginEnvironment Get();
  [[nodiscard]] static json::JsonValue CurrentUserInfo();
  [[nodiscard]] static std::optional<std::string> CurrentCpuName() noexcept;
};

namespace login_texts {
inline constexpr std::string_view kClock =
    "Your PC's clock is too far off for the server to accept the login. Set the date & time to update "
    "automatically, then try again.";
inline constexpr std::string_view kRateLimited =
    "Too many login attempts from your network in a short time. Wait about a minute, then try again.";
inline constexpr std::string_view kUnreachable =
    "Couldn't reach the server. Check your internet connection and try again. If your internet is working, "
    "your ISP may be interfering with the connection: install the Cloudflare WARP app (1.1.1.1), turn it on, "
    "then try again.";
// The server was reached and refused this copy's client key: no connection advice helps.
inline constexpr std::string_view kClientRefused =
    "The server refused this copy of Tarvo Vexil. Update it to the latest version, or reinstall it, then try "
    "again.";
// The reply came but could not be opened with this copy's keys (a wrong or replaced server
// key, or something between rewriting it): the user's connection is not to blame.
inline constexpr std::string_view kUnverified =
    "The server's answer could not be verified. Update Tarvo Vexil to the latest version, or reinstall it, then "
    "try again.";
inline constexpr std::string_view kHardwarePrefix = "An error has occurred while reading your hardware information.";
inline constexpr std::string_view kGpu =
    "Failed to detect a valid GPU on your system. Please ensure you have a GPU driver installed.";
inline constexpr std::string_view kUnknownStatus =
    "An unexpected error has occurred during login, please inform Tarvo. (0)";
inline constexpr std::string_view kTweaksMissingBox =
    "Login succeeded but tweak definitions were missing from the server response. Please try again.";
inline constexpr std::string_view kTweaksMissing = "Tweak definitions missing from login response.";
inline constexpr std::string_view kTokenPersistFailure =
    "Failed to persist the rotated refresh token to Credential Manager \u2014 next launch will require a manual "
    "login.";
// Shown once when the saved login was lost with a damaged credential key.
inline constexpr std::string_view kSavedLoginLost =
    "Your saved login could not be read and has been reset. Please log in again.";
}  // namespace login_texts

class LoginService {
public:
  static constexpr std::chrono::minutes kListenerLifetime{10};

  // Logs in with the stored refresh token; none when no token is stored (no request then).
  // A definitive failure deletes the token it sent (when it is still the stored one); a
  // transient one keeps it. Success deletes the stored anonymous choice.
  [[nodiscard]] static std::optional<LoginAccountOutcome> TryLoginWithRefreshToken();

  // Exchanges the one-time token of an approved browser login for a session. Success
  // deletes the stored anonymous choice and stops the loopback listener.
  [[nodiscard]] static LoginAccountOutcome CompleteBrowserLogin(const std::string& sessionId, const std::string& token);

  // Turns a login reply into an outcome and, for a successful one, fills the session store.
  // Throws when the reply cannot be stored (a catalog key that is not Base64 or cannot be
  // protected); the store is then unchanged.
  [[nodiscard]] static LoginAccountOutcome HandleLoginResponse(const ApiResponse& response);

  // The user text of a failed call: the clock (425), rate (429), refused client (401) and
  // unverified-reply texts, else the unreachable text. None when the call did not fail.
  [[nodiscard]] static std::optional<std::string> TransportFailureText(const ApiResponse& response);

  // The user text of a reply's status; none for success.
  [[nodiscard]] static std::optional<std::string> HandleLoginStatus(const LoginResponse& response);

  // Reports that a rotated refresh token could not be stored (nothing is shown).
  static void ReportTokenPersistFailure() noexcept;

  // Opens a browser login: replaces any earlier listener by a new one (when a callback is
  // given) and asks the server for a session. Gives the server's reply, or none and a text
  // for the user (none when the server was simply not reached or gave nothing usable: the
  // bridge's own text fits then). Every failure disposes the listener.
  [[nodiscard]] static std::pair<std::optional<BrowserAuthStartResponse>, std::optional<std::string>>
  StartBrowserLogin(std::function<void()> onCallback);

  // One poll of a browser-login session; none when the call failed or gave nothing readable.
  [[nodiscard]] static std::optional<BrowserAuthPollResponse> PollBrowserLogin(const std::string& sessionId);

  // Takes the current listener out of its slot and disposes it, if there was one.
  static void DisposeBrowserCallbackListener() noexcept;

  // The listener in the slot (tests).
  [[nodiscard]] static std::shared_ptr<BrowserLoginCallbackListener> CurrentListenerForTesting();
  // Listener limits used by later starts (tests shorten the read time-out).
  static void SetListenerLimitsForTesting(const BrowserLoginCallbackListener::Limits& limits);
};

class AnonymousBootstrapService {
public:
  // Asks for the catalogs of an anonymous session and switches the session store to it.
  // Fails, with the user text of the failure (as the account logins word it), when the
  // server gave no usable reply (no tweak catalog); the store is then unchanged. Success
  // remembers the choice ("AnonymousMode").
  [[nodiscard]] static LoginAccountOutcome TryBootstrap();
};

}  // namespace vexil::backend
