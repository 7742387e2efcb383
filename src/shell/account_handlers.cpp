/*
 * Answers the page's account messages by joining the login service, the stored credentials and the
 * session store. Handlers that need only local state reply at once, while the login steps hand
 * their work and completion to the bridge's BgResp. A browser login runs as start, poll, complete,
 * and the session id given at the start must come back with both later messages. Leaving the
 * anonymous session and signing out share one teardown, whose order matters: stored credentials
 * first, in-memory session after.
 */
#include "shell/account_handlers.h"

#include <algorithm>
#include <cctype>

#include "backend/analytics_service.h"
#include "backend/login_records.h"
#include "backend/login_service.h"
#include "bridge/payload_reader.h"
#include "core/session_state.h"
#include "json/vexil_json_context.h"
#include "transport/anonymous_mode_storage.h"
#include "transport/credential_storage.h"
#include "transport/refresh_token_storage.h"
#include "tweaks/tweak_actions_client.h"

namespace vexil::shell {
namespace {

using backend::AccountInfo;
using backend::LoginEnvironment;
using backend::LoginService;
using backend::NotificationItem;
using bridge::BrowserAuthPollBridgeResponse;
using bridge::BrowserAuthStartBridgeResponse;
using bridge::LoginAccountBridgeResponse;
using bridge::OkResponse;
using bridge::PayloadReader;

// Absent, "" and "  " are all blank, since all_of holds for an empty range. A false result also
// proves the optional has a value, which the handlers rely on when they dereference it. The
// unsigned char parameter keeps isspace defined for bytes above 127.
bool IsBlank(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c); });
}

// The search compares byte by byte after lowering both sides, so only single-byte letters fold.
// The casts keep tolower away from negative char values.
bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

LoginAccountBridgeResponse ToLoginBridgeResponse(const backend::LoginAccountOutcome& outcome) {
  return {outcome.Success, outcome.Reason};
}

}  // namespace

// The words are matched anywhere in the name, so "12th Gen Intel(R) Core" gives "Intel". An absent
// name and one with neither word both give none.
std::optional<std::string> DetectCpuVendor(const std::optional<std::string>& cpuName) {
  if (!cpuName) return std::nullopt;
  if (ContainsIgnoringCase(*cpuName, "Intel")) return "Intel";
  if (ContainsIgnoringCase(*cpuName, "AMD")) return "AMD";
  return std::nullopt;
}

bridge::SessionResponse GetSession() {
  const auto session = SessionState::Current<AccountInfo, NotificationItem>();
  bridge::SessionResponse reply;
  reply.OrderId = session.OrderId;
  // Without an account these fields keep their defaults, which is the case for a session known
  // only by its order id or its anonymous flag.
  if (const auto& account = session.AccountInfo) {
    reply.Email = account->Email;
    reply.DisplayName = account->DisplayName;
    reply.DiscordLinked = account->DiscordLinked;
    reply.GoogleLinked = account->GoogleLinked;
    reply.DiscordUsername = account->DiscordUsername;
    reply.GoogleEmail = account->GoogleEmail;
  }
  // Any one of the three is enough. An order id of "" counts as none, so it doesn't make a session
  // logged in by itself.
  reply.LoggedIn = session.IsAnonymous || (session.OrderId && !session.OrderId->empty()) || session.AccountInfo;
  reply.IsAnonymous = session.IsAnonymous;
  reply.CpuVendor = DetectCpuVendor(LoginEnvironment::CurrentCpuName());
  reply.Notifications = json::VexilJsonContext::Default().Node(*session.Notifications);
  return reply;
}

// Success is judged by what the stores still hold, not by what the deletes return, so removing an
// entry that never existed is no failure.
bridge::OkResponse EndSession(bool forgetRefreshToken) {
  backend::CredentialStorage::Delete(backend::AnonymousModeStorage::kEntry);
  if (forgetRefreshToken) backend::CredentialStorage::Delete(backend::RefreshTokenStorage::kEntry);
  // Checked by reading back: a token left behind would log in again at the next start.
  if ((forgetRefreshToken && backend::RefreshTokenStorage::Get()) || backend::AnonymousModeStorage::IsEnabled()) {
    // Both deletes have been tried by now, so one entry may already be gone, but the in-memory
    // session, the analytics queue and the listener are still untouched and the call can be
    // repeated.
    return OkResponse{false, std::string(account_texts::kForgetFailed)};
  }
  // The queued events go out while the session still names its account; what is left then
  // belongs to that session and is dropped with it.
  backend::AnalyticsService::FlushBeforeLogout();
  if (forgetRefreshToken) LoginService::DisposeBrowserCallbackListener();
  SessionState::Logout();
  tweaks::TweakActionsClient::DrainCache();  // the signed-out account's prefetched sets go too
  backend::AnalyticsService::Reset();
  return OkResponse{true};
}

// Each asynchronous handler either completes the reply itself and returns, or moves the completion
// into BgResp, so it must not touch it afterwards.
void RegisterAccountHandlers(ShellBridge& bridge) {
  bridge.Register("getSession", [](const Payload&) { return ShellBridge::Node(GetSession()); });
  bridge.Register("getStoredCredentials", [](const Payload&) {
    return ShellBridge::Node(bridge::StoredCredentialsResponse{backend::AnonymousModeStorage::IsEnabled()});
  });
  bridge.RegisterAsync("tryRefreshTokenLogin", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          // No outcome at all becomes a plain false without a reason, while a login that was tried
          // and failed carries its reason to the page.
          const auto outcome = LoginService::TryLoginWithRefreshToken();
          return outcome ? ToLoginBridgeResponse(*outcome) : LoginAccountBridgeResponse{false};
        },
        std::move(done));
  });
  bridge.RegisterAsync("startBrowserAuth", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [&bridge] {
          // The callback holds the bridge by reference and is handed to the login service, so it
          // can fire after this reply has been built.
          auto [start, error] = LoginService::StartBrowserLogin(
              [&bridge] { bridge.Send("browserAuthNudge", bridge::BrowserAuthNudgeEvent{}); });
          BrowserAuthStartBridgeResponse reply;
          if (!start) {
            // The service's own error text wins, and the general one fills in only when it gave
            // none.
            reply.Reason = error ? *error : std::string(account_texts::kStartFailed);
            return reply;
          }
          reply.Success = true;
          reply.SessionId = start->SessionId;
          reply.UserCode = start->UserCode;
          reply.VerificationUrl = start->VerificationUrl;
          reply.ExpiresAt = start->ExpiresAt;
          reply.PollIntervalSeconds = start->PollIntervalSeconds;
          return reply;
        },
        std::move(done));
  });
  bridge.RegisterAsync("pollBrowserAuth", [&bridge](const Payload& payload, Completion done) {
    auto sessionId = PayloadReader(payload).String("sessionId");
    // A blank id is answered as an ordinary "expired" status, so the page handles it like a login
    // that ran out and the service is never asked.
    if (IsBlank(sessionId)) {
      done.Succeed(ShellBridge::Node(BrowserAuthPollBridgeResponse{"expired"}));
      return;
    }
    bridge.BgResp(
        [id = std::move(*sessionId)] {
          auto poll = LoginService::PollBrowserLogin(id);
          return BrowserAuthPollBridgeResponse{std::move(poll.Status), std::move(poll.Token), std::move(poll.Reason)};
        },
        std::move(done));
  });
  bridge.RegisterAsync("completeBrowserAuth", [&bridge](const Payload& payload, Completion done) {
    const PayloadReader reader(payload);
    auto sessionId = reader.String("sessionId");
    auto token = reader.String("token");
    if (IsBlank(sessionId) || IsBlank(token)) {
      done.Succeed(ShellBridge::Node(LoginAccountBridgeResponse{false, std::string(account_texts::kMissingData)}));
      return;
    }
    // The work owns both strings, so it depends on neither the payload nor this handler's locals.
    // It is mutable because the wipe below writes into the captured token.
    bridge.BgResp(
        [id = std::move(*sessionId), secret = std::move(*token)]() mutable {
          const auto outcome = LoginService::CompleteBrowserLogin(id, secret);
          // Must follow the login call, which reads the token, and the outcome is already held
          // separately.
          SecureWipe(secret.data(), secret.size());
          return ToLoginBridgeResponse(outcome);
        },
        std::move(done));
  });
  bridge.RegisterAsync("bootstrapAnonymous", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          const auto outcome = backend::AnonymousBootstrapService::TryBootstrap();
          if (outcome.Success) return OkResponse{true};
          return OkResponse{false, outcome.Reason.value_or(std::string(backend::login_texts::kUnreachable))};
        },
        std::move(done));
  });
  // The two messages differ only in the flag: false keeps the refresh token and the browser
  // callback listener.
  bridge.Register("exitAnonymous", [](const Payload&) { return ShellBridge::Node(EndSession(false)); });
  bridge.Register("logout", [](const Payload&) { return ShellBridge::Node(EndSession(true)); });
}

}  // namespace vexil::shell
