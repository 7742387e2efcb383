#include "backend/analytics_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/temp_machine_root.h"
#include "core/support/crash_log_reader.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "features/machine/user_information_service.h"
#include "json/vexil_json_context.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "support/fixtures.h"
#include "common/reference_server.h"
#include "transport/api_helper.h"
#include "util/thread_pool.h"

namespace vexil::backend {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// 2026-07-14T09:00:00Z
const TimePoint kStart = TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 7 / 14}) + std::chrono::hours{9};

// The outbox against a fake clock and a sender that records each request and answers as
// told: delivered, failed, or held until released.
class Outbox : public ::testing::Test {
protected:
  void SetUp() override {
    shell::SystemDirectories::ResetForTests();
    AnalyticsService::ResetForTests();
    features::UserInformationService::ResetForTests();
    AnalyticsService::SetClockForTests([this] {
      std::lock_guard lock(mutex_);
      return now_;
    });
    AnalyticsService::SetSenderForTests([this](const AnalyticsRequest& request) {
      std::unique_lock lock(mutex_);
      sent_.push_back(request);
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      return fail_ ? ApiHelper::Error("Status Code: (503)") : ApiResponse{std::nullopt, "{}"};
    });
  }
  void TearDown() override {
    Release();
    AnalyticsService::ResetForTests();
    shell::SessionState::Logout();
    shell::SystemDirectories::ResetForTests();
    features::UserInformationService::ResetForTests();
  }

  void Advance(seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  void Fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void WaitForSends(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sent_.size() >= count; });
  }
  std::vector<AnalyticsRequest> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void Flush() { AnalyticsService::FlushAsync().wait(); }
  void TrackMany(int count, const std::string& prefix = "e") {
    for (int i = 0; i < count; ++i) AnalyticsService::Track(prefix + std::to_string(i));
    ThreadPool::Shared().WaitIdle();
  }
  fs::path File() const { return AnalyticsService::OutboxPath(); }
  nlohmann::json FileEvents() const {
    if (!fs::exists(File())) return nlohmann::json::array();
    return nlohmann::json::parse(testing::ReadBytes(File()));
  }
  static std::vector<std::string> Names(const std::vector<AnalyticsEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.Name);
    return names;
  }

  testing::TempMachineRoot root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_ = kStart;
  bool fail_ = false;
  bool hold_ = false;
  std::vector<AnalyticsRequest> sent_;
};

std::string ReadAll(const fs::path& file) { return testing::ReadBytes(file); }

TEST_F(Outbox, TrackQueuesAndWritesTheFileBlankNamesDoNothing) {
  AnalyticsService::Track("");
  AnalyticsService::Track(" \t");
  EXPECT_TRUE(AnalyticsService::QueuedForTests().empty());
  EXPECT_FALSE(fs::exists(File()));

  AnalyticsProperties props{{"tab", "home"}};
  AnalyticsService::Track("tab_viewed", props);
  props["tab"] = "changed later";  // the event keeps its own copy
  AnalyticsService::Track("app_opened", AnalyticsProperties{});

  const auto file = FileEvents();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["name"], "tab_viewed");
  EXPECT_EQ(file[0]["occurredAt"], "2026-07-14T09:00:00+00:00");
  EXPECT_EQ(file[0]["properties"], nlohmann::json({{"tab", "home"}}));
  EXPECT_EQ(file[0]["clientEventId"].get<std::string>().size(), 36u);
  EXPECT_FALSE(file[1].contains("properties"));  // an empty map is no map
  EXPECT_FALSE(file[1].contains("orderId"));      // no session
  EXPECT_NE(file[0]["clientEventId"], file[1]["clientEventId"]);
}

TEST_F(Outbox, FortiethEventStartsADeliveryAndBatchesHoldAtMost200) {
  TrackMany(39);
  EXPECT_TRUE(Sent().empty());
  TrackMany(1, "x");
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Events.size(), 40u);
  EXPECT_FALSE(fs::exists(File()));  // delivered: nothing pending

  // 450 waiting: three deliveries of 200, 200 and 50. The count-started ones while tracking
  // fail and back off, so all 450 wait.
  Fail(true);
  TrackMany(450);
  Fail(false);
  Advance(seconds(15));
  const std::size_t before = Sent().size();
  for (int i = 0; i < 4; ++i) Flush();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), before + 3);
  EXPECT_EQ(sent[before].Events.size(), 200u);
  EXPECT_EQ(sent[before + 1].Events.size(), 200u);
  EXPECT_EQ(sent[before + 2].Events.size(), 50u);
}

TEST_F(Outbox, AtMost1000WaitAlsoAfterAFailedBatchReturns) {
  // One failure first, so that no count-started delivery runs while the queue fills.
  Fail(true);
  AnalyticsService::Track("oldest");
  Flush();
  TrackMany(1000);
  auto queued = AnalyticsService::QueuedForTests();
  ASSERT_EQ(queued.size(), 1000u);
  EXPECT_EQ(queued.front().Name, "e0");  // the oldest went first
  EXPECT_EQ(FileEvents().size(), 1000u);

  // A failed batch of 200 comes back while another event arrived: still 1000.
  Advance(seconds(15));
  Hold();
  auto delivery = AnalyticsService::FlushAsync();
  WaitForSends(2);
  AnalyticsService::Track("late");
  Release();
  delivery.wait();
  queued = AnalyticsService::QueuedForTests();
  ASSERT_EQ(queued.size(), 1000u);
  EXPECT_EQ(queued.front().Name, "e201");
  EXPECT_EQ(queued[799].Name, "late");
  EXPECT_EQ(queued.back().Name, "e199");
  EXPECT_EQ(FileEvents().size(), 1000u);
}

TEST_F(Outbox, BackOffAfterFailuresInARowAndOneSuccessEndsIt) {
  Fail(true);
  AnalyticsService::Track("a");
  // Each row: failures so far, and the wait before the next attempt may run.
  const std::pair<int, int> waits[] = {{1, 15}, {2, 30}, {3, 60}, {4, 120}, {5, 120}};
  Flush();
  ASSERT_EQ(Sent().size(), 1u);
  for (const auto& [failures, wait] : waits) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(AnalyticsService::Backoff(failures), seconds(wait));
    Advance(seconds(wait - 1));
    Flush();
    EXPECT_EQ(Sent().size(), static_cast<std::size_t>(failures)) << "skipped inside the back-off";
    Advance(seconds(1));
    Flush();
    EXPECT_EQ(Sent().size(), static_cast<std::size_t>(failures + 1));
  }
  Fail(false);
  Advance(seconds(120));
  Flush();  // delivered
  AnalyticsService::Track("b");
  Flush();  // no wait any more
  EXPECT_EQ(Names(Sent().back().Events), std::vector<std::string>{"b"});
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Outbox, FailedBatchGoesBehindNewEventsAndStaysInTheFileWhileInFlight) {
  AnalyticsService::Track("first");
  Fail(true);
  Hold();
  auto delivery = AnalyticsService::FlushAsync();
  WaitForSends(1);
  AnalyticsService::Track("during");
  // The batch in flight is still in the file, ahead of the queue.
  ASSERT_EQ(FileEvents().size(), 2u);
  EXPECT_EQ(FileEvents()[0]["name"], "first");
  // A second delivery cannot start while the first one is out.
  AnalyticsService::FlushAsync().wait();
  EXPECT_EQ(Sent().size(), 1u);
  Release();
  delivery.wait();
  auto queued = AnalyticsService::QueuedForTests();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].Name, "during");
  EXPECT_EQ(queued[1].Name, "first");
  EXPECT_EQ(FileEvents().size(), 2u);
}

TEST_F(Outbox, ResetDuringAFailingDeliveryDropsItsBatch) {
  AnalyticsService::Track("old session");
  Fail(true);
  Hold();
  auto delivery = AnalyticsService::FlushAsync();
  WaitForSends(1);
  AnalyticsService::Reset();
  EXPECT_EQ(FileEvents().size(), 1u);  // only the batch still out
  Release();
  delivery.wait();
  EXPECT_TRUE(AnalyticsService::QueuedForTests().empty());
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Outbox, EachEventGoesOutUnderTheOrderIdItWasRecordedUnder) {
  const fs::path file = File();
  testing::WriteText(file, R"([{"name":"left by account A","occurredAt":"2026-07-14T08:00:00+00:00",)"
                           R"("clientEventId":"0f8fad5b-d9cb-469f-a165-70867728950e","orderId":"A"},)"
                           R"({"name":"left by an older build","occurredAt":"2026-07-14T08:00:01+00:00",)"
                           R"("clientEventId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"}])");
  shell::SessionState::SetLogin<int>(std::string("B"), std::shared_ptr<const int>());
  AnalyticsService::Start();
  AnalyticsService::Track("tracked by account B");
  for (int i = 0; i < 3; ++i) Flush();

  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].OrderId, "A");
  EXPECT_EQ(Names(sent[0].Events), std::vector<std::string>{"left by account A"});
  EXPECT_EQ(sent[0].Events[0].ClientEventId.ToString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(sent[1].OrderId, std::nullopt);
  EXPECT_EQ(Names(sent[1].Events), std::vector<std::string>{"left by an older build"});
  EXPECT_EQ(sent[2].OrderId, "B");
  EXPECT_EQ(Names(sent[2].Events), std::vector<std::string>{"tracked by account B"});
  for (const auto& r : sent) EXPECT_EQ(r.SessionId, sent[0].SessionId);
}

TEST_F(Outbox, LoadingKeepsRecentEventsAndSetsDamagedFilesAside) {
  const std::string recent = R"({"name":"yesterday","occurredAt":"2026-07-13T09:00:00+00:00",)"
                             R"("clientEventId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
  const std::string old = R"({"name":"eight days ago","occurredAt":"2026-07-06T09:00:00+00:00",)"
                          R"("clientEventId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
  const std::string blank = R"({"name":" ","occurredAt":"2026-07-14T08:00:00+00:00",)"
                            R"("clientEventId":"16fd2706-8baf-433b-82eb-8c7fada847da"})";
  struct Case {
    const char* Label;
    std::string Text;
    std::vector<std::string> Loaded;
    bool Damaged;
  };
  const Case cases[] = {
      {"whole", "[" + old + "," + recent + "," + blank + "]", {"yesterday"}, false},
      {"null", "null", {}, false},
      {"cut short", "[" + recent + "," + recent.substr(0, 40), {"yesterday"}, true},
      // The same event twice is one event: it is sent once.
      {"a null and a broken entry among good ones, and one event twice", "[null," + recent + R"(,{"name":3},)" + recent + "]",
       {"yesterday"}, true},
      {"not an array", R"({"name":"x"})", {}, true},
      {"empty", "", {}, true},
      {"not JSON", "\xff\xfe garbage", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    AnalyticsService::ResetForTests();
    AnalyticsService::SetClockForTests([] { return kStart; });
    const fs::path damaged = File().parent_path() / "analytics-outbox.damaged.json";
    fs::remove(damaged);
    testing::WriteText(File(), c.Text);
    AnalyticsService::Start();
    std::vector<std::string> names;
    for (const auto& e : AnalyticsService::QueuedForTests()) names.push_back(e.Name);
    EXPECT_EQ(names, c.Loaded);
    EXPECT_EQ(fs::exists(damaged), c.Damaged);
    if (c.Damaged) { EXPECT_EQ(ReadAll(damaged), c.Text); }
    EXPECT_EQ(FileEvents().size(), c.Loaded.size());  // the outbox holds what was read
  }
}

// Each damaged outbox is kept, the newest under the damaged name and older ones numbered
// after it, so a second damage never writes over the first; only the oldest beyond three go.
TEST_F(Outbox, DamagedOutboxesInTurnAreEachKeptAndOnlyTheOldestBeyondThreeGo) {
  const fs::path dir = File().parent_path();
  const fs::path kept[] = {dir / "analytics-outbox.damaged.json", dir / "analytics-outbox.damaged-1.json",
                           dir / "analytics-outbox.damaged-2.json"};
  const fs::path beyond = dir / "analytics-outbox.damaged-3.json";
  std::vector<std::string> texts;  // newest first
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    AnalyticsService::ResetForTests();
    texts.insert(texts.begin(), "[{\"name\":\"damage " + std::to_string(i) + "\",");
    testing::WriteText(File(), texts.front());
    AnalyticsService::Start();
    for (std::size_t n = 0; n < std::size(kept); ++n) {
      if (n < texts.size()) {
        EXPECT_EQ(ReadAll(kept[n]), texts[n]) << kept[n];
      } else {
        EXPECT_FALSE(fs::exists(kept[n])) << kept[n];
      }
    }
    EXPECT_FALSE(fs::exists(beyond));
    EXPECT_FALSE(fs::exists(File()));
  }
}

// Damage to the outbox keeps every event it does not touch, and an event it touches is read
// as written or not at all: never an altered event, nor an id that was never made. Flipped
// bits spread over the file and zeroed runs of 512 bytes, at fixed places.
TEST_F(Outbox, DamageKeepsEverySoundEventAndNoAlteredOne) {
  constexpr int kEvents = 30;
  shell::SessionState::SetLogin<int>(std::string("order-7"), std::shared_ptr<const int>());
  for (int i = 0; i < kEvents; ++i) {
    Advance(seconds(1));
    AnalyticsService::Track("event " + std::to_string(i),
                            AnalyticsProperties{{"id", "tweak." + std::to_string(i)}, {"error", std::string(i * 7, 'x')}});
  }
  ThreadPool::Shared().WaitIdle();
  const std::vector<PendingAnalyticsEvent> written = AnalyticsService::QueuedForTests();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kEvents));
  const std::string whole = ReadAll(File());
  // Where each event's text lies: from its start to the next one's.
  std::vector<std::size_t> starts;
  for (std::size_t at = whole.find("{\"name\":"); at != std::string::npos; at = whole.find("{\"name\":", at + 1)) starts.push_back(at);
  ASSERT_EQ(starts.size(), written.size());
  starts.push_back(whole.size());

  struct Case {
    std::string Label;
    std::string Text;
    std::size_t From, To;  // the bytes damaged
  };
  std::vector<Case> cases;
  for (std::size_t at = 1; at < whole.size(); at += 53) {
    std::string d = whole;
    d[at] = static_cast<char>(d[at] ^ (1 << (at % 7)));
    cases.push_back({"bit flipped at " + std::to_string(at), d, at, at + 1});
  }
  for (std::size_t at = 0; at < whole.size(); at += 700) {
    std::string d = whole;
    const std::size_t to = std::min(whole.size(), at + 512);
    std::fill(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(to), '\0');
    cases.push_back({"512 bytes zeroed at " + std::to_string(at), d, at, to});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    AnalyticsService::ResetForTests();
    AnalyticsService::SetClockForTests([this] { return now_; });
    testing::WriteText(File(), c.Text);
    AnalyticsService::Start();
    const auto loaded = AnalyticsService::QueuedForTests();
    for (const auto& e : loaded) {
      EXPECT_NE(std::find(written.begin(), written.end(), e), written.end()) << "read altered: " << e.ToString();
    }
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (starts[i] < c.To && c.From < starts[i + 1]) continue;  // touched by the damage
      EXPECT_NE(std::find(loaded.begin(), loaded.end(), written[i]), loaded.end()) << "lost: " << written[i].ToString();
    }
    EXPECT_EQ(FileEvents().size(), loaded.size());
  }
}

TEST_F(Outbox, DrainsIgnoreTheBackOffAndNeverWaitForAHangingSend) {
  Fail(true);
  AnalyticsService::Track("a");
  Flush();  // fails: back-off of 15 s
  AnalyticsService::FlushBeforeLogout();  // forced
  ASSERT_EQ(Sent().size(), 2u);

  Hold();
  AnalyticsService::Start();
  AnalyticsService::Track("app_closed");
  AnalyticsService::Shutdown();  // the send hangs: the drain stops waiting after 2 s
  WaitForSends(3);
  EXPECT_EQ(FileEvents().size(), 2u);  // every pending event is still on disk
  AnalyticsService::FlushBeforeLogout();  // the gate is still out: gives up after 1 s
  EXPECT_EQ(Sent().size(), 3u);
  Release();
}

// Run as a child process by the next test: tracks 1,000 events named after its prefix while
// delivering as it goes, and notes every event it delivered in a file of its own.
TEST(OutboxWriterChild, DISABLED_TrackAndDeliver) {
  const char* root = std::getenv("VEXIL_TEST_CHILD_ROOT");
  const char* prefix = std::getenv("VEXIL_TEST_CHILD_PREFIX");
  ASSERT_TRUE(root && prefix);
  platform::SetMachineRoot(root);
  shell::SystemDirectories::ResetForTests();
  const fs::path delivered = fs::path(root) / (std::string("delivered-") + prefix);
  AnalyticsService::SetSenderForTests([delivered](const AnalyticsRequest& request) {
    std::ofstream out(delivered, std::ios::app);
    for (const auto& e : request.Events) out << e.Name << ' ' << e.ClientEventId.ToString() << '\n';
    return ApiResponse{std::nullopt, "{}"};
  });
  for (int i = 0; i < 1000; ++i) {
    AnalyticsService::Track(std::string(prefix) + std::to_string(i));
    // Kept well below the cap, so that every event is still there to be counted.
    while (AnalyticsService::QueuedForTests().size() >= 300) {
      AnalyticsService::FlushAsync().wait();
      std::this_thread::yield();
    }
  }
  ThreadPool::Shared().WaitIdle();
  AnalyticsService::SetSenderForTests({});
}

// Two copies of the program (a second window, the agent) share one outbox: each event of
// either ends delivered once or still waiting in the file, never lost and never both.
TEST_F(Outbox, TwoCopiesTrackingAtOnceLoseNoEventAndSendNoneTwice) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto child = [&](const char* prefix) {
    return "VEXIL_TEST_CHILD_ROOT='" + root_.path().string() + "' VEXIL_TEST_CHILD_PREFIX=" + prefix + " '" + self +
           "' --gtest_also_run_disabled_tests --gtest_filter=OutboxWriterChild.DISABLED_TrackAndDeliver >/dev/null";
  };
  const fs::path script = root_.path() / "writers.sh";
  testing::WriteText(script, child("p") + " & a=$!; " + child("q") + " & b=$!; wait $a && wait $b");
  ASSERT_EQ(std::system(("bash '" + script.string() + "'").c_str()), 0);

  std::map<std::string, int> seen;  // event name and id: how often it was sent or is waiting
  for (const char* prefix : {"p", "q"}) {
    std::ifstream in(root_.path() / (std::string("delivered-") + prefix));
    std::string name, id;
    while (in >> name >> id) ++seen[name + " " + id];
  }
  for (const auto& e : FileEvents()) ++seen[e["name"].get<std::string>() + " " + e["clientEventId"].get<std::string>()];
  std::set<std::string> names;
  for (const auto& [event, count] : seen) {
    EXPECT_EQ(count, 1) << event;
    names.insert(event.substr(0, event.find(' ')));
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(names.size(), 2000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(names.count("p" + std::to_string(i))) << i;
    EXPECT_TRUE(names.count("q" + std::to_string(i))) << i;
  }
}

// The request as the server opens it, through the sealed transport.
TEST(OutboxWire, ARequestWithoutASessionOmitsOnlyTheOrderId) {
  auto& server = testing::ReferenceServer::Shared();
  server.Reset();
  testing::TempMachineRoot root;
  testing::ScopedEnv base("VEXIL_API_BASE_URL", server.BaseUrl());
  testing::ScopedEnv key("VEXIL_API_CLIENT_KEY", server.ClientKey());
  testing::ScopedEnv pem("VEXIL_SERVER_PUBLIC_KEY", server.PublicKeyPem());
  shell::SystemDirectories::ResetForTests();
  AnalyticsService::ResetForTests();
  features::UserInformationService::ResetForTests();
  ServerKeyProvider::Invalidate();
  auto version = platform::registry::CreateKey(platform::registry::Hive::LocalMachine,
                                               "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                               platform::registry::KeyAccess::ReadWrite);
  ASSERT_TRUE(version.ok());
  ASSERT_EQ(version.value().SetValue("DisplayVersion", platform::registry::RegistryValue::String("23H2")),
            platform::registry::RegistryStatus::Ok);

  AnalyticsService::Track("tab_viewed", AnalyticsProperties{{"tab", "bios"}});
  AnalyticsService::FlushAsync().wait();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["endpoint"], "/analytics");
  const auto body = requests[0]["payload"];
  std::vector<std::string> members;
  for (const auto& [name, value] : body.items()) members.push_back(name);
  // (the server's view sorts the members)
  EXPECT_EQ(members, (std::vector<std::string>{"appVersion", "deviceId", "events", "osVersion", "sessionId"}));
  EXPECT_EQ(body["appVersion"], "2026.714.3");
  EXPECT_EQ(body["osVersion"], "23H2");
  EXPECT_EQ(body["events"][0]["name"], "tab_viewed");
  EXPECT_EQ(body["events"][0]["properties"], nlohmann::json({{"tab", "bios"}}));
  EXPECT_FALSE(fs::exists(AnalyticsService::OutboxPath()));
  AnalyticsService::ResetForTests();
  shell::SystemDirectories::ResetForTests();
  features::UserInformationService::ResetForTests();
}

}  // namespace
}  // namespace vexil::backend
