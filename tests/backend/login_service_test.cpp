// The three logins against the reference server: the step order of each, over the server's
// fault switches, and what each outcome leaves in the session store and the stored entries.
#include "backend/login_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "backend/login_forced_flag.h"
#include "backend/notification_read_storage.h"
#include "core/crash_log.h"
#include "core/exception_handler.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "support/login_fixture.h"
#include "support/raw_client.h"
#include "transport/anonymous_mode_storage.h"
#include "transport/credential_storage.h"
#include "transport/refresh_token_storage.h"
#include "tweaks/tweak_actions_client.h"

namespace vexil::backend {
namespace {

using nlohmann::json;
using shell::SessionState;
namespace texts = login_texts;

// Fixture for the login that uses a stored refresh token. Its base supplies the reference server
// and the recorded requests, boxes and queued events; this class adds a way to store a token and a
// check for traces of a login in the session.
class RefreshLoginTest : public testing::LoginWorld {
protected:
  // An ASSERT in a helper ends the helper, not the test that called it, so a failed save is
  // reported while the test goes on.
  void StoreToken(const std::string& token) { ASSERT_TRUE(RefreshTokenStorage::Save(token)); }
  static bool SessionFilled() {
    // One trace is enough for true, so a false result proves all four absent. The session token is
    // not among them and needs its own check, as in the test with the bad catalog key.
    return SessionState::OrderId().has_value() || SessionState::AccountInfo<AccountInfo>() ||
           !SessionState::Tweaks().empty() || SessionState::HasCatalogKey();
  }
};

TEST_F(RefreshLoginTest, WithoutAStoredTokenNothingIsSent) {
  // No token gives an empty optional, which differs from a failed outcome. That is why the later
  // tests assert the optional before they read its fields.
  EXPECT_FALSE(LoginService::TryLoginWithRefreshToken());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RefreshLoginTest, SuccessFillsTheSessionRotatesTheTokenAndEndsAnonymousMode) {
  StoreToken("rt-old");
  // Switched on beforehand so that the check near the end proves the login switched it off.
  AnonymousModeStorage::Enable();
  // Left by an earlier session of the same account: a new login drains it.
  tweaks::TweakActionsClient::PutSealedForTests("order-7f3a", "A", SecureBuffer(std::vector<std::uint8_t>(40, 1)));
  const auto outcome = LoginService::TryLoginWithRefreshToken();
  ASSERT_TRUE(outcome);
  // The three values are Success, Reason and Transient, in that order; a success has no reason and
  // is not transient.
  EXPECT_EQ(*outcome, (LoginAccountOutcome{true, std::nullopt, false}));

  const auto sent = RequestsTo("/login-refresh");
  // A fatal check, because the lines below index into the list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"]["refreshToken"], "rt-old");
  EXPECT_EQ(sent[0]["payload"]["userInfo"], json({{"windowsVersion", "test"}}));
  EXPECT_EQ(sent[0]["payload"]["deviceId"], DeviceIdStorage::Get().ToString());

  EXPECT_EQ(SessionState::OrderId(), "order-7f3a");
  // The entry planted above carries the same order id as this login, so a count of zero shows that
  // draining does not depend on a change of account.
  EXPECT_EQ(tweaks::TweakActionsClient::CachedCountForTests(), 0u);
  ASSERT_TRUE(SessionState::AccountInfo<AccountInfo>());
  EXPECT_EQ(SessionState::AccountInfo<AccountInfo>()->DisplayName, "Test User");
  EXPECT_FALSE(SessionState::IsAnonymous());
  // A lower bound only, while the counts below are exact and must be updated if the reference
  // reply gains or loses a program, section or BIOS entry.
  EXPECT_GT(SessionState::Tweaks().size(), 10u);
  EXPECT_EQ(SessionState::BiosTweakCatalog().size(), 2u);
  EXPECT_EQ(SessionState::Programs().size(), 2u);
  EXPECT_EQ(SessionState::ServicesSections().size(), 6u);
  EXPECT_TRUE(SessionState::GetTool("SCEWIN"));
  EXPECT_TRUE(SessionState::HasCatalogKey());
  ASSERT_TRUE(SessionState::SessionToken());
  EXPECT_TRUE(SessionState::SessionToken()->starts_with("st-"));
  std::vector<std::int64_t> order;
  for (const auto& n : SessionState::Notifications()) order.push_back(n.Id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{103, 102, 101}));  // unread and read, newest first

  const auto stored = RefreshTokenStorage::Get();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("rt-"));
  // The prefix check alone would also pass for the old token, since "rt-old" starts with "rt-"
  // too; this line is what proves the rotation.
  EXPECT_NE(*stored, "rt-old");
  EXPECT_FALSE(AnonymousModeStorage::IsEnabled());
  EXPECT_EQ(LoginForcedFlag::Get(), false);
  // Queued under the account that just logged in, not under the session before it.
  EXPECT_EQ(Queued(), std::vector<std::string>{"login_success {status=login_successful} under order-7f3a"});
  EXPECT_TRUE(Boxes().empty());
}

// Every failure, with what it leaves behind. A refused login never fills the session; only a
// definitive refusal costs the stored token.
TEST_F(RefreshLoginTest, FailuresOverTheServersFaultSwitches) {
  // One row per failure. In these rows Transient and tokenKept agree: a failure that may pass
  // keeps the token for another try, a definitive refusal removes it.
  struct Case {
    const char* name;
    std::string token;
    // A braced pair with a string first becomes a key and its value, so {{"status", 401}} is the
    // object {"status": 401}. Fields under "merge" are laid over the normal reply, and a null
    // there takes the field's value away.
    json fault;  // null: no fault
    std::string reason;
    bool transient;
    bool tokenKept;
  } cases[] = {
      {"expired token", "revoked-1", nullptr, "Your session has expired. Please log in again.", false, false},
      {"refused hardware: gpu in any case", "rt-1", {{"merge", {{"loginStatus", "invalid_hardware_info"}, {"message", "GpU"}}}},
       std::string(texts::kHardwarePrefix) + " " + std::string(texts::kGpu), false, false},
      {"refused hardware: another part", "rt-1",
       {{"merge", {{"loginStatus", "invalid_hardware_info"}, {"message", "Motherboard"}}}},
       std::string(texts::kHardwarePrefix) + " Failed to detect your motherboard.", false, false},
      {"refused hardware without a message", "rt-1",
       {{"merge", {{"loginStatus", "invalid_hardware_info"}, {"message", nullptr}}}}, std::string(texts::kHardwarePrefix),
       false, false},
      {"unknown status", "rt-1", {{"merge", {{"loginStatus", "maintenance"}}}}, std::string(texts::kUnknownStatus), false,
       false},
      {"no status", "rt-1", {{"merge", {{"loginStatus", nullptr}}}}, std::string(texts::kUnknownStatus), false, false},
      {"success without an order id or account", "rt-1", {{"merge", {{"orderId", nullptr}, {"account", nullptr}}}},
       std::string(texts::kUnknownStatus), false, false},
      {"success with an empty order id and no account", "rt-1", {{"merge", {{"orderId", ""}, {"account", nullptr}}}},
       std::string(texts::kUnknownStatus), false, false},
      {"client key refused", "rt-1", {{"status", 401}}, std::string(texts::kClientRefused), true, true},
      {"server error", "rt-1", {{"status", 500}}, std::string(texts::kUnreachable), true, true},
      {"rate limit", "rt-1", {{"status", 429}}, std::string(texts::kRateLimited), true, true},
      {"server-side error text", "rt-1", {{"error", "Database unavailable"}}, std::string(texts::kUnreachable), true, true},
      {"sealed reply without a message", "rt-1", {{"noMessage", true}}, std::string(texts::kUnreachable), true, true},
      {"reply that does not open", "rt-1", {{"body", "tampered-tag"}}, std::string(texts::kUnverified), true, true},
      {"success without tweaks", "rt-1", {{"merge", {{"tweaks", nullptr}}}}, std::string(texts::kTweaksMissing), true, true},
  };
  // Boxes and queued events are compared once, after the loop, so a box or event from any other
  // row would show up there as an extra entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    SessionState::Logout();
    // Stored anew for each row, because a row that ends in a definitive refusal has removed the
    // token and the next login would then send nothing.
    StoreToken(c.token);
    AnonymousModeStorage::Enable();
    // The row without a fault relies on the server's own answer to its token. The explicit array
    // call wraps the one fault as a list of one.
    if (!c.fault.is_null()) server_.QueueFaults(json::array({c.fault}));
    const auto outcome = LoginService::TryLoginWithRefreshToken();
    // With a token stored, a failure must still come back as an outcome, not as the empty optional
    // that means nothing was tried.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->Success);
    EXPECT_EQ(outcome->Reason, c.reason);
    EXPECT_EQ(outcome->Transient, c.transient);
    EXPECT_EQ(RefreshTokenStorage::Get().has_value(), c.tokenKept);
    EXPECT_FALSE(SessionFilled());
    EXPECT_TRUE(AnonymousModeStorage::IsEnabled());  // only a success ends it
  }
  // The one failure that shows a box is the reply without tweaks, after its analytics event.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Tarvo Vexil: " + std::string(texts::kTweaksMissingBox)});
  // It goes under the session that was current: a refused reply's account is never taken.
  EXPECT_EQ(Queued(), std::vector<std::string>{"login_success {status=login_successful} under none"});
}

// The reference reply with bad items added: catalog definitions this version cannot read and
// notifications the agent would skip. Each is left out and logged by id; the rest logs in.
json WithBadItems() {
  // The path starts at the source directory given by the build, so the test does not depend on the
  // working directory. If the file cannot be opened, the parse below throws and the test fails.
  std::ifstream in(std::filesystem::path(VEXIL_SOURCE_DIR) / "tools/reference-server/fixtures/login.json");
  json reply = json::parse(in);
  // Must be a reference: the additions have to land in the reply itself, not in a copy of its
  // list.
  auto& list = reply["tweaks"]["tweaks"];
  list.push_back({{"id", "bad.kind"}, {"enableActions", {{{"type", "reboot"}}}}});
  list.push_back({{"id", "bad.case"}, {"disableActions", {{{"type", "Command"}, {"fileName", "a"}}}}});
  // 3000000000 lies above 2147483647, the largest signed 32-bit value.
  list.push_back({{"id", "bad.order"}, {"displayOrder", 3000000000LL}});
  // Goes in at the front, which moves the rest up by one. The reference list has 21 entries, so
  // they end up at 1 to 21, this one at 0, and "bad.kind" and "bad.case" at 22 and 23. The log
  // test expects these positions.
  list.insert(list.begin(), json{{"id", "bad.fraction"}, {"displayOrder", 1.5}});  // 1.0 would travel as 1
  // The id is text where the good entries have a number. It follows the two entries of the
  // reference reply and so sits at position 2.
  reply["notifications"].push_back({{"id", "n-7"}, {"kind", "general"}, {"title", "t"}});
  // Here the id is a proper number and the creation time is what cannot be read, so a good id
  // alone does not save an entry.
  reply["notifications"].push_back({{"id", 104}, {"title", "t"}, {"createdAt", "yesterday"}});
  reply["notifications"].push_back(nullptr);
  // Both lists go into the fault whole, good entries and bad ones together, so a test can tell
  // whether the good ones survive.
  return json{{"merge", {{"tweaks", reply["tweaks"]}, {"notifications", reply["notifications"]}}}};
}

std::string CrashLogText() {
  // A log that does not exist gives an empty string, not an error; a search in it then fails and
  // the test reports that.
  std::ifstream in(shell::SystemDirectories::ProtectedData() / "crash-log.txt");
  std::stringstream log;
  log << in.rdbuf();
  return log.str();
}

TEST_F(RefreshLoginTest, BadCatalogItemsAndNotificationsAreLeftOutAndTheLoginSucceeds) {
  StoreToken("rt-old");
  server_.QueueFaults(json::array({WithBadItems()}));
  const auto outcome = LoginService::TryLoginWithRefreshToken();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (LoginAccountOutcome{true, std::nullopt, false}));
  // Without this check the four lookups below would also pass on a catalog that was dropped as a
  // whole.
  EXPECT_FALSE(SessionState::Tweaks().empty());
  for (const char* id : {"bad.kind", "bad.case", "bad.order", "bad.fraction"}) {
    EXPECT_FALSE(tweaks::FindTweak(*SessionState::Tweaks(), id)) << id;
  }
  std::vector<std::int64_t> order;
  for (const auto& n : SessionState::Notifications()) order.push_back(n.Id);
  // The same ids in the same order as after the plain reply: the three bad entries neither appear
  // nor disturb the sorting.
  EXPECT_EQ(order, (std::vector<std::int64_t>{103, 102, 101}));
  const std::string log = CrashLogText();
  // The log names an entry by its position in the received list and its id. An entry that is null
  // has no id, so its position alone identifies it.
  for (const char* logged : {"Tweaks left out: [0] \"bad.fraction\"", "[22] \"bad.kind\"", "[23] \"bad.case\"",
                             "\"bad.order\"", "Notifications left out: [2] \"n-7\"", "[3] \"104\"",
                             "[4] an empty entry"}) {
    EXPECT_NE(log.find(logged), std::string::npos) << logged << "\n" << log;
  }
}

TEST_F(RefreshLoginTest, ClockTooFarOffAndTimeOutAreTransient) {
  StoreToken("rt-1");
  // With a single 425 the retry would get the normal reply and the login would succeed.
  server_.QueueFaults(json::array({{{"status", 425}}, {{"status", 425}}}));  // the transport's retry too
  auto outcome = LoginService::TryLoginWithRefreshToken();
  EXPECT_EQ(outcome, (LoginAccountOutcome{false, std::string(texts::kClock), true}));

  // The server waits ten times longer than this limit, so the call runs into the time-out without
  // slowing the test by the full delay.
  shell::HttpHelper::SetTimeoutForTests(std::chrono::milliseconds(300));
  server_.QueueFaults(json::array({{{"delayMs", 3000}}}));
  outcome = LoginService::TryLoginWithRefreshToken();
  // Lifted as soon as the slow call is over, so that the short limit does not carry over to later
  // requests.
  shell::HttpHelper::SetTimeoutForTests(std::nullopt);
  EXPECT_EQ(outcome, (LoginAccountOutcome{false, std::string(texts::kUnreachable), true}));
  // Covers both failures above: neither the clock refusal nor the time-out costs the token.
  EXPECT_EQ(RefreshTokenStorage::Get(), "rt-1");
}

TEST_F(RefreshLoginTest, ACatalogKeyThatCannotBeStoredLeavesTheStoreAsItWas) {
  StoreToken("rt-1");
  server_.QueueFaults(json::array({{{"merge", {{"catalogKey", "not base64 !"}}}}}));
  // This failure leaves as an exception instead of an outcome. For the checks below to hold, the
  // key has to be decoded before the login makes its first lasting change.
  EXPECT_THROW((void)LoginService::TryLoginWithRefreshToken(), shell::FormatError);
  EXPECT_FALSE(SessionFilled());
  // Checked separately because SessionFilled does not look at the session token.
  EXPECT_FALSE(SessionState::SessionToken());
  // The reply also carried a rotated token, so saving that one before the key is accepted would
  // break this line.
  EXPECT_EQ(RefreshTokenStorage::Get(), "rt-1");
  EXPECT_TRUE(Queued().empty());  // a login that did not happen is not counted
}

TEST_F(RefreshLoginTest, AReplyWithoutARotatedTokenKeepsTheStoredOneAndTheForcedFlagFollowsTheReply) {
  StoreToken("rt-keep");
  // Two changes in one reply: the new token is taken away, and the forced flag is set to the
  // opposite of what the plain reply gives.
  server_.QueueFaults(json::array({{{"merge", {{"refreshToken", nullptr}, {"updateForced", true}}}}}));
  const auto outcome = LoginService::TryLoginWithRefreshToken();
  // The left side guards the right one: an empty optional fails the assertion instead of being
  // dereferenced.
  ASSERT_TRUE(outcome && outcome->Success);
  EXPECT_EQ(RefreshTokenStorage::Get(), "rt-keep");
  EXPECT_EQ(LoginForcedFlag::Get(), true);
}

// Every way of logging in tells the same failures apart with the same texts: a refused
// client key, a clock that is off, too many requests, a reply that cannot be opened, and a
// server that is not reached. The browser-login start leaves the last to the bridge's text.
class LoginPathsTest : public testing::LoginWorld {};

TEST_F(LoginPathsTest, EveryPathTellsTheServersRefusalsApart) {
  const struct {
    const char* name;
    // A whole list per row, since the clock row needs two faults: the first attempt and the
    // transport's retry each use one up.
    json faults;
    std::string_view reason;
  } cases[] = {
      {"client key refused", json::array({{{"status", 401}}}), texts::kClientRefused},
      {"clock too far off", json::array({{{"status", 425}}, {{"status", 425}}}), texts::kClock},
      {"too many requests", json::array({{{"status", 429}}}), texts::kRateLimited},
      {"reply sealed with another key", json::array({{{"body", "wrong-key"}}}), texts::kUnverified},
      {"reply not sealed at all", json::array({{{"body", "empty-object"}}}), texts::kUnverified},
      {"server error", json::array({{{"status", 500}}}), texts::kUnreachable},
  };
  // Brings four calls with different results to one type, so that one expectation serves all 24
  // combinations of path and failure.
  const std::pair<const char*, std::function<LoginAccountOutcome()>> paths[] = {
      {"anonymous bootstrap", [] { return AnonymousBootstrapService::TryBootstrap(); }},
      {"refresh", [] {
         // Saved inside the lambda so that each run has a token; without one nothing would be sent
         // and the queued fault would go unused.
         EXPECT_TRUE(RefreshTokenStorage::Save("rt-1"));
         return LoginService::TryLoginWithRefreshToken().value_or(LoginAccountOutcome{});
       }},
      {"browser login", [] { return LoginService::CompleteBrowserLogin("s-1", "t-1"); }},
      {"browser login start", [] {
         // No callback is passed, so this start opens no listener.
         auto [start, error] = LoginService::StartBrowserLogin(nullptr);
         // A start reports no transient flag. The true is filled in here to fit the shared
         // comparison and says nothing about the service.
         return LoginAccountOutcome{start.has_value(), error, true};
       }},
  };
  for (const auto& [path, login] : paths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      server_.Reset();
      server_.QueueFaults(c.faults);
      const auto outcome = login();
      std::optional<std::string> reason{std::string(c.reason)};
      // The start gives no text when the server is not reached, so the expected reason becomes
      // none. The path is wrapped in a string_view to compare characters; two plain char pointers
      // would be compared by address.
      if (std::string_view(path) == "browser login start" && c.reason == texts::kUnreachable) reason.reset();
      EXPECT_EQ(outcome, (LoginAccountOutcome{false, reason, true}));
      // Holds for the anonymous path too: a bootstrap that fails must not switch the mode on.
      EXPECT_FALSE(SessionState::IsAnonymous());
      EXPECT_FALSE(AnonymousModeStorage::IsEnabled());
    }
  }
}

// Each kind of failure the transport reports has its text; on account calls the server's own
// words pass as they came, whatever they read like.
TEST_F(LoginPathsTest, EachFailureKindHasItsText) {
  // Builds a response as the transport reports its own failures: a text, no message and a kind.
  // The status stays 0 where no HTTP status is involved.
  const auto failure = [](ApiFailure kind, std::string text, int status = 0) {
    return ApiResponse{std::move(text), std::nullopt, kind, status};
  };
  // Leaves the kind unset, which marks the text as the server's. The kind decides, not the
  // wording: "Status Code: (401)" with the kind Status reads as a refused client key, while the
  // same text built here counts as unreachable for the transport and passes unchanged on account
  // calls.
  const auto server = [](std::string text) { return ApiResponse{std::move(text), std::nullopt}; };
  const struct {
    const char* name;
    ApiResponse response;
    std::string_view transport;
    std::optional<std::string> account;  // none: the transport text
  } cases[] = {
      {"401", failure(ApiFailure::Status, "Status Code: (401)", 401), texts::kClientRefused},
      {"400", failure(ApiFailure::Status, "Status Code: (400)", 400), texts::kUnreachable},
      {"503", failure(ApiFailure::Status, "Status Code: (503)", 503), texts::kUnreachable},
      {"clock", failure(ApiFailure::ClockTooFarOff, std::string(ApiHelper::kClockTooFarOff), 425), texts::kClock},
      {"rate", failure(ApiFailure::RateLimited, std::string(ApiHelper::kRateLimited), 429), texts::kRateLimited},
      {"not sealed", failure(ApiFailure::Unauthenticated, std::string(ApiHelper::kUnauthenticated)), texts::kUnverified},
      {"not opened", failure(ApiFailure::FailedAuthentication, std::string(ApiHelper::kFailedAuthentication)),
       texts::kUnverified},
      {"not a reply", failure(ApiFailure::InvalidJson, std::string(ApiHelper::kInvalidJson)), texts::kUnverified},
      {"too large", failure(ApiFailure::ReplyTooLarge, "The reply is larger than the limit of 9 bytes."),
       texts::kUnreachable},
      {"not reached", failure(ApiFailure::Unexpected, std::string(ApiHelper::kUnexpectedFailure)), texts::kUnreachable},
      {"the server's words", server("Profile not found."), texts::kUnreachable, "Profile not found."},
      {"the server's words like the transport's", server(std::string(ApiHelper::kUnexpectedFailure)),
       texts::kUnreachable, std::string(ApiHelper::kUnexpectedFailure)},
      {"the server's words with a status", server("Too many profiles (429)"), texts::kUnreachable,
       "Too many profiles (429)"},
      {"the server's words like a status", server("Status Code: (401)"), texts::kUnreachable, "Status Code: (401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoginService::TransportFailureText(c.response), std::string(c.transport));
    // Rows without an account text expect both functions to agree; the rows with the server's own
    // words are where they differ.
    EXPECT_EQ(LoginService::AccountFailureText(c.response), c.account.value_or(std::string(c.transport)));
  }
  // A response with a message and no error gives no failure text from either function.
  EXPECT_EQ(LoginService::TransportFailureText(ApiResponse{std::nullopt, "{}"}), std::nullopt);
  EXPECT_EQ(LoginService::AccountFailureText(ApiResponse{std::nullopt, "{}"}), std::nullopt);
}

// Fixture for the login through the browser. Approve plays the browser's part over real
// connections, and the counter records how often the listener called back.
class BrowserLoginTest : public testing::LoginWorld {
protected:
  // What the browser does: opens the verification page, then calls the page's callback.
  void Approve(const std::string& verificationUrl, bool callCallback = true) {
    const auto page = shell::HttpHelper::Client().Get(verificationUrl);
    ASSERT_EQ(page.StatusCode, 200);
    const std::string link = "href=\"http://127.0.0.1:";
    const auto at = page.Body.find(link);
    // Leaves before any parsing when the page holds no link: adding to npos would wrap round and
    // cut the text at a wrong place.
    if (!callCallback || at == std::string::npos) return;
    const std::string rest = page.Body.substr(at + link.size());
    // The link continues as port, slash, nonce. From "50123/" and 32 more characters this takes
    // 50123 as the port, and the next line takes those 32 characters as the nonce.
    const auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
    const std::string nonce = rest.substr(rest.find('/') + 1, 32);
    // A raw connection lets the test set the exact request, with an Origin from another site, and
    // see the exact status line that comes back.
    testing::RawClient browser(port);
    browser.Send("GET /" + nonce + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://web.example\r\n\r\n");
    // Reads until the listener closes the connection. No answer at all becomes an empty string and
    // fails the prefix check.
    ASSERT_TRUE(browser.ReadUntilClosed().value_or("").starts_with("HTTP/1.1 204 No Content\r\n"));
  }
  // Atomic because the listener runs the callback on a thread of its own while the test thread
  // waits for the answer.
  std::atomic<int> nudges_{0};
};

TEST_F(BrowserLoginTest, StartPollApproveAndCompleteThroughTheLoopbackNudge) {
  AnonymousModeStorage::Enable();
  auto [start, error] = LoginService::StartBrowserLogin([this] { ++nudges_; });
  ASSERT_TRUE(start) << error.value_or("");
  EXPECT_FALSE(error);
  // Kept in a local so that the port can still be read after the completed login has stopped the
  // listener.
  const auto listener = LoginService::CurrentListenerForTesting();
  ASSERT_TRUE(listener);
  const auto sent = RequestsTo("/browser-auth/start");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole payload, so any further field sent with the start would fail here.
  EXPECT_EQ(sent[0]["payload"], json({{"callbackPort", listener->Port()}, {"callbackNonce", listener->Nonce()}}));

  auto poll = LoginService::PollBrowserLogin(*start->SessionId);
  EXPECT_EQ(poll.Status, "pending");
  EXPECT_FALSE(poll.Token);

  Approve(*start->VerificationUrl);
  // Checked right after the answer arrived without waiting, so the callback has to run before the
  // listener closes the connection.
  EXPECT_EQ(nudges_.load(), 1);
  // The nudge carries no token; it tells the caller to poll now, and the poll fetches the token.
  poll = LoginService::PollBrowserLogin(*start->SessionId);
  ASSERT_TRUE(poll.Token);
  EXPECT_EQ(poll.Status, "approved");

  const auto outcome = LoginService::CompleteBrowserLogin(*start->SessionId, *poll.Token);
  EXPECT_EQ(outcome, (LoginAccountOutcome{true, std::nullopt, false}));
  EXPECT_EQ(SessionState::OrderId(), "order-7f3a");
  EXPECT_FALSE(AnonymousModeStorage::IsEnabled());
  EXPECT_TRUE(RefreshTokenStorage::Get());
  EXPECT_FALSE(LoginService::CurrentListenerForTesting());  // stopped by the success
  testing::RawClient late(listener->Port());
  // A refused connection shows that the port itself is closed, not merely that the service let go
  // of its listener.
  EXPECT_FALSE(late.Connected());
  const auto token = RequestsTo("/login-token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["payload"]["sessionId"], *start->SessionId);
  EXPECT_EQ(token[0]["payload"]["userInfo"], json({{"windowsVersion", "test"}}));

  // The one-time token works once.
  SessionState::Logout();
  // The session was emptied just before, so a missing order id afterwards speaks for this second
  // attempt. The refusal is not transient, as the same token cannot work later.
  const auto again = LoginService::CompleteBrowserLogin(*start->SessionId, *poll.Token);
  EXPECT_EQ(again, (LoginAccountOutcome{false, std::string("This login link has expired. Please try again."), false}));
  EXPECT_FALSE(SessionState::OrderId());
}

TEST_F(BrowserLoginTest, EveryFailedStartDisposesItsListener) {
  struct Case {
    const char* name;
    json fault;
    // None means that the start failed without a text of its own; of these rows only the rate
    // limit has one.
    std::optional<std::string> error;
  } cases[] = {
      {"server error", {{"status", 500}}, std::nullopt},
      {"rate limit", {{"status", 429}}, std::string(texts::kRateLimited)},
      {"no message", {{"noMessage", true}}, std::nullopt},
      {"a reply that does not read", {{"merge", {{"sessionId", 42}}}}, std::nullopt},
      {"a reply without a session", {{"merge", {{"sessionId", nullptr}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.QueueFaults(json::array({c.fault}));
    auto [start, error] = LoginService::StartBrowserLogin([] {});
    EXPECT_FALSE(start);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(LoginService::CurrentListenerForTesting());
    const auto sent = RequestsTo("/browser-auth/start");
    ASSERT_FALSE(sent.empty());
    // The port is taken from the request, because the service no longer hands out the listener.
    // The last request is this round's, as the server is not reset between rows.
    testing::RawClient probe(static_cast<std::uint16_t>(sent.back()["payload"]["callbackPort"].get<int>()));
    EXPECT_FALSE(probe.Connected());
  }
  // Outside the table because a row holds one fault and the clock refusal needs two.
  server_.QueueFaults(json::array({{{"status", 425}}, {{"status", 425}}}));
  auto [start, error] = LoginService::StartBrowserLogin([] {});
  EXPECT_FALSE(start);
  EXPECT_EQ(error, std::string(texts::kClock));
  EXPECT_FALSE(LoginService::CurrentListenerForTesting());
}

TEST_F(BrowserLoginTest, ASecondStartDisposesTheFirstListenerAndNoCallbackMeansNoListener) {
  auto first = LoginService::StartBrowserLogin([] {});
  ASSERT_TRUE(first.first);
  const auto firstListener = LoginService::CurrentListenerForTesting();
  ASSERT_TRUE(firstListener);
  // Copied before the second start, which stops this listener.
  const auto firstPort = firstListener->Port();
  auto second = LoginService::StartBrowserLogin(nullptr);
  ASSERT_TRUE(second.first);
  // The second start has no callback and opens nothing, yet it must still stop the listener of the
  // first.
  EXPECT_FALSE(LoginService::CurrentListenerForTesting());
  testing::RawClient probe(firstPort);
  EXPECT_FALSE(probe.Connected());
  EXPECT_EQ(RequestsTo("/browser-auth/start").back()["payload"], json::object());  // no port, no nonce
}

TEST_F(BrowserLoginTest, DeniedAndUnknownSessionsAndFailedPolls) {
  auto [start, error] = LoginService::StartBrowserLogin([] {});
  ASSERT_TRUE(start);
  // The address already has a query, so the denial is added with an ampersand. Approve is not used
  // here, since opening the plain address would approve the session.
  ASSERT_TRUE(shell::HttpHelper::Client().Get(*start->VerificationUrl + "&deny=1").IsSuccess());
  EXPECT_EQ(LoginService::PollBrowserLogin(*start->SessionId).Status, "denied");
  EXPECT_EQ(LoginService::PollBrowserLogin("no-such-session").Status, "expired");
  server_.QueueFaults(json::array({{{"status", 500}}}));
  // The same fault gives two answers: a session this run started stays pending, while an unknown
  // one counts as expired, so that nobody waits for it.
  EXPECT_EQ(LoginService::PollBrowserLogin(*start->SessionId), (BrowserPollResult{"pending"}));
  server_.QueueFaults(json::array({{{"status", 500}}}));  // a session this run never started
  EXPECT_EQ(LoginService::PollBrowserLogin("no-such-session"), (BrowserPollResult{"expired"}));
}

// A poll that fails in passing (the rate limit, the server's own trouble) waits on; a
// refusal, a reply that cannot be verified and an error the server's reply gave end it, also
// when the server's words read like the transport's.
TEST_F(BrowserLoginTest, OnlyFailuresInPassingKeepAPollWaiting) {
  auto [start, error] = LoginService::StartBrowserLogin([] {});
  ASSERT_TRUE(start);
  const BrowserPollResult pending{"pending"};
  // A failed result has no token, so the second value is empty and the reason comes third.
  const auto failed = [](std::string_view reason) { return BrowserPollResult{"failed", std::nullopt, std::string(reason)}; };
  const struct {
    const char* name;
    // HTTP status 429 keeps the poll waiting, but the error text "Busy (429)" in a proper reply
    // ends it: the numbers in the server's words are not read as a status.
    json fault;
    BrowserPollResult result;
  } cases[] = {
      {"429", {{"status", 429}}, pending},
      {"503", {{"status", 503}}, pending},
      {"401", {{"status", 401}}, failed(texts::kClientRefused)},
      {"404", {{"status", 404}}, failed(texts::kUnreachable)},
      {"tampered", {{"body", "tampered-tag"}}, failed(texts::kUnverified)},
      {"the server's error", {{"error", "Session unknown"}}, failed(texts::kUnreachable)},
      {"the server's error like the transport's", {{"error", "Unexpected failure"}}, failed(texts::kUnreachable)},
      {"the server's error with a status", {{"error", "Busy (429)"}}, failed(texts::kUnreachable)},
      {"the server's error like a status", {{"error", "Status Code: (503)"}}, failed(texts::kUnreachable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.QueueFaults(json::array({c.fault}));
    // One session serves all the rows; the fault queued above shapes the reply to this one poll.
    EXPECT_EQ(LoginService::PollBrowserLogin(*start->SessionId), c.result);
  }
}

// Where no browser opens by itself (as root, say), the user opens the verification page and
// types the code the dialog shows; a code typed in lower case or with blanks still approves.
TEST_F(BrowserLoginTest, TheVerificationPageTakesATypedCode) {
  auto [start, error] = LoginService::StartBrowserLogin({});
  ASSERT_TRUE(start && start->VerificationUrl && start->UserCode);
  // Cuts off the query and with it the code, leaving the bare page that a user would open by hand.
  const std::string page = start->VerificationUrl->substr(0, start->VerificationUrl->find('?'));
  const auto form = shell::HttpHelper::Client().Get(page);
  EXPECT_EQ(form.StatusCode, 200);
  EXPECT_NE(form.Body.find(R"(<form method="get" action="/device-login">)"), std::string::npos) << form.Body;
  EXPECT_NE(form.Body.find(R"(name="code")"), std::string::npos) << form.Body;
  const auto wrong = shell::HttpHelper::Client().Get(page + "?code=NOPE");
  EXPECT_EQ(wrong.StatusCode, 404);
  EXPECT_NE(wrong.Body.find(R"(name="code")"), std::string::npos) << "the form again";
  // A wrong code must not use up the session, so the right one can still be typed afterwards.
  EXPECT_EQ(LoginService::PollBrowserLogin(*start->SessionId).Status, "pending");
  std::string typed = *start->UserCode;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A plus in a query stands for a blank. The code ABCDEFGH would go out as "+abcd+efgh", with one
  // blank in front and one in the middle. The code needs at least four characters, or substr
  // throws.
  ASSERT_TRUE(shell::HttpHelper::Client().Get(page + "?code=+" + typed.substr(0, 4) + "+" + typed.substr(4)).IsSuccess());
  EXPECT_EQ(LoginService::PollBrowserLogin(*start->SessionId).Status, "approved");
}

TEST_F(BrowserLoginTest, TokensNeverReachTheCrashLog) {
  // A failure while a login holds its tokens: the log names neither.
  const std::string oneTime = "bt-0123456789abcdef0123456789abcdef";
  {
    // The token counts as a secret while this object lives, so the log has to be written inside
    // this scope.
    shell::ScopedSecret secret(oneTime);
    try {
      throw InvalidOperationError("login failed for token " + oneTime);
    } catch (...) {
      // Must be called within the handler: outside it current_exception would return an empty
      // pointer.
      shell::CrashLog::Write(std::current_exception(), "Test.Login");
    }
  }
  std::ifstream in(shell::SystemDirectories::ProtectedData() / "crash-log.txt");
  std::stringstream log;
  log << in.rdbuf();
  // Proves that the entry was written. The absence check below would also pass on an empty log.
  EXPECT_NE(log.str().find("login failed for token [redacted]"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find(oneTime), std::string::npos);
}

class AnonymousBootstrapTest : public testing::LoginWorld {};

TEST_F(AnonymousBootstrapTest, SuccessSwitchesToAnonymousWithLocalReadMarks) {
  // 102 is in the server's list and 999 is not, so one run shows a mark applied and a stale one
  // dropped.
  NotificationReadStorage::Save({102, 999});
  tweaks::TweakActionsClient::PutSealedForTests("order-7f3a", "A", SecureBuffer(std::vector<std::uint8_t>(40, 1)));
  ASSERT_TRUE(AnonymousBootstrapService::TryBootstrap().Success);
  EXPECT_EQ(tweaks::TweakActionsClient::CachedCountForTests(), 0u);
  EXPECT_TRUE(SessionState::IsAnonymous());
  // An anonymous session has no account part: no order id, session token, catalog key or account
  // info, even though the tweaks are filled.
  EXPECT_FALSE(SessionState::OrderId());
  EXPECT_FALSE(SessionState::SessionToken());
  EXPECT_FALSE(SessionState::HasCatalogKey());
  EXPECT_FALSE(SessionState::AccountInfo<AccountInfo>());
  EXPECT_GT(SessionState::Tweaks().size(), 10u);
  EXPECT_TRUE(SessionState::GetTool("powerPlan"));
  std::vector<std::pair<std::int64_t, bool>> items;
  for (const auto& n : SessionState::Notifications()) items.emplace_back(n.Id, n.Read);
  EXPECT_EQ(items, (std::vector<std::pair<std::int64_t, bool>>{{102, true}, {103, false}}));  // the reply's order
  EXPECT_EQ(NotificationReadStorage::Get(), (std::set<std::int64_t>{102}));
  EXPECT_TRUE(AnonymousModeStorage::IsEnabled());
  EXPECT_EQ(LoginForcedFlag::Get(), false);
  // Unlike a refresh login, a successful bootstrap queues no login event.
  EXPECT_TRUE(Queued().empty());
  EXPECT_FALSE(RefreshTokenStorage::Get());
  const auto sent = RequestsTo("/lite-bootstrap");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"], json({{"deviceId", DeviceIdStorage::Get().ToString()}, {"userInfo", {{"windowsVersion", "test"}}}}));
}

// A reply that does not carry the list says nothing about which notifications still exist:
// the marks stay for the next reply that does.
TEST_F(AnonymousBootstrapTest, AReplyWithoutNotificationsKeepsTheReadMarks) {
  NotificationReadStorage::Save({101, 102, 103});
  // The fault covers the first bootstrap only; the second one below gets the plain reply.
  server_.QueueFaults(json::array({{{"merge", {{"notifications", nullptr}}}}}));
  ASSERT_TRUE(AnonymousBootstrapService::TryBootstrap().Success);
  EXPECT_TRUE(SessionState::Notifications().empty());
  EXPECT_EQ(NotificationReadStorage::Get(), (std::set<std::int64_t>{101, 102, 103}));
  // The next reply with the list applies them, and forgets the ids it no longer lists.
  ASSERT_TRUE(AnonymousBootstrapService::TryBootstrap().Success);
  std::vector<std::pair<std::int64_t, bool>> items;
  for (const auto& n : SessionState::Notifications()) items.emplace_back(n.Id, n.Read);
  EXPECT_EQ(items, (std::vector<std::pair<std::int64_t, bool>>{{102, true}, {103, true}}));
  // 101 goes because the plain reply lists 102 and 103 only. Had the first bootstrap taken the
  // missing list for an empty one, no marks would be left by now.
  EXPECT_EQ(NotificationReadStorage::Get(), (std::set<std::int64_t>{102, 103}));
}

TEST_F(AnonymousBootstrapTest, BadItemsAreLeftOutAndTheBootstrapSucceeds) {
  server_.QueueFaults(json::array({WithBadItems()}));
  ASSERT_TRUE(AnonymousBootstrapService::TryBootstrap().Success);
  EXPECT_FALSE(SessionState::Tweaks().empty());
  EXPECT_FALSE(tweaks::FindTweak(*SessionState::Tweaks(), "bad.kind"));
  std::vector<std::int64_t> ids;
  for (const auto& n : SessionState::Notifications()) ids.push_back(n.Id);
  // 104 has a valid id but no readable creation time, and is left out here just as in an account
  // login.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{102, 103}));
}

TEST_F(AnonymousBootstrapTest, FailuresChangeNothing) {
  // A catalog that is missing or of the wrong type fails the whole bootstrap, whereas single
  // unreadable entries in a proper list are merely left out.
  const json faults[] = {{{"status", 500}}, {{"noMessage", true}}, {{"merge", {{"tweaks", nullptr}}}},
                         {{"merge", {{"tweaks", "not a catalog"}}}}, {{"delayMs", 3000}}};
  // Set for the whole loop, though only the last fault, with its delay of 3000 ms, depends on it.
  shell::HttpHelper::SetTimeoutForTests(std::chrono::milliseconds(300));
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.dump());
    server_.QueueFaults(json::array({fault}));
    // All five faults end in the same text and count as transient, so the caller cannot tell them
    // apart by the outcome.
    EXPECT_EQ(AnonymousBootstrapService::TryBootstrap(), (LoginAccountOutcome{false, std::string(texts::kUnreachable), true}));
    EXPECT_FALSE(SessionState::IsAnonymous());
    EXPECT_TRUE(SessionState::Tweaks().empty());
    EXPECT_FALSE(AnonymousModeStorage::IsEnabled());
  }
}

TEST_F(AnonymousBootstrapTest, ReadMarksKeepOnlyIdsTheServerStillLists) {
  // Written past Save to get text that Save would not produce. Split at the commas, "5" and "+7 "
  // give 5 and 7; " x" and the empty piece are no numbers, and the last one is too large for 64
  // bits.
  ASSERT_TRUE(CredentialStorage::Save(NotificationReadStorage::kEntry, "5, x,,+7 ,9999999999999999999999"));
  EXPECT_EQ(NotificationReadStorage::Get(), (std::set<std::int64_t>{5, 7}));
  NotificationReadStorage::Add(5);
  // 5 was already marked, so nothing is written. A rewrite would have tidied the text and dropped
  // the pieces that cannot be read.
  EXPECT_EQ(CredentialStorage::Get(NotificationReadStorage::kEntry), "5, x,,+7 ,9999999999999999999999");  // unchanged
  NotificationItem seven;
  seven.Id = 7;
  NotificationItem nine;
  nine.Id = 9;
  // Marks the items and also trims the stored set to the ids in this list: from 5 and 7, 5 goes
  // because no item has it, and 9 is not added because it was never read.
  const auto applied = NotificationReadStorage::Apply({seven, nine});
  EXPECT_TRUE(applied[0].Read);
  EXPECT_FALSE(applied[1].Read);
  EXPECT_EQ(CredentialStorage::Get(NotificationReadStorage::kEntry), "7");
  NotificationReadStorage::Save({});
  // Saving an empty set removes the entry instead of storing an empty text.
  EXPECT_FALSE(CredentialStorage::Get(NotificationReadStorage::kEntry));
}

}  // namespace
}  // namespace vexil::backend
