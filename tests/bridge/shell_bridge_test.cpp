/*
 * Posts JSON texts to a ShellBridge as the page would and checks what comes back through its two
 * callbacks, one for texts to the window and one for failure reports. The fixture registers small
 * handlers for several shapes: immediate, throwing, without a result, completed later and run on
 * the thread pool. Post covers replies sent during the call, while FakeWindow's WaitFor covers
 * those from pool threads. Tests that need other callbacks or handlers build a bridge of their
 * own. The window-ready flag, the thread pool and the system-work gate are shared by the whole
 * process, so tests must leave them idle and reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/payload_reader.h"
#include "common/golden.h"
#include "core/system_work.h"
#include "shell/shell_bridge.h"

namespace {

using vexil::bridge::OkResponse;
using vexil::bridge::PayloadReader;
using vexil::bridge::SuccessMessageResponse;
using vexil::shell::Completion;
using vexil::shell::HandlerResult;
using vexil::shell::Payload;
using vexil::shell::ShellBridge;
using vexil::shell::WindowReady;
using JsonValue = vexil::json::JsonValue;

// Stands in for the window: keeps every text the bridge hands it, from any thread.
class FakeWindow {
public:
  void Receive(const std::string& text) {
    std::lock_guard lock(m_);
    texts_.push_back(text);
    cv_.notify_all();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(m_);
    return texts_;
  }
  // Waits up to two minutes for at least n texts in total, not n new ones. On a timeout it returns
  // what has arrived, so the caller's own checks have to notice a shortfall.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::minutes(2), [&] { return texts_.size() >= n; });
    return texts_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

struct Report {
  std::string Type;
  std::string Message;
  std::string Context;
};

class BridgeTest : public ::testing::Test {
protected:
  // The callbacks use window_, reportsMutex_ and reports_, which are declared before bridge_ and
  // so outlive it.
  BridgeTest()
      : bridge_({[this](const std::string& t) { window_.Receive(t); },
                 [this](std::exception_ptr e, std::string_view context) {
                   auto info = vexil::DescribeException(e);
                   std::lock_guard lock(reportsMutex_);
                   reports_.push_back({info.TypeName, info.Message, std::string(context)});
                 }}) {
    WindowReady::Set();
    bridge_.Register("getSession", [](const Payload&) { return ShellBridge::Node(OkResponse{}); });
    bridge_.Register("logout", [](const Payload&) -> HandlerResult { throw vexil::InvalidOperationError("boom"); });
    bridge_.Register("getChoiceTweakValue", [](const Payload& p) {
      PayloadReader r(p);
      return ShellBridge::Node(SuccessMessageResponse{true, r.String("category", "all")});
    });
    bridge_.Register("gpuVendors", [](const Payload& p) {
      // Takes no payload by the table: whatever the page sent must not reach it.
      return ShellBridge::Node(SuccessMessageResponse{!p.has_value()});
    });
    // An empty result still gets a reply, only without a payload record.
    bridge_.Register("exit", [](const Payload&) { return HandlerResult{}; });
    bridge_.RegisterAsync("executeTweak", [this](const Payload& p, Completion done) {
      PayloadReader r(p);  // fails synchronously without an object payload
      // The id is read here and captured by value, so the background job doesn't depend on the
      // payload reference after the handler returns.
      auto id = r.String("id", "");
      bridge_.BgResp([id] { return SuccessMessageResponse{true, id}; }, std::move(done));
    });
    // Registered like an immediate handler but run on the pool. Its reply carries two findings:
    // success tells whether it ran off the main thread, and the message shows the payload it saw,
    // with "none" for an absent one.
    bridge_.Register("applyMitigations", [](const Payload& p) {
      const bool onPool = std::this_thread::get_id() != MainThread();
      return ShellBridge::Node(SuccessMessageResponse{onPool, p ? p->dump() : "none"});
    });
  }
  ~BridgeTest() override {
    // Pool jobs can still send through bridge_ into window_, so they must end before the members
    // are destroyed.
    vexil::ThreadPool::Shared().WaitIdle();
    WindowReady::ResetForTests();
  }

  // The id is fixed by whichever thread calls this first. A test must therefore call it on its own
  // thread before a pool handler does, or the pool thread would count as the main one.
  static std::thread::id MainThread() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
  }

  // Sends one text and returns what the bridge answered at once.
  std::vector<std::string> Post(std::string_view text) {
    // Only texts added during the call are returned. A reply from a pool thread may come too late
    // for this, so such tests use WaitFor.
    const auto before = window_.Texts().size();
    bridge_.OnWebMessageReceived(text);
    auto all = window_.Texts();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  FakeWindow window_;
  std::mutex reportsMutex_;
  std::vector<Report> reports_;
  ShellBridge bridge_;
};

// Golden texts under tests/golden/bridge/; the page tests read the same files.
void ExpectGolden(const std::string& name, const std::string& actual) {
  // The qualified name reaches the shared helper; without it this function would call itself.
  vexil::testing::ExpectGolden("bridge/" + name + ".json", actual);
}

TEST_F(BridgeTest, RepliesInTheWireForm) {
  struct Case {
    const char* golden;
    const char* request;
  };
  // Envelope keys match in any letter case, but the type's value does not: "TYPE" is accepted
  // while "GetSession" is unknown. The last request has no category, so its handler falls back to
  // "all".
  const Case cases[] = {
      {"reply_ok", R"({"type":"getSession","requestId":"r1"})"},
      {"reply_no_request_id", R"({"type":"getSession"})"},
      {"reply_unknown_type", R"({"type":"GetSession","requestId":"r2"})"},
      {"reply_error", R"({"type":"logout","requestId":"r3"})"},
      {"reply_no_payload", R"({"type":"exit","requestId":"r4"})"},
      {"reply_payload_read", R"({"type":"getChoiceTweakValue","requestId":"r5","payload":{"category":"Network <&>"}})"},
      {"reply_case_free_envelope", R"({"TYPE":"getChoiceTweakValue","RequestID":"r6","PAYLOAD":{"other":1}})"},
  };
  JsonValue index = JsonValue::array();
  for (const auto& c : cases) {
    auto sent = Post(c.request);
    ASSERT_EQ(sent.size(), 1u) << c.request;
    ExpectGolden(c.golden, sent[0]);
    index.push_back({{"request", c.request}, {"reply", std::string(c.golden) + ".json"}});
  }
  // The index lets the page tests replay the same requests against these replies.
  ExpectGolden("cases", index.dump(2));
}

// A missing request id still gets a reply, but one that isn't text makes the whole request
// unreadable. The list also covers types that are absent, empty or not text, roots that aren't
// objects, a trailing comma and a byte that is not valid UTF-8.
TEST_F(BridgeTest, TextsThatAreNotRequestsGetNoReply) {
  const char* silent[] = {
      "",
      "{}",
      R"({"type":""})",
      R"({"type":null,"requestId":"1"})",
      R"({"requestId":"1"})",
      R"({"type":5,"requestId":"1"})",
      R"({"type":"getSession","requestId":5})",
      R"({"type":["getSession"]})",
      "not json",
      "null",
      "[]",
      "\"getSession\"",
      R"({"type":"getSession",})",
      "{\"type\":\"getSession\",\"requestId\":\"\xFF\"}",
  };
  for (const char* text : silent) EXPECT_TRUE(Post(text).empty()) << text;
  // The brackets balance, so it is the depth, 100 arrays inside the object, that makes this text
  // unreadable.
  const std::string deep = R"({"type":"getSession","payload":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(Post(deep).empty());
  EXPECT_TRUE(reports_.empty()) << "unreadable texts are not reported";
}

TEST_F(BridgeTest, UnknownTypesEchoTheTypeExactly) {
  for (std::string type : {"GetSession", "nope", " getSession", "getSession ", "revealwindow", "ünïcode\"<x>"}) {
    vexil::json::JsonWriter w;
    // The writer escapes the quote in the last name, so the request stays valid JSON and the type
    // arrives unchanged.
    w.String(type);
    auto sent = Post(R"({"type":)" + w.Text() + R"(,"requestId":"u"})");
    ASSERT_EQ(sent.size(), 1u);
    auto env = JsonValue::parse(sent[0]);
    // The inner payload is the handler's record and the outer one the reply around it. An unknown
    // type puts its error in the inner one, a failed handler in the outer one.
    EXPECT_EQ(env["payload"]["payload"]["error"], "Unknown message type: " + type);
    EXPECT_FALSE(env["payload"].contains("error")) << "an ordinary reply, not an error reply";
  }
  // Registered later by their own areas: until then they answer as unknown.
  auto sent = Post(R"({"type":"nvidiaDriverCancel","requestId":"n"})");
  EXPECT_NE(sent.at(0).find("Unknown message type: nvidiaDriverCancel"), std::string::npos);
}

TEST_F(BridgeTest, HandlerFailuresBecomeErrorRepliesAndReports) {
  // Without a payload the reader throws before any background job starts, so the error reply is
  // already there when Post returns.
  auto sent = Post(R"({"type":"executeTweak","requestId":"e1"})");
  ASSERT_EQ(sent.size(), 1u);
  auto env = JsonValue::parse(sent[0]);
  const auto& p = env["payload"];
  EXPECT_EQ(p["requestId"], "e1");
  EXPECT_EQ(p["type"], "executeTweak");
  EXPECT_FALSE(p.contains("payload"));
  EXPECT_EQ(p["detail"].get<std::string>().rfind("InvalidOperationError: ", 0), 0u) << p.dump();
  // The detail is the exception's type name, a colon and a space, the same message as in "error",
  // and a final newline.
  EXPECT_EQ(p["detail"].get<std::string>(), "InvalidOperationError: " + p["error"].get<std::string>() + "\n");

  // A payload of the wrong kind fails the same way.
  sent = Post(R"({"type":"getChoiceTweakValue","requestId":"e2","payload":{"category":7}})");
  EXPECT_EQ(JsonValue::parse(sent.at(0))["payload"]["type"], "getChoiceTweakValue");
  sent = Post(R"({"type":"getChoiceTweakValue","requestId":"e3","payload":"text"})");
  EXPECT_EQ(JsonValue::parse(sent.at(0))["payload"]["type"], "getChoiceTweakValue");

  // One report for each of the requests e1, e2 and e3.
  ASSERT_EQ(reports_.size(), 3u);
  for (const auto& r : reports_) {
    EXPECT_EQ(r.Context, "Shell.Bridge");
    EXPECT_EQ(r.Type, "InvalidOperationError");
  }
}

TEST_F(BridgeTest, PayloadReachesOnlyHandlersThatTakeIt) {
  auto sent = Post(R"({"type":"gpuVendors","requestId":"g","payload":{"x":1}})");
  // Success here means that the handler saw no payload although the page sent one.
  EXPECT_EQ(JsonValue::parse(sent.at(0))["payload"]["payload"]["success"], true);
  // A payload of null is a value, an absent payload is none.
  MainThread();
  Post(R"({"type":"applyMitigations","requestId":"m1","payload":null})");
  Post(R"({"type":"applyMitigations","requestId":"m2"})");
  // Three texts in total: the gpuVendors reply, which the loop skips by starting at 1, and the two
  // pool replies. Those may come in either order, so they are compared as a set.
  auto all = window_.WaitFor(3);
  std::set<std::string> messages;
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto reply = JsonValue::parse(all[i])["payload"];
    EXPECT_EQ(reply["payload"]["success"], true) << "pool handlers run off the UI thread";
    messages.insert(reply["requestId"].get<std::string>() + "=" + reply["payload"]["message"].get<std::string>());
  }
  EXPECT_EQ(messages, (std::set<std::string>{"m1=null", "m2=none"}));
}

TEST_F(BridgeTest, AsynchronousRepliesLeaveInTheOrderHandlersFinish) {
  ShellBridge bridge({[this](const std::string& t) { window_.Receive(t); }, nullptr});
  std::vector<Completion> pending;
  bridge.RegisterAsync("getHomeNews", [&](const Payload&, Completion done) { pending.push_back(std::move(done)); });
  bridge.OnWebMessageReceived(R"({"type":"getHomeNews","requestId":"first"})");
  bridge.OnWebMessageReceived(R"({"type":"getHomeNews","requestId":"second"})");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(window_.Texts().empty());
  // The second request is completed first, on another thread. The join makes sure its text is out
  // before the first is completed, which fixes the expected order.
  std::thread([&] { pending[1].Succeed(ShellBridge::Node(OkResponse{})); }).join();
  pending[0].Succeed(ShellBridge::Node(OkResponse{false, "late"}));
  pending[0].Succeed(ShellBridge::Node(OkResponse{}));  // a second completion is ignored
  auto texts = window_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"type":"response","payload":{"requestId":"second","payload":{"ok":true}}})");
  EXPECT_EQ(texts[1], R"({"type":"response","payload":{"requestId":"first","payload":{"ok":false,"error":"late"}}})");

  // A handler that drops its completion still gets the page an answer.
  bridge.RegisterAsync("getHomeVideos", [](const Payload&, Completion) {});
  bridge.OnWebMessageReceived(R"({"type":"getHomeVideos","requestId":"lost"})");
  // Index 2 follows the two replies above, which also shows that the ignored second completion
  // sent nothing.
  auto lost = JsonValue::parse(window_.Texts().at(2))["payload"];
  EXPECT_EQ(lost["requestId"], "lost");
  EXPECT_EQ(lost["type"], "getHomeVideos");
  EXPECT_TRUE(lost.contains("error"));
}

TEST_F(BridgeTest, NothingReachesThePageBeforeTheWindowIsReady) {
  WindowReady::ResetForTests();
  EXPECT_TRUE(Post(R"({"type":"getSession","requestId":"early"})").empty());
  bridge_.Send("cleanupProgress", OkResponse{});
  EXPECT_TRUE(window_.Texts().empty());
  WindowReady::Set();
  bridge_.Send("cleanupProgress", OkResponse{false, "line"});
  // The event is the first text in the window, so the early request and the early push were
  // dropped, not kept for later.
  ExpectGolden("event_push", window_.Texts().at(0));
  // An empty optional leaves the payload member out entirely instead of writing null.
  bridge_.Send("browserAuthNudge", std::optional<OkResponse>{});
  EXPECT_EQ(window_.Texts().at(1), R"({"type":"browserAuthNudge"})");
}

TEST_F(BridgeTest, AWindowThatRefusesTextsBreaksNothing) {
  int reports = 0;
  // This callback throws for the reply as well as for the push event, and neither exception may
  // leave the bridge or reach the report callback.
  ShellBridge bridge({[](const std::string&) { throw std::runtime_error("window gone"); },
                      [&](std::exception_ptr, std::string_view) { ++reports; }});
  bridge.Register("getSession", [](const Payload&) { return ShellBridge::Node(OkResponse{}); });
  bridge.OnWebMessageReceived(R"({"type":"getSession","requestId":"x"})");
  bridge.Send("updateState", OkResponse{});
  EXPECT_EQ(reports, 0) << "a refused send is ignored inside Send";
}

TEST_F(BridgeTest, RegistrationFollowsTheTable) {
  // Registration never calls the callbacks, so null ones will do. Refused are a name outside the
  // table, the wrong kind of registration in either direction and a second handler for the same
  // type.
  ShellBridge bridge({nullptr, nullptr});
  EXPECT_THROW(bridge.Register("notAType", [](const Payload&) { return HandlerResult{}; }), vexil::InvalidOperationError);
  EXPECT_THROW(bridge.Register("executeTweak", [](const Payload&) { return HandlerResult{}; }),
               vexil::InvalidOperationError);
  EXPECT_THROW(bridge.RegisterAsync("getSession", [](const Payload&, Completion) {}), vexil::InvalidOperationError);
  bridge.Register("getSession", [](const Payload&) { return HandlerResult{}; });
  EXPECT_THROW(bridge.Register("getSession", [](const Payload&) { return HandlerResult{}; }),
               vexil::InvalidOperationError);

  std::set<std::string_view> types;
  for (const auto& m : vexil::shell::kMessageTable) types.insert(m.Type);
  // The set drops duplicates, so this counts distinct types. Adding or removing a type in the
  // table means changing this number.
  EXPECT_EQ(types.size(), 60u);
}

}  // namespace

namespace {

// A change to the PC holds the system-work gate until its answer is sent, and none starts
// once an update's restart has closed the gate.
TEST_F(BridgeTest, ChangesToThePcHoldTheGateUntilAnswered) {
  using vexil::shell::SystemWork;
  // The gate is process-wide, so the counts below need a fresh start.
  SystemWork::ResetForTests();
  ShellBridge bridge({[this](const std::string& t) { window_.Receive(t); }, nullptr});
  std::vector<Completion> pending;
  bridge.RegisterAsync("applyBiosSettings", [&](const Payload&, Completion done) { pending.push_back(std::move(done)); });
  bridge.RegisterAsync("getHomeNews", [&](const Payload&, Completion done) { pending.push_back(std::move(done)); });
  bridge.OnWebMessageReceived(R"({"type":"getHomeNews","requestId":"read"})");
  EXPECT_EQ(SystemWork::Running(), 0);  // reading changes nothing
  bridge.OnWebMessageReceived(R"({"type":"applyBiosSettings","requestId":"bios","payload":{}})");
  EXPECT_EQ(SystemWork::Running(), 1);
  EXPECT_FALSE(SystemWork::TryClose());
  // Index 1 is the BIOS request, since getHomeNews was stored first. It is answered from another
  // thread, so the gate must not depend on the thread that took it.
  std::thread([&] { pending[1].Succeed(ShellBridge::Node(OkResponse{})); }).join();
  // Drops both completions, the unanswered getHomeNews one included, before the count is checked.
  // The empty list also lets the later check show that the refused handler never ran.
  pending.clear();
  EXPECT_EQ(SystemWork::Running(), 0);
  ASSERT_TRUE(SystemWork::TryClose());
  // Counted after the clear, because a dropped completion sends an error reply of its own.
  const auto before = window_.Texts().size();
  bridge.OnWebMessageReceived(R"({"type":"applyBiosSettings","requestId":"late","payload":{}})");
  EXPECT_TRUE(pending.empty());  // the handler never ran
  const auto reply = JsonValue::parse(window_.Texts().at(before))["payload"];
  EXPECT_EQ(reply["requestId"], "late");
  EXPECT_EQ(reply["error"], "The program is restarting for an update.");
  // Leaves the gate open again for later tests in this process.
  SystemWork::ResetForTests();
}

}  // namespace
