// The browser login's loopback listener: which requests nudge, the exact reply, and hostile
// or slow clients that must never block it.
#include "backend/browser_login_callback_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/temp_machine_root.h"
#include "support/fixtures.h"
#include "support/raw_client.h"

namespace vexil::backend {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

const std::string kNonce = "0123456789abcdef0123456789abcdef";

TEST(BrowserLoginCallbackMatch, OnlyTheNonceFollowedByABlankInTheRequestLine) {
  struct Case {
    const char* request;
    bool fires;
  } cases[] = {
      {"GET /0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"OPTIONS /0123456789abcdef0123456789abcdef HTTP/1.1\r\n\r\n", true},
      {"GET /approve/0123456789abcdef0123456789abcdef HTTP/1.1\r\n\r\n", true},
      {"GET /0123456789abcdef0123456789abcdef?x=1 HTTP/1.1\r\n\r\n", false},
      {"GET /0123456789abcdef0123456789abcdeg HTTP/1.1\r\n\r\n", false},
      {"GET /0123456789abcdef0123456789abcde", false},  // split: the rest came later
      {"GET / HTTP/1.1\r\nReferer: /0123456789abcdef0123456789abcdef \r\n\r\n", false},  // not the request line
      {"", false},
      {"\r\n\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserLoginCallbackListener::Matches(c.request, kNonce), c.fires) << c.request;
  EXPECT_FALSE(BrowserLoginCallbackListener::Matches("GET / HTTP/1.1", ""));
}

TEST(BrowserLoginCallbackMatch, ReplyIsTheExactNoContentAnswerWithTheOrigin) {
  EXPECT_EQ(BrowserLoginCallbackListener::Reply("https://web.example"),
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: https://web.example\r\n"
            "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
            "Connection: close\r\n\r\n");
  // Private-network access only for the preflight.
  EXPECT_EQ(BrowserLoginCallbackListener::Reply("https://web.example", true),
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: https://web.example\r\n"
            "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Connection: close\r\n\r\n");
  // A setting can never add a header line.
  EXPECT_EQ(BrowserLoginCallbackListener::Reply("https://a\r\nSet-Cookie: x").find("\r\nSet-Cookie"), std::string::npos);
}

TEST(BrowserLoginCallbackMatch, OnlyTheWebOriginOrNoOriginIsHeard) {
  struct Case {
    std::string headers;
    bool heard;
  } cases[] = {
      {"Host: x\r\n", true},  // no page's script sent it
      {"Origin: https://web.example\r\n", true},
      {"origin:   HTTPS://WEB.EXAMPLE  \r\n", true},
      {"Origin: https://evil.example\r\n", false},
      {"Origin: https://web.example.evil.example\r\n", false},
      {"Origin: https://web.example:8443\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: \r\n", false},
      {"Origin: https://web.example\r\nOrigin: https://evil.example\r\n", false},
      {"X-Origin: https://evil.example\r\n", true},  // another header
  };
  for (const auto& c : cases) {
    const std::string request = "GET /" + kNonce + " HTTP/1.1\r\n" + c.headers + "\r\nOrigin: https://body.example";
    EXPECT_EQ(BrowserLoginCallbackListener::IsFromWebOrigin(request, "https://web.example/"), c.heard) << c.headers;
  }
}

class ListenerTest : public ::testing::Test {
protected:
  std::shared_ptr<BrowserLoginCallbackListener> Start(BrowserLoginCallbackListener::Limits limits = {},
                                                      std::chrono::milliseconds lifetime = 10min) {
    auto listener = BrowserLoginCallbackListener::TryStart([this] { ++calls_; }, lifetime, limits);
    EXPECT_TRUE(listener);
    return listener;
  }
  static std::string Request(const std::string& nonce) { return "GET /" + nonce + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  testing::TempMachineRoot root_;
  testing::ScopedEnv origin_{"VEXIL_WEB_ORIGIN", "https://web.example"};
  std::atomic<int> calls_{0};
};

TEST_F(ListenerTest, NonceRequestNudgesOnceAndEveryRequestGetsTheReply) {
  auto listener = Start();
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->Nonce().size(), 32u);
  EXPECT_EQ(listener->Nonce().find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string reply = BrowserLoginCallbackListener::Reply("https://web.example");

  for (const std::string& request : {Request("ffffffffffffffffffffffffffffffff"), std::string("\x16\x03\x01garbage"),
                                     Request(listener->Nonce()), Request(listener->Nonce())}) {
    RawClient client(listener->Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadUntilClosed(), reply);
  }
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_TRUE(listener->Fired());
  listener->Dispose();
}

TEST_F(ListenerTest, BoundToTheOneLoopbackAddressOnly) {
  auto listener = Start();
  ASSERT_TRUE(listener);
  RawClient other(listener->Port(), "127.0.0.2");
  EXPECT_FALSE(other.Connected());
  listener->Dispose();
}

TEST_F(ListenerTest, SilentEarlyClosingAndHugeClientsNeverBlockTheNudge) {
  BrowserLoginCallbackListener::Limits limits;
  limits.ReadTimeout = 5s;  // long beside a client that sends at once, even on a busy machine
  auto listener = Start(limits);
  ASSERT_TRUE(listener);

  RawClient silent(listener->Port());  // sends nothing: closed without a reply
  RawClient quitter(listener->Port());
  quitter.Close();  // closes its side at once
  RawClient huge(listener->Port());
  std::thread flood([&] { huge.Send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n"); });

  RawClient good(listener->Port());
  ASSERT_TRUE(good.Send(Request(listener->Nonce())));
  EXPECT_EQ(good.ReadUntilClosed(), BrowserLoginCallbackListener::Reply("https://web.example"));
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(silent.ReadUntilClosed(), "");
  const auto hugeAnswer = huge.ReadUntilClosed();
  ASSERT_TRUE(hugeAnswer);  // answered or dropped, but closed
  EXPECT_TRUE(hugeAnswer->empty() || hugeAnswer->starts_with("HTTP/1.1 204"));
  flood.join();
  listener->Dispose();
}

// Waits until the listener handles exactly `n` connections (bounded, not timed).
bool WaitForActive(BrowserLoginCallbackListener& listener, int n) {
  for (int i = 0; i < 24000; ++i) {
    if (listener.ActiveConnectionsForTesting() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Idle connections of another local process can never crowd out the right callback: at the
// cap the one that has waited longest without a word is dropped.
TEST_F(ListenerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  BrowserLoginCallbackListener::Limits limits;
  limits.ReadTimeout = 10min;  // only dropping frees a slot
  auto listener = Start(limits);
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < limits.MaxConcurrent; ++i) {
    idle.push_back(std::make_unique<RawClient>(listener->Port()));
    ASSERT_TRUE(WaitForActive(*listener, i + 1));  // accepted in this order
  }
  RawClient right(listener->Port());
  ASSERT_TRUE(right.Send(Request(listener->Nonce())));
  EXPECT_EQ(right.ReadUntilClosed(), BrowserLoginCallbackListener::Reply("https://web.example"));
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(idle.front()->ReadUntilClosed(), "");  // the oldest was dropped unanswered
  // The others still wait for their request and are answered.
  ASSERT_TRUE(idle.back()->Send(Request("ffffffffffffffffffffffffffffffff")));
  EXPECT_EQ(idle.back()->ReadUntilClosed(), BrowserLoginCallbackListener::Reply("https://web.example"));
  listener->Dispose();
}

// A page of another site that knows the nonce is refused and nudges nothing; only the web
// origin's preflight is granted private-network access.
TEST_F(ListenerTest, RequestsFromAnotherSiteAreRefused) {
  auto listener = Start();
  ASSERT_TRUE(listener);
  auto send = [&](const std::string& request) {
    RawClient client(listener->Port());
    EXPECT_TRUE(client.Send(request));
    return client.ReadUntilClosed().value_or("<none>");
  };
  const std::string path = "/" + listener->Nonce() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  EXPECT_EQ(send("GET " + path + "Origin: https://evil.example\r\n\r\n"), BrowserLoginCallbackListener::RefusedReply());
  EXPECT_EQ(send("OPTIONS " + path + "Origin: https://evil.example\r\n"
                 "Access-Control-Request-Private-Network: true\r\n\r\n"),
            BrowserLoginCallbackListener::RefusedReply());
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(send("OPTIONS " + path + "Origin: https://web.example\r\n"
                 "Access-Control-Request-Private-Network: true\r\n\r\n"),
            BrowserLoginCallbackListener::Reply("https://web.example", true));
  EXPECT_EQ(send("GET " + path + "Origin: https://web.example\r\n\r\n"),
            BrowserLoginCallbackListener::Reply("https://web.example"));
  EXPECT_EQ(calls_.load(), 1);
  listener->Dispose();
}

TEST_F(ListenerTest, DisposeWakesPendingReadsAndReleasesThePort) {
  BrowserLoginCallbackListener::Limits limits;
  limits.ReadTimeout = 10min;  // a read that Dispose did not wake would hang the test
  auto listener = Start(limits);
  ASSERT_TRUE(listener);
  const auto port = listener->Port();
  RawClient waiting(port);
  ASSERT_TRUE(waiting.Connected());
  ASSERT_TRUE(WaitForActive(*listener, 1));
  listener->Dispose();
  EXPECT_EQ(listener->ActiveConnectionsForTesting(), 0);
  EXPECT_EQ(waiting.ReadUntilClosed(), "");
  RawClient after(port);
  EXPECT_FALSE(after.Connected());
  listener->Dispose();  // twice is harmless
}

TEST_F(ListenerTest, AfterItsLifetimeItAcceptsNothingButStaysBoundUntilDisposed) {
  auto listener = Start({}, 0ms);
  ASSERT_TRUE(listener);
  RawClient late(listener->Port());
  ASSERT_TRUE(late.Connected());  // the backlog still takes it
  late.Send(Request(listener->Nonce()));
  listener->Dispose();
  EXPECT_EQ(late.ReadUntilClosed(), "");
  EXPECT_EQ(calls_.load(), 0);
}

}  // namespace
}  // namespace vexil::backend
