/*
 * Exercises the client side of the sealed API in two stages. The first group works without a
 * server: it opens requests with the fixture's private key, seals replies by hand, and checks
 * clock learning, key pinning and headers directly. The second group posts through a reference
 * server that is told which faults to answer with, and compares the returned ApiResponse with the
 * server's own request log. The clock offset, the cached server key and the session are shared by
 * the whole process, so the fixtures reset them and some tests clear what they set. Faults have to
 * be queued before the call they are meant for.
 */
#include "transport/api_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "transport/api_endpoints.h"
#include "transport/credential_storage.h"
#include "common/temp_machine_root.h"
#include "core/session_state.h"
#include "support/fixtures.h"
#include "support/server_world.h"
#include "common/reference_server.h"

namespace vexil::backend {
namespace {

namespace crypto = platform::crypto;
using nlohmann::json;
using std::chrono::system_clock;

// The request body for calls whose content does not matter to the test; it goes out as {} rather
// than as null.
vexil::json::JsonValue Empty() { return vexil::json::JsonValue::object(); }

// A test of the transport on its own machine root, with the pinned key of the fixture pair
// and no server behind the base URL.
class SealingTest : public ::testing::Test {
protected:
  // The fixture's members are built before SetUp runs, so the environment already names the
  // fixture key when the cache is dropped, and the next read of the key takes it from there.
  void SetUp() override {
    ServerClock::SetOffset(0);
    ServerKeyProvider::Invalidate();
  }
  // Runs before the members are destroyed. Without it a clock offset such as the 120 seconds set
  // below, or a key cached here, would carry over into the next test of the process.
  void TearDown() override {
    ServerClock::SetOffset(0);
    ServerKeyProvider::Invalidate();
  }
  // Declared first and therefore destroyed last, after both environment overrides have gone.
  testing::TempMachineRoot root_;
  testing::ScopedEnv pem_{"VEXIL_SERVER_PUBLIC_KEY", testing::ReadFixture("test_server_key.pub.pem")};
  testing::ScopedEnv user_{"VEXIL_USER_NAME", "tester"};
};

// Opens a request the way the server does, with the fixture's private key.
json OpenRequest(const ApiRequest& request, SecureBuffer* keyOut = nullptr) {
  // Key and nonce are wrapped separately with RSA-OAEP; the two together then open the AES-GCM
  // data. The private key has to be the partner of the public one the fixture pins, or neither
  // unwraps.
  const auto priv = crypto::RsaPrivateKey::FromPem(testing::ReadFixture("test_server_key.pem"));
  auto key = priv->DecryptOaepSha256(crypto::Base64Decode(request.Key)->span());
  auto nonce = priv->DecryptOaepSha256(crypto::Base64Decode(request.Nonce)->span());
  EXPECT_TRUE(key && nonce);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(nonce->size(), 12u);
  auto plain = crypto::AesGcmOpen(key->span(), nonce->span(), crypto::Base64Decode(request.Data)->span());
  EXPECT_TRUE(plain);
  // Handed over last, because the data was opened with this key and the move takes it out of the
  // local variable.
  if (keyOut) *keyOut = std::move(*key);
  return json::parse(plain->view());
}

// Plays the server's part for a reply: plain is sealed under the key the request carried and
// wrapped as base64 nonce and data. The nonce is a fixed twelve bytes, so the same key and text
// give the same body on each run.
std::string SealReply(std::span<const std::uint8_t> key, std::string_view plain) {
  std::vector<std::uint8_t> nonce(12, 3);
  auto data = crypto::AesGcmSeal(key, nonce, crypto::Bytes(plain));
  return json{{"nonce", crypto::Base64Encode(nonce)}, {"data", crypto::Base64Encode(*data)}}.dump();
}

TEST_F(SealingTest, SealedRequestOpensToTheStampedEnvelope) {
  // A visible offset, so that the stamp can be told apart from the plain local time further down.
  ServerClock::SetOffset(120);
  const std::string inner = R"({"orderId":"o-1","tweakIds":["a.b"]})";
  const auto before = ServerClock::UnixNow();
  SealedRequest sealed = RequestEncryptor::Encrypt(inner);
  // An RSA ciphertext is as long as the modulus, whatever it wraps: 512 bytes for a 4096-bit key,
  // and base64 turns 512 bytes into 171 groups of 4, which is 684 characters. The 32-byte key and
  // the 12-byte nonce therefore come out equally long.
  EXPECT_EQ(sealed.Request.Key.size(), 684u);
  EXPECT_EQ(sealed.Request.Nonce.size(), 684u);
  SecureBuffer serverKey;
  const json envelope = OpenRequest(sealed.Request, &serverKey);
  // The caller keeps the same key the server unwraps; the reply is sealed under it, so a
  // difference here would make replies impossible to open.
  EXPECT_EQ(std::vector<std::uint8_t>(serverKey.span().begin(), serverKey.span().end()),
            std::vector<std::uint8_t>(sealed.Key.span().begin(), sealed.Key.span().end()));
  // The timestamp is copied from the envelope itself since it varies, and is checked separately
  // below. The payload is the inner JSON as a string, not as a nested object. Both sides are
  // sorted by member name when dumped, so the order on the wire is not tested.
  EXPECT_EQ(envelope.dump(), json({{"timestamp", envelope["timestamp"]}, {"payload", inner}, {"encryptResponse", true}}).dump());
  EXPECT_GE(envelope["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(envelope["timestamp"].get<std::int64_t>(), ServerClock::UnixNow());
  // Shows that the stamp includes the offset: it lies 120 seconds ahead of local time, and asking
  // for more than 100 leaves 20 seconds for a slow run.
  EXPECT_GT(envelope["timestamp"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count() + 100);
  // Fresh key and nonce every time.
  SealedRequest again = RequestEncryptor::Encrypt(inner);
  EXPECT_NE(again.Request.Key, sealed.Request.Key);
  EXPECT_NE(again.Request.Data, sealed.Request.Data);
  // Ciphertext first, then the tag.
  EXPECT_EQ(RequestEncryptor::CombineCiphertext(std::vector<std::uint8_t>{1, 2}, std::vector<std::uint8_t>{3}),
            (std::vector<std::uint8_t>{1, 2, 3}));
}

// The cases follow the stages of opening. A body without a usable nonce and data counts as
// unauthenticated, data that does not open under the key as failed authentication, and opened text
// that is not a reply record as invalid JSON. A well-formed error inside the seal passes through
// with the server's words.
TEST_F(SealingTest, ReplyOpeningGivesEachRejectionItsText) {
  const std::vector<std::uint8_t> key(32, 0x11), other(32, 0x22);
  // The message member is a string that holds JSON, so one level of escaping comes off and the
  // caller receives {"ok":true} as text.
  const std::string good = SealReply(key, R"({"message":"{\"ok\":true}"})");
  struct Case {
    const char* name;
    std::string body;
    ApiResponse expected;
  };
  // Sixteen bytes is the length of a GCM tag with no ciphertext before it. With a valid nonce
  // beside it, the body passes the shape check and fails at opening.
  const std::string sixteen = crypto::Base64Encode(std::vector<std::uint8_t>(16, 1));
  const std::string nonce = crypto::Base64Encode(std::vector<std::uint8_t>(12, 3));
  const Case cases[] = {
      {"sealed reply", good, {std::nullopt, R"({"ok":true})"}},
      {"server error", SealReply(key, R"({"error":"Profile not found."})"), {"Profile not found.", std::nullopt}},
      {"empty object", "{}", {std::string(ApiHelper::kUnauthenticated), std::nullopt}},
      {"empty nonce", json{{"nonce", ""}, {"data", sixteen}}.dump(), {std::string(ApiHelper::kUnauthenticated), {}}},
      {"no data", json{{"nonce", nonce}}.dump(), {std::string(ApiHelper::kUnauthenticated), {}}},
      {"not json", "<html>", {std::string(ApiHelper::kUnauthenticated), {}}},
      {"empty body", "", {std::string(ApiHelper::kUnauthenticated), {}}},
      {"16 bytes of data", json{{"nonce", nonce}, {"data", sixteen}}.dump(),
       {std::string(ApiHelper::kFailedAuthentication), {}}},
      {"not base64", json{{"nonce", nonce}, {"data", "@@@@"}}.dump(), {std::string(ApiHelper::kFailedAuthentication), {}}},
      {"other key", SealReply(other, R"({"message":"x"})"), {std::string(ApiHelper::kFailedAuthentication), {}}},
      {"not an ApiResponse", SealReply(key, "[1,2]"), {std::string(ApiHelper::kInvalidJson), {}}},
      {"not json inside", SealReply(key, "nope"), {std::string(ApiHelper::kInvalidJson), {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiHelper::OpenSealedResponse(c.body, key), c.expected) << c.name;
}

TEST_F(SealingTest, ClockOffsetRoundsHalvesToEvenAndSaturates) {
  // Halves go to the even neighbour, so 90.5 gives 90 but 91.5 gives 92. NaN counts as no offset.
  // Values beyond 64 bits are clamped to the nearest limit, because converting such a double to an
  // integer directly is undefined in C++.
  const std::pair<double, std::int64_t> cases[] = {
      {90.5, 90}, {91.5, 92}, {-0.5, 0}, {-1.5, -2}, {0.49, 0}, {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()}, {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()}};
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(ServerClock::RoundOffset(seconds), expected) << seconds;

  // The three date forms HTTP allows must name the same instant. The second has a two-digit year,
  // where 94 has to be read as 1994.
  const auto server = *ServerClock::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ServerClock::ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), server);
  EXPECT_EQ(ServerClock::ParseHttpDate("Sun Nov  6 08:49:37 1994"), server);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(server.time_since_epoch()).count(), 784111777);
  // Text with the right shape is not enough: 31 February and hour 25 fit the pattern but name no
  // real time, and must give no value rather than roll over to another date.
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT"}) {
    EXPECT_FALSE(ServerClock::ParseHttpDate(bad)) << bad;
  }

  using ms = std::chrono::milliseconds;
  // The second argument is the local time at which the date arrived, and the offset is server
  // minus local. Here that is 90.5 seconds, which rounds to 90; the next call has 91.5 and gives
  // 92.
  ServerClock::LearnFromDate("Sun, 06 Nov 1994 08:49:37 GMT", server - ms(90500));
  EXPECT_EQ(ServerClock::Offset(), 90);
  ServerClock::LearnFromDate("Sun, 06 Nov 1994 08:49:37 GMT", server - ms(91500));
  EXPECT_EQ(ServerClock::Offset(), 92);
  // An unreadable date must keep the last good offset. Falling back to zero would throw away a
  // correction already learned.
  ServerClock::LearnFromDate("not a date", server);
  EXPECT_EQ(ServerClock::Offset(), 92);

  // A response without any Date header follows the same rule.
  shell::HttpResponse noDate;
  ServerClock::LearnFrom(noDate);
  EXPECT_EQ(ServerClock::Offset(), 92);

  // Dates far from now are beyond the nanosecond clock: the offset is taken in seconds.
  using namespace std::chrono;
  // A 64-bit count of nanoseconds spans about 292 years either side of 1970, so the years 9999 and
  // 1601 do not fit. Local time here is 1784020502 in Unix seconds; the last second of 9999 is
  // 253402300799, and the difference is the 251618280297 expected below.
  const system_clock::time_point local = sys_days(year(2026) / 7 / 14) + 9h + 15min + 2s;
  const std::pair<const char*, std::int64_t> farOff[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", 251618280297},
      {"Mon, 01 Jan 1601 00:00:00 GMT", -13428494102},
      {"Tue, 14 Jul 2026 09:15:02 GMT", 0},
  };
  for (const auto& [date, expected] : farOff) {
    ServerClock::LearnFromDate(date, local);
    EXPECT_EQ(ServerClock::Offset(), expected) << date;
  }
}

TEST_F(SealingTest, PinnedKeyIsValidatedByImportAndMissingOneFailsTheCall) {
  EXPECT_NO_THROW(ServerKeyProvider::ValidatePem(testing::ReadFixture("test_server_key.pub.pem")));
  // No setting at all, a setting of blanks, and a PEM frame whose content is a single zero byte.
  // The first two count as having no pinned key, the third as an unreadable one.
  for (const std::optional<std::string>& pem : {std::optional<std::string>(std::nullopt), std::optional<std::string>("  \n"),
                                                 std::optional<std::string>("-----BEGIN PUBLIC KEY-----\nAA==\n-----END PUBLIC KEY-----\n")}) {
    // Needed in each round, since a key cached earlier would be returned without a look at the
    // changed setting.
    ServerKeyProvider::Invalidate();
    testing::ScopedEnv env("VEXIL_SERVER_PUBLIC_KEY", pem);
    try {
      (void)ServerKeyProvider::Get();
      // Reached when Get returns instead of throwing; the test then reports which setting was let
      // through.
      ADD_FAILURE() << "accepted " << pem.value_or("(none)");
    } catch (const ApiTransportError& e) {
      // The internal text tells a missing key from a damaged one, and the BEGIN marker picks which
      // is expected. Callers of PostJson see neither text, as the check after this block shows.
      EXPECT_STREQ(e.what(), pem && pem->find("BEGIN") != std::string::npos
                                 ? "The pinned server public key is not a readable RSA public key."
                                 : "This build has no pinned server public key.");
    }
    // The caller only ever sees the public text, and nothing was sent.
    EXPECT_EQ(ApiHelper::PostJson("https://127.0.0.1:1/client/home", "{}"),
              ApiHelper::Error(std::string(ApiHelper::kUnexpectedFailure)));
  }
}

TEST_F(SealingTest, InvalidateEmptiesTheCacheAndDeletesTheStoredKeyEntry) {
  // Fills the cache, on which the steps below depend.
  EXPECT_FALSE(ServerKeyProvider::Get().empty());
  // Sealings share the one imported key object until the cache is dropped.
  const auto imported = ServerKeyProvider::GetKey();
  (void)RequestEncryptor::Encrypt("{}");
  (void)RequestEncryptor::Encrypt("{}");
  EXPECT_EQ(ServerKeyProvider::GetKey(), imported);
  // Saved by hand so that there is an entry whose removal can be seen at the end.
  ASSERT_TRUE(CredentialStorage::Save("ServerPublicKey", "stale"));
  {
    // With the setting gone, the first Get can succeed from the cache alone. After Invalidate
    // there is nothing left to read from, so the same call throws.
    testing::ScopedEnv env("VEXIL_SERVER_PUBLIC_KEY", std::nullopt);
    EXPECT_FALSE(ServerKeyProvider::Get().empty());  // cached
    ServerKeyProvider::Invalidate();
    EXPECT_THROW((void)ServerKeyProvider::Get(), ApiTransportError);
  }
  // The stored entry went with the cache, so a stale key cannot come back from storage after an
  // invalidation.
  EXPECT_FALSE(CredentialStorage::Get("ServerPublicKey"));
}

TEST_F(SealingTest, RequestHeadersCarryTheSessionTokenOnlyWhenThereIsOne) {
  testing::ScopedEnv key("VEXIL_API_CLIENT_KEY", std::string(64, 'a'));
  // Returns the first header of exactly this name, case included. An absent header gives no value,
  // which keeps it distinct from one sent empty.
  auto header = [](const shell::HttpRequest& r, std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : r.Headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  // An empty token is treated like no token: the header is left out, not sent blank.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    shell::SessionState::SetSession(token, std::nullopt);
    const auto r = ApiHelper::CreateRequest("POST", "https://x.test/client/home", "{}");
    EXPECT_EQ(header(r, "Authorization"), "CLI-" + std::string(64, 'a'));
    EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(header(r, "X-Session-Token"));
  }
  shell::SessionState::SetSession("st-1", std::nullopt);
  EXPECT_EQ(header(ApiHelper::CreateRequest("POST", "https://x.test", "{}"), "X-Session-Token"), "st-1");
  // The fixture's TearDown does not touch the session, so the token is cleared here or it would
  // travel with later tests.
  shell::SessionState::SetSession(std::nullopt, std::nullopt);
}

TEST(ApiEndpoints, EveryPathFollowsTheBaseUrl) {
  testing::TempMachineRoot root;
  testing::ScopedEnv env("VEXIL_API_BASE_URL", "https://h.test/client");
  // Held by reference across the change of base URL below. Get must hand out another table for the
  // new URL and leave this one unchanged, or the last check would read the new host.
  const auto& e = ApiEndpoints::Get();
  EXPECT_EQ(e.Log, "https://h.test/client/log");
  EXPECT_EQ(e.NotificationsPrefsSet, "https://h.test/client/notifications/prefs/set");
  EXPECT_EQ(e.UpdatePolicy, "https://h.test/client/update-policy");
  testing::ScopedEnv other("VEXIL_API_BASE_URL", "https://k.test/client");
  EXPECT_EQ(ApiEndpoints::Get().ProfilesActivate, "https://k.test/client/profiles/activate");
  EXPECT_EQ(e.Log, "https://h.test/client/log");  // an older table stays valid
}

// ---------------------------------------------------------------------------------------------
// Round trips through the reference server

class RoundTripTest : public testing::ServerWorld {
protected:
  // Clearing the session keeps a token from an earlier test out of the requests; one test below
  // checks that no token header arrives.
  void SetUp() override {
    ServerWorld::SetUp();
    ServerClock::SetOffset(0);
    shell::SessionState::SetSession(std::nullopt, std::nullopt);
  }
  // Some tests point the key setting elsewhere, so the cached key is dropped for whatever test
  // comes next.
  void TearDown() override {
    ServerClock::SetOffset(0);
    ServerKeyProvider::Invalidate();
    shell::SessionState::SetSession(std::nullopt, std::nullopt);
  }
  // The path must begin with a slash, as nothing is put between it and the base URL.
  static std::string Url(const std::string& path) { return ReferenceUrl() + path; }
  static std::string ReferenceUrl() { return testing::ReferenceServer::Shared().BaseUrl(); }
};

struct ProfilesListRequest {
  std::string OrderId;
  bool operator==(const ProfilesListRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace
}  // namespace vexil::backend

// Stands outside the namespaces, which is why they close before it and reopen after it. The member
// OrderId is written as orderId, as the server's log confirms in the next test.
VEXIL_JSON_RECORD(vexil::backend::ProfilesListRequest, VEXIL_FIELD(OrderId))

namespace vexil::backend {
namespace {

TEST_F(RoundTripTest, SealedCallReturnsTheEndpointsReplyAndTheServerSeesTheEnvelope) {
  auto future = ApiHelper::PostAsync(ApiEndpoints::Get().Home, Empty());
  const ApiResponse home = future.get();
  ASSERT_FALSE(home.Error) << *home.Error;
  ASSERT_TRUE(home.Message);
  EXPECT_EQ(json::parse(*home.Message)["minor"]["title"], "2026.714.3");

  // A typed record goes through the same sealed path as a bare JSON value. The reply message comes
  // back as raw JSON text, and parsing it is left to the caller.
  const ApiResponse profiles = ApiHelper::Post(Url("/profiles/list"), ProfilesListRequest{"order-1"});
  EXPECT_EQ(profiles, (ApiResponse{std::nullopt, R"({"profiles":[]})"}));

  const json log = server_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["payload"], json({{"orderId", "order-1"}}));
  EXPECT_EQ(log[1]["encryptResponse"], true);
  EXPECT_EQ(log[1]["headers"]["contentType"], "application/json; charset=utf-8");
  EXPECT_FALSE(log[1]["headers"].contains("sessionToken"));
  // The stamp and the time of receipt come from the same machine with no offset set, so two
  // seconds cover the travel time and the rounding to whole seconds.
  EXPECT_LE(std::abs(log[1]["timestamp"].get<std::int64_t>() - log[1]["receivedAt"].get<std::int64_t>()), 2);
}

TEST_F(RoundTripTest, SessionTokenTravelsInItsHeader) {
  shell::SessionState::SetSession("st-42", std::nullopt);
  ASSERT_FALSE(ApiHelper::Post(Url("/home"), Empty()).Error);
  EXPECT_EQ(server_.Requests()[0]["headers"]["sessionToken"], "st-42");
}

// A 425 and a 400 each earn one retry, counted separately, so a call makes at most three sends in
// these rows. A 429 or a 500 ends it at once, also when it answers a retry. Two 425 in a row give
// the clock text, but a 425 that follows the retry for a 400 is reported as a plain status.
TEST_F(RoundTripTest, RetryRules) {
  struct Case {
    const char* name;
    json faults;
    std::optional<std::string> error;  // none: the home reply
    // Counts the requests the server saw, the first attempt included.
    std::size_t sends;
  };
  const std::string clock(ApiHelper::kClockTooFarOff), limit(ApiHelper::kRateLimited);
  auto status = [](int s) { return json{{"status", s}}; };
  const Case cases[] = {
      {"500 is not retried", json::array({status(500)}), "Status Code: (500)", 1},
      {"425 then success", json::array({status(425)}), std::nullopt, 2},
      {"425 twice", json::array({status(425), status(425)}), clock, 2},
      {"425 then 429", json::array({status(425), status(429)}), limit, 2},
      {"429 at once", json::array({status(429)}), limit, 1},
      {"400 then success", json::array({status(400)}), std::nullopt, 2},
      {"400 twice", json::array({status(400), status(400)}), "Status Code: (400)", 2},
      {"425, 400, then success", json::array({status(425), status(400)}), std::nullopt, 3},
      {"425, 400, then 500", json::array({status(425), status(400), status(500)}), "Status Code: (500)", 3},
      {"425, 400, then 425", json::array({status(425), status(400), status(425)}), "Status Code: (425)", 3},
  };
  for (const auto& c : cases) {
    // Empties the request log, so the count of sends starts from zero in each row.
    server_.Reset();
    // Faults are used up one per request, in order. Once they run out the server answers normally,
    // which is how a row with a single 425 succeeds on its second send.
    server_.QueueFaults(c.faults);
    const ApiResponse r = ApiHelper::Post(Url("/home"), Empty());
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.Message.has_value(), !c.error.has_value()) << c.name;
    EXPECT_EQ(server_.Requests().size(), c.sends) << c.name;
  }
}

TEST_F(RoundTripTest, BadRequestDropsThePinnedKeyAndItsStoredEntry) {
  ASSERT_TRUE(CredentialStorage::Save("ServerPublicKey", "stale"));
  (void)ServerKeyProvider::Get();  // cached from the setting
  // A single fault, used up by the first send. What answers the retry is the server's own
  // judgement of the envelope.
  server_.QueueFaults(json::array({{{"status", 400}}}));
  testing::ScopedEnv broken("VEXIL_SERVER_PUBLIC_KEY", testing::ReadFixture("test_server_key.pub.pem"));
  // The retry re-reads the setting, which now names a key the server cannot open: it
  // answers 400 itself, and that second 400 is returned.
  EXPECT_EQ(ApiHelper::Post(Url("/home"), Empty()).Error, "Status Code: (400)");
  EXPECT_FALSE(CredentialStorage::Get("ServerPublicKey"));
  // A starts-with test: rfind from position 0 can match at the very beginning alone. It proves
  // that the second 400 came from an envelope the server could not open, and so that the retry had
  // picked up the changed key.
  EXPECT_EQ(server_.Requests()[1]["outcome"].get<std::string>().rfind("envelope rejected", 0), 0u);
}

TEST_F(RoundTripTest, TamperedReplayedOrMalformedRepliesAreNeverAccepted) {
  const std::string unauth(ApiHelper::kUnauthenticated), failed(ApiHelper::kFailedAuthentication),
      invalid(ApiHelper::kInvalidJson);
  ASSERT_FALSE(ApiHelper::Post(Url("/home"), Empty()).Error);  // a reply to replay later
  // Replies that do not open under this call's key fail authentication. The replayed one belongs
  // there because it was sealed for an earlier request, and each request has a fresh key. Replies
  // lacking a nonce or data are unauthenticated, and one that opens to something else is invalid
  // JSON.
  const std::pair<const char*, std::string> cases[] = {
      {"tampered-tag", failed}, {"short-data", failed},      {"wrong-key", failed},
      {"replay", failed},       {"empty-data", unauth},      {"empty-nonce", unauth},
      {"empty-object", unauth}, {"not-json", unauth},        {"not-api-response", invalid},
  };
  for (const auto& [fault, expected] : cases) {
    server_.QueueFaults(json::array({{{"body", fault}}}));
    EXPECT_EQ(ApiHelper::Post(Url("/home"), Empty()), ApiHelper::Error(expected)) << fault;
  }
  server_.QueueFaults(json::array({{{"error", "Profile not found."}}}));
  EXPECT_EQ(ApiHelper::Post(Url("/profiles/delete"), Empty()), ApiHelper::Error("Profile not found."));
}

// A server's own error text that reads like one of the transport's stays the server's: it is
// returned as it came, after one send, neither retried nor put in other words.
TEST_F(RoundTripTest, AServersOwnErrorTextIsNeverTakenForATransportFailure) {
  // Texts that contain the status numbers the retry rules react to, and one that equals a text of
  // the transport itself.
  for (const std::string_view text : {std::string_view("Status Code: (400)"), std::string_view("Too many profiles (429)"),
                                      std::string_view("Try again later (425)"), ApiHelper::kUnexpectedFailure}) {
    SCOPED_TRACE(text);
    server_.Reset();
    server_.QueueFaults(json::array({{{"error", text}}}));
    const ApiResponse r = ApiHelper::Post(Url("/home"), Empty());
    EXPECT_EQ(r.Error, std::string(text));
    // Failure stays None although Error is set. Code that must tell a refusal by the server from a
    // broken transport has to look at Failure, since the text can be the same.
    EXPECT_EQ(r.Failure, ApiFailure::None);
    // Matching on the text would have sent again for the (400) and (425) cases.
    EXPECT_EQ(server_.Requests().size(), 1u);
  }
}

// Every failure of the transport says what it met, with the HTTP status behind it.
TEST_F(RoundTripTest, EachTransportFailureCarriesItsKindAndStatus) {
  auto status = [](int s) { return json{{"status", s}}; };
  const struct {
    const char* name;
    json faults;
    ApiFailure failure;
    // Zero where an HTTP reply did arrive but its body could not be accepted: the fault then lies
    // in the content, not in the status.
    int statusCode;
  } cases[] = {
      {"500", json::array({status(500)}), ApiFailure::Status, 500},
      {"401", json::array({status(401)}), ApiFailure::Status, 401},
      {"400 twice", json::array({status(400), status(400)}), ApiFailure::Status, 400},
      {"425 twice", json::array({status(425), status(425)}), ApiFailure::ClockTooFarOff, 425},
      {"429", json::array({status(429)}), ApiFailure::RateLimited, 429},
      {"not sealed", json::array({{{"body", "empty-object"}}}), ApiFailure::Unauthenticated, 0},
      {"tampered", json::array({{{"body", "tampered-tag"}}}), ApiFailure::FailedAuthentication, 0},
      {"not a reply record", json::array({{{"body", "not-api-response"}}}), ApiFailure::InvalidJson, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    server_.QueueFaults(c.faults);
    const ApiResponse r = ApiHelper::Post(Url("/home"), Empty());
    EXPECT_TRUE(r.Error);
    EXPECT_EQ(r.Failure, c.failure);
    EXPECT_EQ(r.StatusCode, c.statusCode);
  }
  // No reply came at all, so there is no status to carry and it stays 0.
  const ApiResponse unreached = ApiHelper::Post("https://127.0.0.1:1/client/home", Empty());
  EXPECT_EQ(unreached.Failure, ApiFailure::Unexpected);
  EXPECT_EQ(unreached.StatusCode, 0);
  const ApiResponse fine = ApiHelper::Post(Url("/home"), Empty());
  EXPECT_EQ(fine.Failure, ApiFailure::None);
}

TEST_F(RoundTripTest, ClockIsLearnedFromEveryReplyAndCorrectsTheRetry) {
  // The stamp in the envelope minus the time of receipt on the server's own, possibly shifted,
  // clock. Negative means the client is behind.
  auto stampSkew = [](const json& entry) {
    return static_cast<double>(entry["timestamp"].get<std::int64_t>() - entry["receivedAt"].get<std::int64_t>());
  };
  // The server's clock runs an hour ahead of ours: the first envelope is refused with 425,
  // whose Date corrects our clock, and the retry is accepted.
  server_.SetClockOffset(3600);
  ASSERT_FALSE(ApiHelper::Post(Url("/home"), Empty()).Error);
  json log = server_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["outcome"], "timestamp skew");
  EXPECT_NEAR(stampSkew(log[0]), -3600, 2);
  EXPECT_NEAR(stampSkew(log[1]), 0, 2);
  EXPECT_NEAR(static_cast<double>(ServerClock::Offset()), 3600, 1);

  // A 425 whose Date moves the clock still further: the retry carries that time, and a second
  // 425 gives the clock text.
  server_.QueueFaults(json::array({{{"status", 425}, {"dateOffset", 1000}}, {{"status", 425}}}));
  EXPECT_EQ(ApiHelper::Post(Url("/home"), Empty()).Error, std::string(ApiHelper::kClockTooFarOff));
  log = server_.Requests();
  // Entries 0 and 1 belong to the first call and 2 to the refused attempt, so 3 is the retry.
  EXPECT_NEAR(stampSkew(log[3]), 1000, 2);

  // Error replies teach the clock too; a reply without a Date leaves it alone.
  server_.QueueFaults(json::array({{{"status", 500}, {"dateOffset", -200}}}));
  (void)ApiHelper::Post(Url("/home"), Empty());
  // 3600 for the server's clock less the 200 put on this Date. The 500 is not retried, yet its
  // Date is still used.
  EXPECT_NEAR(static_cast<double>(ServerClock::Offset()), 3400, 1);
  server_.QueueFaults(json::array({{{"noDate", true}}}));
  // The offset is 200 seconds short of the server's clock here, and the server still accepts the
  // envelope, unlike the hour of skew at the start.
  ASSERT_FALSE(ApiHelper::Post(Url("/home"), Empty()).Error);
  EXPECT_NEAR(static_cast<double>(ServerClock::Offset()), 3400, 1);
}

TEST_F(RoundTripTest, TransportFailuresBecomeTheUnexpectedFailureText) {
  const ApiResponse unexpected = ApiHelper::Error(std::string(ApiHelper::kUnexpectedFailure));
  {
    // For contrast: a refused client key is an answer from the server, so its status is reported
    // and the general text is not used.
    testing::ScopedEnv wrongClient("VEXIL_API_CLIENT_KEY", std::string(64, '0'));
    EXPECT_EQ(ApiHelper::Post(Url("/home"), Empty()).Error, "Status Code: (401)");
  }
  // Nothing listens on port 1; and a host the test authority did not certify fails TLS.
  EXPECT_EQ(ApiHelper::Post("https://127.0.0.1:1/client/home", Empty()), unexpected);
  EXPECT_EQ(ApiHelper::Post("https://127.0.0.2:" + std::to_string(server_.Port()) + "/client/home",
                            Empty()),
            unexpected);
  // A missing body is reported through the future like other failures; get() returns a response
  // and does not throw.
  EXPECT_EQ(ApiHelper::PostJsonAsync(Url("/home"), std::nullopt).get(), unexpected);
}

}  // namespace
}  // namespace vexil::backend

namespace vexil::backend {
namespace {

TEST_F(RoundTripTest, EveryEndpointOfTheTableAnswers) {
  const auto& e = ApiEndpoints::Get();
  const std::string order = R"({"orderId":"order-7f3a"})";
  struct Case {
    // Refers into the table held by e, which therefore has to outlive the cases.
    const std::string& url;
    std::string request;
    const char* replyMember;  // a member the reply message must hold; nullptr: no message
  };
  const Case cases[] = {
      {e.Log, R"({"userInfo":{},"exception":{"type":"E","source":"Shell.Task","message":"m"}})", nullptr},
      // A token of no approved browser login: refused, but answered.
      {e.LoginToken, R"({"sessionId":"s","token":"t","userInfo":{}})", "loginStatus"},
      {e.LoginRefresh, R"({"refreshToken":"rt-1","userInfo":{}})", "refreshToken"},
      {e.BrowserAuthStart, "{}", "verificationUrl"},
      {e.BrowserAuthPoll, R"({"sessionId":"unknown"})", "status"},
      {e.LiteBootstrap, R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","userInfo":{}})", "tweaks"},
      {e.Analytics, R"({"events":[]})", nullptr},
      {e.Home, "{}", "news"},
      {e.ProfilesList, order, "profiles"},
      {e.ProfilesUpsert, R"({"orderId":"o","name":"Gaming","description":"","color":"red","snapshot":{"a.b":true}})",
       "profile"},
      {e.ProfilesActivate, order, "ok"},
      {e.TweakActions, R"({"orderId":"o","tweakIds":["network.disableIpv6","unknown"]})", "actions"},
      {e.NotificationsMarkRead, R"({"all":true})", nullptr},
      {e.NotificationsPoll, R"({"sinceId":101})", "cursor"},
      {e.NotificationsPrefs, "{}", "youtube"},
      {e.NotificationsPrefsSet, R"({"youtube":false,"updates":true})", nullptr},
  };
  for (const auto& c : cases) {
    const ApiResponse r = ApiHelper::PostJson(c.url, c.request);
    EXPECT_FALSE(r.Error) << c.url << ": " << r.Error.value_or("");
    if (c.replyMember) {
      ASSERT_TRUE(r.Message) << c.url;
      EXPECT_TRUE(json::parse(*r.Message).contains(c.replyMember)) << c.url << ": " << *r.Message;
    } else {
      // Success without a message is a normal reply here, with both Error and Message empty.
      // Callers must judge success by Error, not by whether a message is there.
      EXPECT_FALSE(r.Message) << c.url;
    }
  }
  // The plain read of the update policy.
  EXPECT_EQ(shell::HttpHelper::Client().Get(e.UpdatePolicy).Body, R"({"message":"{\"isForced\":false}"})");
  // Server-side errors come back in the opened reply.
  EXPECT_EQ(ApiHelper::PostJson(e.ProfilesDelete, R"({"orderId":"o","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"),
            ApiHelper::Error("Profile not found."));
  // The same endpoint answered above when the request held an orderId; without one the server's
  // refusal arrives as its own text.
  EXPECT_EQ(ApiHelper::PostJson(e.ProfilesList, "{}"), ApiHelper::Error("Not logged in."));
}

TEST_F(RoundTripTest, ParallelCallsEachGetTheirOwnReply) {
  std::vector<std::future<ApiResponse>> calls;
  for (int i = 0; i < 12; ++i) {
    // The futures are collected before any is waited for, so the calls can overlap; waiting inside
    // this loop would run them one after another.
    calls.push_back(ApiHelper::PostJsonAsync(Url("/profiles/upsert"), R"({"orderId":"o","name":"p)" + std::to_string(i) +
                                                                          R"(","color":"red","snapshot":{}})"));
  }
  std::set<std::string> names;
  for (auto& call : calls) {
    const ApiResponse r = call.get();
    ASSERT_FALSE(r.Error) << *r.Error;
    names.insert(json::parse(*r.Message)["profile"]["name"].get<std::string>());
  }
  // The requests carried the names p0 to p11, so a reply handed to two calls would leave fewer
  // than twelve in the set.
  EXPECT_EQ(names.size(), 12u);
}

}  // namespace
}  // namespace vexil::backend
