// The home feed against the reference server: the cache and the one fetch in flight, the
// failure texts, and the three home messages with their wire texts (the page tests' fixtures).
#include "backend/home_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/bridge_harness.h"
#include "common/golden.h"
#include "shell/home_handlers.h"
#include "support/login_fixture.h"

namespace vexil::backend {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A logged-in client with the home handlers registered on a bridge harness. Tests either call
// HomeService directly or send a message by name and read the reply envelope. HomeService keeps
// its cache, clock and hooks in static state, hence the resets on both sides of each test.
class HomeFeedTest : public testing::LoginWorld {
protected:
  void SetUp() override {
    LoginWorld::SetUp();
    HomeService::ResetForTests();
    // The clock captures this fixture, so it must not be used after the test ends.
    HomeService::SetClockForTests([this] { return now_.load(); });
    shell::RegisterHomeHandlers(harness_.bridge());
  }
  void TearDown() override {
    HomeService::ResetForTests();
    LoginWorld::TearDown();
  }
  std::size_t HomeRequests() { return RequestsTo("/home").size(); }
  // The reply envelope's text as sent, the request sent with the id "1".
  std::string Call(const std::string& type) {
    return harness_.Call(type, std::nullopt, "1").Text;
  }
  // The feed data sits two levels down in the reply envelope, under a "payload" inside the outer
  // "payload".
  static json Payload(const std::string& envelope) { return json::parse(envelope)["payload"]["payload"]; }

  // Time moves only when a test sets it, so expiry can be checked to the second without sleeping.
  // Atomic because the service may read the clock from another thread than the one that sets it.
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::time_point{} + 1000h};
  testing::BridgeHarness harness_;
};

TEST_F(HomeFeedTest, CallersTogetherShareOneFetch) {
  // The fetch holds until the two later callers wait for it.
  HomeService::SetFetchHookForTests([] {
    while (HomeService::WaitersForTests() < 2) std::this_thread::yield();
  });
  std::shared_ptr<const HomeResponse> got[3];
  std::thread callers[3];
  // Each thread writes only its own slot, with the index captured by value because the loop goes
  // on changing it.
  for (int i = 0; i < 3; ++i) callers[i] = std::thread([&got, i] { got[i] = HomeService::Get(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(HomeRequests(), 1u);
  ASSERT_TRUE(got[0]);
  // These compare pointers: the callers share one object, not three equal copies.
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
  EXPECT_EQ(got[0]->Minor->Title, "2026.714.3");
  EXPECT_EQ(HomeService::WaitersForTests(), 0);
}

TEST_F(HomeFeedTest, TheReplyIsKeptForFiveMinutesAndAFailureKeepsTheStaleOne) {
  const auto first = HomeService::Get();
  ASSERT_TRUE(first);
  // 4:59 after the fetch is still within the five minutes, so no request is made.
  now_ = now_.load() + 4min + 59s;
  EXPECT_EQ(HomeService::Get(), first);
  EXPECT_EQ(HomeRequests(), 1u);

  // Now exactly 5:00 has passed, which already counts as expired.
  now_ = now_.load() + 1s;
  server_.QueueFaults(json::array({{{"error", "Feed is down."}}}));
  EXPECT_EQ(HomeService::Get(), first);  // stale, but what there is
  EXPECT_EQ(HomeService::LastError(), "API error: Feed is down.");
  EXPECT_EQ(HomeRequests(), 2u);

  // The clock has not moved since the failure. A failed fetch must not renew the stale reply's
  // time, or this call would be answered from the cache for another five minutes.
  const auto fresh = HomeService::Get();  // still stale: fetches again
  EXPECT_EQ(HomeRequests(), 3u);
  EXPECT_NE(fresh, first);
  // A successful fetch clears the error left by the one before.
  EXPECT_EQ(HomeService::LastError(), std::nullopt);
}

TEST_F(HomeFeedTest, FailureTexts) {
  const std::string longTitle(500, 'x');
  struct Case {
    json Fault;
    std::string Error;
  };
  // The four ways to fail: no message at all, a member of the wrong type, a message that is valid
  // JSON but not an object, and an HTTP error status.
  const Case cases[] = {
      {{{"noMessage", true}}, "API returned empty body."},
      {{{"merge", {{"news", "not a list"}}}}, "Failed to parse response. Body: "},
      {{{"messageText", "[]"}}, "Failed to parse response. Body: []"},
      {{{"status", 500}}, "API error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fault.dump());
    // Drops the previous case's error, so the text checked below can only come from this fetch.
    HomeService::ResetForTests();
    server_.QueueFaults(json::array({c.Fault}));
    EXPECT_EQ(HomeService::Fetch(), nullptr);
    const auto error = HomeService::LastError();
    ASSERT_TRUE(error);
    // Only the start is compared, because some of these texts go on with the body that was
    // received.
    if (!c.Error.empty()) { EXPECT_EQ(error->substr(0, c.Error.size()), c.Error); }
  }
  // A message that does not read as a feed is quoted, cut to 200 characters and "…".
  HomeService::ResetForTests();
  // The stray bracket after the closing brace makes the message invalid JSON, and the 500-letter
  // title makes it longer than the 200-character limit.
  server_.QueueFaults(json::array({{{"messageText", "{\"major\":\"" + longTitle + "\"}["}}}));
  EXPECT_EQ(HomeService::Fetch(), nullptr);
  const std::string prefix = "Failed to parse response. Body: ";
  const auto error = HomeService::LastError().value_or("");
  ASSERT_EQ(error.substr(0, prefix.size()), prefix);
  const std::string quoted = error.substr(prefix.size());
  // The ellipsis is one character but three bytes in UTF-8, so the quoted part is 203 bytes long:
  // the 10 characters of the opening, 190 letters of the title and the mark.
  EXPECT_EQ(quoted.size(), 200u + std::string("\u2026").size());
  EXPECT_EQ(quoted.substr(200), "\u2026");
  EXPECT_EQ(quoted.substr(0, 10), R"({"major":")");
}

TEST_F(HomeFeedTest, TheHomeMessagesCopyTheFeed) {
  testing::ExpectGolden("home/updates.json", Call("getHomeUpdates"));
  testing::ExpectGolden("home/news.json", Call("getHomeNews"));
  // The feed's video list is empty: the latest and the recommended video stand in.
  testing::ExpectGolden("home/videos.json", Call("getHomeVideos"));
  // The first message fetched the feed, and the other two were answered from the cache.
  EXPECT_EQ(HomeRequests(), 1u);
  const auto videos = Payload(Call("getHomeVideos"));
  // The order is fixed: the latest video first, then the recommended one.
  EXPECT_EQ(videos["items"], json::array({videos["latest"], videos["recommended"]}));
}

TEST_F(HomeFeedTest, HostileTextsTravelAsTheServerSentThem) {
  // The raw string needs its own delimiter, since the text contains a closing parenthesis followed
  // by a quote, which would end a plain one.
  const std::string evil = R"x(<img src=x onerror="alert(1)"> & 'q' </script>)x";
  const json update = {{"title", "**Bold** " + evil}, {"body", "[x](javascript:alert(1)) [y](//evil.example) " + evil},
                       {"timestamp", "2026-07-14T09:00:00+00:00"}, {"isMinor", false}};
  const json news = {{"title", evil}, {"url", "javascript:alert(1)"}, {"source", evil},
                     {"thumbnail", "x\" onerror=\"alert(1)"}, {"publishedAt", "2026-07-19T12:00:00+00:00"}};
  const json video = {{"title", evil}, {"url", "https://v.example/\"><b>x</b>"}, {"thumbnail", "\"><script>alert(1)</script>"},
                      {"published", "2026-07-20T18:30:00+00:00"}, {"views", 999999}};
  // One queued fault is enough for all three messages: the first one fetches this feed and the
  // others read it from the cache.
  server_.QueueFaults(json::array({{{"merge", {{"major", update}, {"minor", nullptr}, {"news", json::array({news})},
                                               {"latestVideo", video}, {"recommendedVideo", nullptr},
                                               {"videos", json::array({video})}}}}}));
  testing::ExpectGolden("home/updates_hostile.json", Call("getHomeUpdates"));
  testing::ExpectGolden("home/news_hostile.json", Call("getHomeNews"));
  testing::ExpectGolden("home/videos_hostile.json", Call("getHomeVideos"));
  // After the JSON is parsed the title equals the original, so nothing was escaped or stripped on
  // the way. Whatever displays it has to treat it as plain text.
  EXPECT_EQ(Payload(Call("getHomeNews"))["items"][0]["title"], evil);
}

TEST_F(HomeFeedTest, WithoutAFeedTheRepliesAreEmptyAndCarryTheReason) {
  // Three faults, one for each message: a failure with nothing cached leaves nothing to reuse, so
  // every message fetches again.
  server_.QueueFaults(json::array({{{"error", "Feed is down."}}, {{"error", "Feed is down."}}, {{"error", "Feed is down."}}}));
  testing::ExpectGolden("home/updates_failed.json", Call("getHomeUpdates"));
  testing::ExpectGolden("home/news_failed.json", Call("getHomeNews"));
  testing::ExpectGolden("home/videos_failed.json", Call("getHomeVideos"));
}

TEST_F(HomeFeedTest, VideoListsAndMissingMembers) {
  const json latest = {{"title", "L"}, {"url", "https://v.example/l"}, {"published", "2026-07-20T18:30:00+00:00"}, {"views", 0}};
  const json other = {{"title", "O"}, {"url", "https://v.example/o"}, {"thumbnail", "https://v.example/o.jpg"},
                      {"published", "2026-07-21T18:30:00+00:00"}, {"views", 7}};
  struct Case {
    json Merge;
    json Items;
  };
  // With an empty list the latest video stands in alone, and the null recommendation adds no
  // entry. A list with entries is used as it is, without the other two videos. When all three are
  // null the result is an empty list, not null.
  const Case cases[] = {
      {{{"latestVideo", latest}, {"recommendedVideo", nullptr}, {"videos", json::array()}}, json::array({latest})},
      {{{"videos", json::array({other})}}, json::array({other})},
      {{{"latestVideo", nullptr}, {"recommendedVideo", nullptr}, {"videos", nullptr}}, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Merge.dump());
    // A feed cached by the previous case would otherwise answer the call and leave this case's
    // fault in the queue.
    HomeService::ResetForTests();
    server_.QueueFaults(json::array({{{"merge", c.Merge}}}));
    EXPECT_EQ(Payload(Call("getHomeVideos"))["items"], c.Items);
  }
  // A news item without a thumbnail is written without one.
  HomeService::ResetForTests();
  server_.QueueFaults(json::array({{{"merge", {{"news", json::array({{{"title", "N"}, {"publishedAt", "2026-07-20T18:30:00+00:00"}}})}}}}}));
  // Exact equality also shows that the missing link and source are left out, not filled with null
  // or empty text.
  EXPECT_EQ(Payload(Call("getHomeNews"))["items"], json::array({{{"title", "N"}, {"publishedAt", "2026-07-20T18:30:00+00:00"}}}));
}

// One bad entry is left out and logged; every card still shows what it can.
TEST_F(HomeFeedTest, ABadEntryIsLeftOutAndTheCardsStand) {
  const json news = {{"title", "N"}, {"publishedAt", "2026-07-20T18:30:00+00:00"}};
  const json video = {{"title", "V"}, {"published", "2026-07-20T18:30:00+00:00"}, {"views", 3}};
  json fractional = video;
  // A view count must be a whole number, so 1.5 makes this one entry unreadable.
  fractional["views"] = 1.5;
  // Merge is laid over the server's feed; News and Videos are the items expected in the replies.
  // In the fourth case the list is empty and the latest video is dropped as bad, so the
  // recommended one stands in alone.
  struct Case {
    const char* name;
    json Merge;
    json News;
    json Videos;
  } cases[] = {
      {"null news entry", {{"news", {nullptr, news}}, {"latestVideo", nullptr}, {"recommendedVideo", nullptr}},
       json::array({news}), json::array()},
      {"news entry of the wrong shape", {{"news", {news, 7, {{"publishedAt", "yesterday"}}}}, {"latestVideo", nullptr},
       {"recommendedVideo", nullptr}}, json::array({news}), json::array()},
      {"fractional views in the list", {{"news", json::array()}, {"videos", {fractional, video, nullptr}},
       {"latestVideo", nullptr}, {"recommendedVideo", nullptr}}, json::array(), json::array({video})},
      {"fractional views in the latest video", {{"news", json::array()}, {"latestVideo", fractional},
       {"recommendedVideo", video}, {"videos", json::array()}}, json::array(), json::array({video})},
      {"an update that is no object", {{"news", {news}}, {"major", "not an update"}, {"latestVideo", video},
       {"recommendedVideo", nullptr}}, json::array({news}), json::array({video})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeService::ResetForTests();
    server_.QueueFaults(json::array({{{"merge", c.Merge}}}));
    // A bad entry must not fail the whole fetch. This call also fills the cache, so the three
    // messages below read this feed instead of asking the server again after its one fault is used
    // up.
    ASSERT_NE(HomeService::Fetch(), nullptr) << HomeService::LastError().value_or("");
    EXPECT_EQ(Payload(Call("getHomeNews"))["items"], c.News);
    EXPECT_EQ(Payload(Call("getHomeVideos"))["items"], c.Videos);
    // Leaving out an entry is not a failure of the feed, so the reply must carry no error text.
    EXPECT_FALSE(Payload(Call("getHomeUpdates")).contains("debugError"));
  }
}

}  // namespace
}  // namespace vexil::backend
