/*
 * Sends "trackEvent" requests through a real bridge and checks both the reply the page gets and
 * the event left in the analytics queue. Replies are kept in memory, while the directories, the
 * analytics service and the window-ready flag are process-wide, so the fixture resets them around
 * each test. A request with a usable name queues one event, with its property values turned into
 * text.
 */
#include "shell/analytics_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "backend/analytics_service.h"
#include "common/temp_machine_root.h"
#include "core/system_directories.h"

namespace vexil::shell {
namespace {

using nlohmann::json;

class TrackEventTest : public ::testing::Test {
protected:
  // The window must be marked ready before a request is posted, because the bridge sends nothing
  // to the page until then.
  TrackEventTest()
      : bridge_({[this](const std::string& text) {
                   std::lock_guard lock(mutex_);
                   replies_.push_back(json::parse(text));
                 },
                 [](std::exception_ptr, std::string_view) {}}) {
    SystemDirectories::ResetForTests();
    backend::AnalyticsService::ResetForTests();
    WindowReady::Set();
    RegisterAnalyticsHandlers(bridge_);
  }
  ~TrackEventTest() override {
    backend::AnalyticsService::ResetForTests();
    WindowReady::ResetForTests();
    SystemDirectories::ResetForTests();
  }

  // The reply record (or the error text) of one "trackEvent" with this payload.
  json Track(const std::string& payload) {
    // The payload is pasted in as raw JSON, so a case can hold duplicate keys or a bare null.
    bridge_.OnWebMessageReceived(R"({"type":"trackEvent","requestId":"r1","payload":)" + payload + "}");
    std::lock_guard lock(mutex_);
    // The handler has answered by the time the post returns, so the last text is this request's
    // reply.
    const json reply = replies_.back()["payload"];
    return reply.contains("error") ? json(reply["error"]) : reply["payload"];
  }

  testing::TempMachineRoot root_;
  std::mutex mutex_;
  std::vector<json> replies_;
  // Declared last, so the mutex and the list its callback uses are built before it and destroyed
  // after it.
  ShellBridge bridge_;
};

TEST_F(TrackEventTest, QueuesTheEventWithItsPropertiesAsText) {
  struct Case {
    const char* Payload;
    std::optional<backend::AnalyticsProperties> Properties;
  };
  // In the second case the null "z" is dropped, the repeated "d" keeps its last value and the
  // nested object becomes compact JSON text. An array, an empty object and absent properties all
  // queue no properties.
  const Case cases[] = {
      {R"({"name":"tab_viewed","properties":{"tab":"bios"}})", backend::AnalyticsProperties{{"tab", "bios"}}},
      {R"({"name":"n","properties":{"n":3,"f":1.5,"t":true,"x":false,"o":{"a":[1,"b"]},"z":null,"d":"1","d":"2"}})",
       backend::AnalyticsProperties{
           {"n", "3"}, {"f", "1.5"}, {"t", "true"}, {"x", "false"}, {"o", R"({"a":[1,"b"]})"}, {"d", "2"}}},
      {R"({"name":"n","properties":[1,2]})", std::nullopt},
      {R"({"name":"n","properties":{}})", std::nullopt},
      {R"({"name":"n"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Payload);
    backend::AnalyticsService::ResetForTests();
    std::filesystem::remove(backend::AnalyticsService::OutboxPath());
    EXPECT_EQ(Track(c.Payload), json({{"ok", true}}));
    const auto queued = backend::AnalyticsService::QueuedForTests();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].Properties, c.Properties);
  }
}

TEST_F(TrackEventTest, BlankOrMissingNamesRecordNothingAndOtherKindsFail) {
  for (const char* payload : {R"({"name":"  "})", R"({"properties":{"a":"b"}})", R"({"name":null})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(Track(payload), json({{"ok", false}}));
  }
  // A name of the wrong kind or a null payload gives an error text, unlike a blank name, which
  // gives an ordinary record with ok false.
  EXPECT_TRUE(Track(R"({"name":3})").is_string());
  EXPECT_TRUE(Track("null").is_string());
  EXPECT_TRUE(backend::AnalyticsService::QueuedForTests().empty());
}

}  // namespace
}  // namespace vexil::shell
