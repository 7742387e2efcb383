// The session and login messages as the page sees them: the exact reply texts (kept as golden
// files for the page tests), the order of the sign-out steps, and the payload rules.
#include "shell/account_handlers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "backend/analytics_service.h"
#include "backend/login_service.h"
#include "common/bridge_harness.h"
#include "common/golden.h"
#include "core/session_state.h"
#include "support/login_fixture.h"
#include "support/raw_client.h"
#include "transport/anonymous_mode_storage.h"
#include "transport/api_helper.h"
#include "transport/credential_storage.h"
#include "transport/refresh_token_storage.h"
#include "tweaks/tweak_actions_client.h"

namespace vexil::shell {
namespace {

using nlohmann::json;
using backend::AnonymousModeStorage;
using backend::CredentialStorage;

class AccountHandlersTest : public testing::LoginWorld {
protected:
  AccountHandlersTest() { RegisterAccountHandlers(harness_.bridge()); }

  // Sends one request with the id "1" and returns the reply envelope's text as sent, so that
  // the text can be a golden file whatever the order of the calls.
  std::string Call(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    const auto reply = harness_.Call(type, payload, "1");
    if (reply.Text.empty()) return "(no reply)";
    return reply.Text;
  }
  static json Payload(const std::string& envelope) { return json::parse(envelope)["payload"]["payload"]; }
  std::vector<std::string> Events(const std::string& type) { return harness_.Sent(type); }
  // tests/golden/account/<name>.json; VEXIL_UPDATE_GOLDEN=1 rewrites it.
  static void ExpectGolden(const std::string& name, const std::string& actual) {
    testing::ExpectGolden("account/" + name + ".json", actual);
  }
  // A start reply with fixed values, so its text can be a golden file.
  void FixStart(int pollInterval) {
    server_.QueueFaults(json::array({{{"merge",
                                       {{"sessionId", "bs-golden"},
                                        {"userCode", "KQ7M-4TZD"},
                                        {"verificationUrl", "https://web.example/device-login?code=KQ7M-4TZD"},
                                        {"expiresAt", "2026-07-20T18:40:00+02:00"},
                                        {"pollIntervalSeconds", pollInterval}}}}}));
  }

  testing::BridgeHarness harness_;
};

TEST_F(AccountHandlersTest, RepliesOfALoggedOutMachine) {
  ExpectGolden("session_logged_out", Call("getSession"));
  EXPECT_EQ(Payload(Call("getSession")),
            json::parse(R"({"discordLinked":false,"googleLinked":false,"loggedIn":false,"isAnonymous":false,)"
                        R"("cpuVendor":"AMD","notifications":[]})"));
  ExpectGolden("stored_credentials_false", Call("getStoredCredentials"));
  AnonymousModeStorage::Enable();
  ExpectGolden("stored_credentials_true", Call("getStoredCredentials"));
  ASSERT_TRUE(CredentialStorage::Save(AnonymousModeStorage::kEntry, " 1"));
  EXPECT_EQ(Payload(Call("getStoredCredentials")), json({{"anonymousModePersisted", false}}));
  // No stored token: no reason, nothing sent.
  ExpectGolden("refresh_no_token", Call("tryRefreshTokenLogin", "{\"anything\":1}"));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AccountHandlersTest, RefreshLoginThenTheAccountsSession) {
  ASSERT_TRUE(backend::RefreshTokenStorage::Save("revoked-token"));
  ExpectGolden("refresh_expired", Call("tryRefreshTokenLogin"));
  ASSERT_TRUE(backend::RefreshTokenStorage::Save("rt-good"));
  ExpectGolden("login_success", Call("tryRefreshTokenLogin"));
  ExpectGolden("session_account", Call("getSession"));
}

TEST_F(AccountHandlersTest, BrowserLoginMessages) {
  FixStart(1);
  ExpectGolden("start_ok", Call("startBrowserAuth"));
  FixStart(0);
  ExpectGolden("start_ok_interval_zero", Call("startBrowserAuth"));
  server_.QueueFaults(json::array({{{"status", 500}}}));
  ExpectGolden("start_failed", Call("startBrowserAuth"));
  EXPECT_FALSE(backend::LoginService::CurrentListenerForTesting());

  const auto start = Payload(Call("startBrowserAuth"));
  const std::string id = start["sessionId"];
  ExpectGolden("poll_pending", Call("pollBrowserAuth", json({{"sessionId", id}}).dump()));
  server_.QueueFaults(json::array({{{"merge", {{"status", "denied"}}}}}));
  ExpectGolden("poll_denied", Call("pollBrowserAuth", json({{"sessionId", id}}).dump()));
  server_.QueueFaults(json::array({{{"merge", {{"status", "approved"}, {"token", "bt-golden"}}}}}));
  ExpectGolden("poll_approved", Call("pollBrowserAuth", json({{"sessionId", id}}).dump()));
  const auto sentBefore = server_.Requests().size();
  ExpectGolden("poll_expired", Call("pollBrowserAuth", R"({"sessionId":"   "})"));
  EXPECT_EQ(server_.Requests().size(), sentBefore);  // a blank id asks nobody
  server_.QueueFaults(json::array({{{"status", 500}}}));  // the session lives on
  EXPECT_EQ(Payload(Call("pollBrowserAuth", json({{"sessionId", id}}).dump())), json({{"status", "pending"}}));

  ExpectGolden("complete_missing", Call("completeBrowserAuth", json({{"sessionId", id}, {"token", ""}}).dump()));
  ExpectGolden("complete_failed", Call("completeBrowserAuth", json({{"sessionId", id}, {"token", "bt-wrong"}}).dump()));

  // Approve in the "browser" and finish.
  const auto page = HttpHelper::Client().Get(start["verificationUrl"].get<std::string>());
  ASSERT_EQ(page.StatusCode, 200);
  const auto approved = Payload(Call("pollBrowserAuth", json({{"sessionId", id}}).dump()));
  ASSERT_EQ(approved["status"], "approved");
  ExpectGolden("complete_ok",
               Call("completeBrowserAuth", json({{"sessionId", id}, {"token", approved["token"]}}).dump()));
  EXPECT_EQ(Payload(Call("getSession"))["orderId"], "order-7f3a");
}

// A failed poll that may pass waits for the code's own expiry; one that will not ends the
// login with its own text, and only an expired code reads "expired".
TEST_F(AccountHandlersTest, AFailedPollEndsTheLoginOnlyForItsOwnReason) {
  const auto poll = [&](const std::string& id) { return Payload(Call("pollBrowserAuth", json({{"sessionId", id}}).dump())); };
  const auto startExpiring = [&](const char* expiresAt) {
    server_.QueueFaults(json::array({{{"merge", {{"expiresAt", expiresAt}}}}}));
    return Payload(Call("startBrowserAuth"))["sessionId"].get<std::string>();
  };
  const auto failed = [](std::string_view text) { return json({{"status", "failed"}, {"reason", text}}); };
  const json pending = {{"status", "pending"}}, expired = {{"status", "expired"}};
  const struct {
    const char* name;
    json faults;
    json live;    // while the code is valid
    json lapsed;  // once it has expired
  } cases[] = {
      {"rate limited", json::array({{{"status", 429}}}), pending, expired},
      {"the server's own trouble", json::array({{{"status", 503}}}), pending, expired},
      {"the client refused", json::array({{{"status", 401}}}), failed(backend::login_texts::kClientRefused),
       failed(backend::login_texts::kClientRefused)},
      {"the clock", json::array({{{"status", 425}}, {{"status", 425}}}), failed(backend::login_texts::kClock),
       failed(backend::login_texts::kClock)},
      {"a wrong key", json::array({{{"body", "wrong-key"}}}), failed(backend::login_texts::kUnverified),
       failed(backend::login_texts::kUnverified)},
      {"an unreadable message", json::array({{{"messageText", "{broken"}}}), failed(backend::login_texts::kUnverified),
       failed(backend::login_texts::kUnverified)},
  };
  const auto lapsed = startExpiring("2001-01-01T00:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.QueueFaults(c.faults);
    EXPECT_EQ(poll(lapsed), c.lapsed);
  }
  const auto current = startExpiring("2099-01-01T00:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.QueueFaults(c.faults);
    EXPECT_EQ(poll(current), c.live);
  }
  // The server not reached at all waits too, and the next poll that gets through decides.
  {
    testing::ScopedEnv closed("VEXIL_API_BASE_URL", "https://127.0.0.1:1/client");
    EXPECT_EQ(poll(current), pending);
  }
  EXPECT_EQ(poll(current), pending);
  server_.QueueFaults(json::array({{{"merge", {{"status", "expired"}}}}}));
  EXPECT_EQ(poll(current), expired);
  server_.QueueFaults(json::array({{{"status", 425}}, {{"status", 425}}}));
  ExpectGolden("poll_failed", Call("pollBrowserAuth", json({{"sessionId", current}}).dump()));
}

// A copy without the server's address or keys says so, and where they go, on every login
// path, instead of blaming the user's connection.
TEST_F(AccountHandlersTest, ACopyWithoutServerSettingsSaysWhereTheyGo) {
  const std::string text = backend::login_texts::NoServerSettings();
  EXPECT_NE(text.find((root_.path() / "settings.json").string()), std::string::npos) << text;
  ASSERT_TRUE(backend::RefreshTokenStorage::Save("rt-good"));
  for (const char* setting : {"VEXIL_API_BASE_URL", "VEXIL_API_CLIENT_KEY", "VEXIL_SERVER_PUBLIC_KEY"}) {
    SCOPED_TRACE(setting);
    testing::ScopedEnv unset(setting, "");
    backend::ServerKeyProvider::Invalidate();  // the key an earlier call read stays otherwise
    EXPECT_EQ(Payload(Call("tryRefreshTokenLogin")), json({{"success", false}, {"reason", text}}));
    EXPECT_EQ(Payload(Call("startBrowserAuth"))["reason"], text);
    EXPECT_EQ(Payload(Call("pollBrowserAuth", R"({"sessionId":"bs-1"})")), json({{"status", "failed"}, {"reason", text}}));
    EXPECT_EQ(Payload(Call("completeBrowserAuth", R"({"sessionId":"bs-1","token":"bt-1"})")),
              json({{"success", false}, {"reason", text}}));
    EXPECT_EQ(Payload(Call("bootstrapAnonymous")), json({{"ok", false}, {"error", text}}));
  }
  backend::ServerKeyProvider::Invalidate();
}

TEST_F(AccountHandlersTest, TheNudgeIsAnEmptyEvent) {
  const auto start = Payload(Call("startBrowserAuth"));
  const auto listener = backend::LoginService::CurrentListenerForTesting();
  ASSERT_TRUE(listener);
  testing::RawClient browser(listener->Port());
  browser.Send("GET /" + listener->Nonce() + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(browser.ReadUntilClosed());
  const auto events = Events("browserAuthNudge");
  ASSERT_EQ(events.size(), 1u);
  ExpectGolden("event_nudge", events[0]);
}

TEST_F(AccountHandlersTest, PayloadRules) {
  // A session id of the wrong kind fails the request; so does a missing payload.
  const auto wrongKind = json::parse(Call("pollBrowserAuth", R"({"sessionId":42})"))["payload"];
  EXPECT_TRUE(wrongKind.contains("error"));
  EXPECT_EQ(wrongKind["type"], "pollBrowserAuth");
  EXPECT_TRUE(json::parse(Call("completeBrowserAuth"))["payload"].contains("error"));
  EXPECT_EQ(Payload(Call("completeBrowserAuth", R"({"token":"bt-1"})")),
            json({{"success", false}, {"reason", std::string(account_texts::kMissingData)}}));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AccountHandlersTest, AnonymousBootstrapAndLeavingIt) {
  ASSERT_TRUE(backend::RefreshTokenStorage::Save("rt-kept"));
  server_.QueueFaults(json::array({{{"status", 500}}}));
  ExpectGolden("bootstrap_failed", Call("bootstrapAnonymous"));
  // A refused copy is told so, not sent to check its internet.
  server_.QueueFaults(json::array({{{"status", 401}}}));
  ExpectGolden("bootstrap_refused", Call("bootstrapAnonymous"));
  ExpectGolden("bootstrap_ok", Call("bootstrapAnonymous"));
  ExpectGolden("session_anonymous", Call("getSession"));
  ExpectGolden("exit_anonymous_ok", Call("exitAnonymous"));
  EXPECT_FALSE(AnonymousModeStorage::IsEnabled());
  EXPECT_EQ(backend::RefreshTokenStorage::Get(), "rt-kept");  // leaving anonymous mode keeps it
  EXPECT_EQ(Payload(Call("getSession"))["loggedIn"], false);
}

TEST_F(AccountHandlersTest, LeavingAnonymousModeSendsItsEventsFirst) {
  ASSERT_EQ(Payload(Call("bootstrapAnonymous"))["ok"], true);
  backend::AnalyticsService::Track("tab_viewed", backend::AnalyticsProperties{{"tab", "home"}});
  ASSERT_EQ(Payload(Call("exitAnonymous"))["ok"], true);
  const auto sent = RequestsTo("/analytics");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]["payload"].contains("orderId"));  // an anonymous session has none
  ASSERT_EQ(sent[0]["payload"]["events"].size(), 1u);
  EXPECT_EQ(sent[0]["payload"]["events"][0]["name"], "tab_viewed");
  EXPECT_TRUE(Queued().empty());
}

TEST_F(AccountHandlersTest, SignOutForgetsTheCredentialsBeforeItClearsTheSession) {
  ASSERT_TRUE(backend::RefreshTokenStorage::Save("rt-good"));
  ASSERT_EQ(Payload(Call("tryRefreshTokenLogin"))["success"], true);
  (void)Payload(Call("startBrowserAuth"));
  const auto listener = backend::LoginService::CurrentListenerForTesting();
  ASSERT_TRUE(listener);
  AnonymousModeStorage::Enable();
  // The last delivery sees what sign-out has done by then, and fails: its batch would go back
  // into the queue if the queue were not dropped after the session store is cleared.
  backend::AnalyticsService::SetSenderForTests([this](const backend::AnalyticsRequest& request) {
    std::string events;
    for (const auto& event : request.Events) events += event.Name + " ";
    Note(events + "under " + request.OrderId.value_or("none") + ": token " +
         (backend::RefreshTokenStorage::Get() ? "stored" : "gone") + ", anonymous " +
         (AnonymousModeStorage::IsEnabled() ? "stored" : "gone") + ", session " +
         (SessionState::OrderId() ? "held" : "empty"));
    return backend::ApiHelper::Error("Status Code: (503)");
  });

  tweaks::TweakActionsClient::PutSealedForTests("order-7f3a", "A", SecureBuffer(std::vector<std::uint8_t>(40, 1)));
  ExpectGolden("logout_ok", Call("logout"));
  EXPECT_EQ(tweaks::TweakActionsClient::CachedCountForTests(), 0u) << "the prefetched sets leave with the account";
  EXPECT_EQ(Steps(), std::vector<std::string>{"login_success under order-7f3a: token gone, anonymous gone, session held"});
  EXPECT_TRUE(Queued().empty());
  EXPECT_FALSE(backend::RefreshTokenStorage::Get());
  EXPECT_FALSE(backend::LoginService::CurrentListenerForTesting());
  testing::RawClient probe(listener->Port());
  EXPECT_FALSE(probe.Connected());
  EXPECT_EQ(Payload(Call("getSession")),
            json::parse(R"({"discordLinked":false,"googleLinked":false,"loggedIn":false,"isAnonymous":false,)"
                        R"("cpuVendor":"AMD","notifications":[]})"));
  // The next start has nothing to log in with.
  EXPECT_EQ(Payload(Call("tryRefreshTokenLogin")), json({{"success", false}}));
}

// Writes fail for as long as it lives (as on a full disk); reads still work.
class NoFileGrowth {
public:
  NoFileGrowth() {
    previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit none = previous_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousSignal_);
  }

private:
  rlimit previous_{};
  void (*previousSignal_)(int) = SIG_DFL;
};

TEST_F(AccountHandlersTest, ASignOutThatCannotForgetTheTokenKeepsTheSession) {
  ASSERT_TRUE(backend::RefreshTokenStorage::Save("rt-good"));
  ASSERT_EQ(Payload(Call("tryRefreshTokenLogin"))["success"], true);
  const auto token = backend::RefreshTokenStorage::Get();
  ASSERT_TRUE(token);
  {
    NoFileGrowth full;
    EXPECT_EQ(Payload(Call("logout")), json({{"ok", false}, {"error", std::string(account_texts::kForgetFailed)}}));
  }
  // Nothing was undone: the token would log in again, so the session stays as it was.
  EXPECT_EQ(backend::RefreshTokenStorage::Get(), token);
  EXPECT_EQ(SessionState::OrderId(), "order-7f3a");
  EXPECT_EQ(Queued(), std::vector<std::string>{"login_success {status=login_successful} under order-7f3a"});
  EXPECT_TRUE(RequestsTo("/analytics").empty());
  // Once the store takes writes again, sign-out goes through.
  EXPECT_EQ(Payload(Call("logout")), json({{"ok", true}}));
  EXPECT_FALSE(backend::RefreshTokenStorage::Get());
  EXPECT_FALSE(SessionState::OrderId());
}

TEST(CpuVendor, NamesTheVendorIntelFirst) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> vendor;
  } cases[] = {
      {"AMD Ryzen 9 7950X", "AMD"},  {"amd athlon", "AMD"},         {"Intel(R) Core(TM) i7", "Intel"},
      {"intel amd", "Intel"},        {"AMD with INTEL", "Intel"},   {"Apple M2", std::nullopt},
      {"", std::nullopt},            {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectCpuVendor(c.name), c.vendor) << c.name.value_or("(none)");
}

}  // namespace
}  // namespace vexil::shell
