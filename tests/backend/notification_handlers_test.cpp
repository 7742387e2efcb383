// The notification messages against the reference server: read marks in the session, on the
// server (an account) or on this machine (an anonymous session), and the settings with the
// agent's scheduled task (a stand-in "schtasks" in the machine root).
#include "shell/notification_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/notification_read_storage.h"
#include "common/bridge_harness.h"
#include "common/signing.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "platform/process.h"
#include "support/login_fixture.h"
#include "transport/refresh_token_storage.h"

namespace vexil::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class NotificationHandlersTest : public testing::LoginWorld {
protected:
  void SetUp() override {
    LoginWorld::SetUp();
    RegisterNotificationHandlers(harness_.bridge());
    InstallSchtasks(true);
    // The program under a name of the user's choosing; the copy has the program's own.
    testing::WriteFileText(Program(), "the program");
    platform::process::SetExecutablePathForTesting(Program().string());
  }
  void TearDown() override {
    platform::process::SetExecutablePathForTesting(std::nullopt);
    LoginWorld::TearDown();
  }
  // The stand-in task scheduler, or one that finds the task but refuses every change to it.
  void InstallSchtasks(bool working) {
    const auto target = SystemDirectories::System32() / "schtasks.exe";
    fs::create_directories(target.parent_path());
    fs::remove(target);
    if (working) {
      fs::copy_file(fs::path(VEXIL_SOURCE_DIR) / "tests/startup/stand-ins/schtasks", target);
    } else {
      std::ofstream(target) << "#!/bin/sh\n[ \"$1\" = /Query ] && exit 0\nexit 1\n";
      fs::permissions(target, fs::perms::owner_all);
    }
  }
  fs::path Program() const { return root_.path() / "Downloads" / "tarvo \"vexil\"\\"; }
  fs::path TaskFile() const { return root_.path() / "schtasks" / "tasks" / "TarvoVexilNotifications"; }
  json Call(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    const auto reply = harness_.Call(type, payload);
    if (reply.Error) return json(*reply.Error);
    return reply.Payload ? json::parse(reply.Payload->dump()) : json();
  }
  void LogIn() {
    ASSERT_TRUE(backend::RefreshTokenStorage::Save("rt-1"));
    ASSERT_TRUE(backend::LoginService::TryLoginWithRefreshToken().value().Success);
  }
  static std::vector<std::pair<std::int64_t, bool>> Marks() {
    std::vector<std::pair<std::int64_t, bool>> out;
    for (const auto& item : SessionState::Notifications()) out.emplace_back(item.Id, item.Read);
    return out;
  }

  testing::ScopedEnv schtasksDir_{"VEXIL_SCHTASKS_DIR", (root_.path() / "schtasks").string()};
  testing::BridgeHarness harness_;
};

TEST_F(NotificationHandlersTest, WhatMarkNotificationReadAccepts) {
  const std::pair<const char*, json> cases[] = {
      {"{}", {{"success", false}, {"message", "Nothing to mark read."}}},
      {R"({"notificationId":"5","all":"yes"})", {{"success", false}, {"message", "Nothing to mark read."}}},
      {R"({"notificationId":null,"all":false})", {{"success", false}, {"message", "Nothing to mark read."}}},
      {R"({"notificationId":1.5})", "\"notificationId\" is not a 64-bit integer."},
      {R"({"notificationId":9223372036854775808})", "\"notificationId\" is not a 64-bit integer."},
      {R"({"notificationId":9223372036854775807})", {{"success", true}}},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(Call("markNotificationRead", payload), expected) << payload;
  EXPECT_TRUE(Call("markNotificationRead").is_string());  // no payload at all
}

TEST_F(NotificationHandlersTest, AnAccountsMarksGoToTheServerAndStayLocalWhenItRefuses) {
  LogIn();
  EXPECT_EQ(Marks(), (std::vector<std::pair<std::int64_t, bool>>{{103, false}, {102, false}, {101, true}}));
  EXPECT_EQ(Call("markNotificationRead", R"({"notificationId":102})"), json({{"success", true}}));
  server_.QueueFaults(json::array({{{"error", "Try later."}}}));
  EXPECT_EQ(Call("markNotificationRead", R"({"all":true})"), json({{"success", false}, {"message", "Try later."}}));
  EXPECT_EQ(Marks(), (std::vector<std::pair<std::int64_t, bool>>{{103, true}, {102, true}, {101, true}}));
  const auto sent = RequestsTo("/notifications/mark-read");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["payload"], json({{"notificationId", 102}, {"all", false}}));
  EXPECT_EQ(sent[1]["payload"], json({{"all", true}}));
  EXPECT_TRUE(backend::NotificationReadStorage::Get().empty());
}

TEST_F(NotificationHandlersTest, AnAnonymousSessionKeepsItsMarksOnThisMachine) {
  ASSERT_TRUE(backend::AnonymousBootstrapService::TryBootstrap().Success);
  EXPECT_EQ(Call("markNotificationRead", R"({"notificationId":103})"), json({{"success", true}}));
  EXPECT_EQ(backend::NotificationReadStorage::Get(), (std::set<std::int64_t>{103}));
  EXPECT_EQ(Call("markNotificationRead", R"({"all":true})"), json({{"success", true}}));
  EXPECT_EQ(backend::NotificationReadStorage::Get(), (std::set<std::int64_t>{102, 103}));
  EXPECT_TRUE(RequestsTo("/notifications/mark-read").empty());
}

TEST_F(NotificationHandlersTest, SettingsWithoutASession) {
  EXPECT_EQ(Call("getNotificationSettings"),
            json({{"youtube", true}, {"updates", true}, {"closedApp", false}, {"prefsAvailable", false}}));
  // On: the task runs the program's protected copy, its path (with a blank) quoted so that it
  // splits back whole.
  EXPECT_EQ(Call("setNotificationSettings", R"({"youtube":false,"updates":false,"closedApp":true})"), json({{"success", true}}));
  std::ifstream in(TaskFile());
  std::string command;
  std::getline(in, command);
  EXPECT_EQ(platform::process::SplitCommandLine(command),
            (std::vector<std::string>{(SystemDirectories::ProtectedData() / "program" / "tarvo-vexil").string(),
                                      "--notify-agent"}));
  EXPECT_EQ(Call("getNotificationSettings")["closedApp"], true);
  // Members that are missing or not booleans: both categories on, the task off.
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":"yes"})"), json({{"success", true}}));
  EXPECT_FALSE(fs::exists(TaskFile()));
  EXPECT_TRUE(RequestsTo("/notifications/prefs/set").empty());
}

TEST_F(NotificationHandlersTest, ATaskSchedulerThatRefusesIsReported) {
  InstallSchtasks(false);
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":true})"),
            json({{"success", false}, {"message", std::string(notification_texts::kTaskOnFailed)}}));
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":false})"),
            json({{"success", false}, {"message", std::string(notification_texts::kTaskOffFailed)}}));
  // Turning off a task that is not there is no failure.
  InstallSchtasks(true);
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":false})"), json({{"success", true}}));
  // Without a known executable there is nothing to schedule.
  platform::process::SetExecutablePathForTesting("");
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":true})")["success"], false);
  // Without the scheduler's program there is nobody to refuse: that is what is said.
  platform::process::SetExecutablePathForTesting("/opt/tarvo-vexil");
  fs::remove(SystemDirectories::System32() / "schtasks.exe");
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":true})"),
            json({{"success", false}, {"message", std::string(notification_texts::kNoScheduler)}}));
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":false})"), json({{"success", true}}));
}

// A change the server refused leaves the task as it was, as the page's switch goes back; one
// it took changes the task.
TEST_F(NotificationHandlersTest, ARefusedChangeLeavesTheTaskAsTheSwitchShowsIt) {
  LogIn();
  const auto set = [&](bool closedApp) {
    return Call("setNotificationSettings", json({{"youtube", true}, {"updates", true}, {"closedApp", closedApp}}).dump());
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "turning on" : "turning off");
    ASSERT_EQ(fs::exists(TaskFile()), !on);
    server_.QueueFaults(json::array({{{"status", 429}}}));
    EXPECT_EQ(set(on), json({{"success", false}, {"message", backend::login_texts::kRateLimited}}));
    EXPECT_EQ(fs::exists(TaskFile()), !on);
    EXPECT_EQ(Call("getNotificationSettings")["closedApp"], !on);
    EXPECT_EQ(set(on), json({{"success", true}}));
    EXPECT_EQ(fs::exists(TaskFile()), on);
  }
}

TEST_F(NotificationHandlersTest, AnAccountsPreferencesLiveOnTheServer) {
  LogIn();
  EXPECT_EQ(Call("getNotificationSettings"),
            json({{"youtube", true}, {"updates", true}, {"closedApp", false}, {"prefsAvailable", true}}));
  EXPECT_EQ(Call("setNotificationSettings", R"({"youtube":false,"updates":true,"closedApp":false})"), json({{"success", true}}));
  EXPECT_EQ(RequestsTo("/notifications/prefs/set").back()["payload"], json({{"youtube", false}, {"updates", true}}));
  EXPECT_EQ(Call("getNotificationSettings")["youtube"], false);
  // A refused change is reported.
  server_.QueueFaults(json::array({{{"error", "Not now."}}}));
  EXPECT_EQ(Call("setNotificationSettings", R"({"youtube":true})"), json({{"success", false}, {"message", "Not now."}}));
}

// A change or a read mark that failed on its way says so in the login's words; a text the
// server sent is its own.
TEST_F(NotificationHandlersTest, FailedCallsSpeakAsTheLoginDoes) {
  LogIn();
  const auto cases = testing::AccountFailures("Not now.");
  for (const char* payload : {R"({"notificationId":102})", R"({"all":true})"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(payload) + ": " + c.Name);
      server_.QueueFaults(c.Faults);
      EXPECT_EQ(Call("markNotificationRead", payload), json({{"success", false}, {"message", c.Text}}));
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("settings: ") + c.Name);
    server_.QueueFaults(c.Faults);
    EXPECT_EQ(Call("setNotificationSettings", R"({"youtube":true,"updates":true,"closedApp":false})"),
              json({{"success", false}, {"message", c.Text}}));
  }
}

// A read that fails is never answered with stand-in values the page would later send back.
TEST_F(NotificationHandlersTest, PreferencesThatCannotBeReadAreUnavailableWithTheReason) {
  LogIn();
  ASSERT_EQ(Call("setNotificationSettings", R"({"youtube":false,"updates":false,"closedApp":false})"), json({{"success", true}}));
  const std::string prefix(notification_texts::kPrefsUnreadable);
  const struct {
    const char* name;
    json fault;
    std::string message;
  } cases[] = {
      {"server-side error", {{"error", "Database unavailable"}}, prefix + "Database unavailable"},
      {"HTTP 503", {{"status", 503}}, prefix + std::string(backend::login_texts::kUnreachable)},
      {"a wrong key", {{"body", "wrong-key"}}, prefix + std::string(backend::login_texts::kUnverified)},
      {"no reply", {{"noMessage", true}}, prefix + std::string(notification_texts::kNoReply)},
      {"unreadable reply", {{"merge", {{"youtube", "no"}}}}, prefix + std::string(notification_texts::kUnreadableReply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.QueueFaults(json::array({c.fault}));
    EXPECT_EQ(Call("getNotificationSettings"), json({{"youtube", true},
                                                     {"updates", true},
                                                     {"closedApp", false},
                                                     {"prefsAvailable", false},
                                                     {"message", c.message}}));
  }
  // A change of the task alone sends no preferences, so the user's off/off stays.
  const auto sent = RequestsTo("/notifications/prefs/set").size();
  EXPECT_EQ(Call("setNotificationSettings", R"({"closedApp":false})"), json({{"success", true}}));
  EXPECT_EQ(Call("setNotificationSettings", "{}"), json({{"success", true}}));
  EXPECT_EQ(RequestsTo("/notifications/prefs/set").size(), sent);
  EXPECT_EQ(Call("getNotificationSettings"),
            json({{"youtube", false}, {"updates", false}, {"closedApp", false}, {"prefsAvailable", true}}));
}

}  // namespace
}  // namespace vexil::shell
