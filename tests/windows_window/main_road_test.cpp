// The Windows program's main road under Wine, against the reference server: the stand-in web
// view plays the messages the real page sent on the Linux program's road without an account
// (fixtures/main_road.json, recorded by tests/e2e/tweak-flow.sh): continue without an account,
// list the Basic and Advanced tabs, switch Game Mode (a registry value) and "Disable SysMain"
// (a service's start type) on, start again, see both on, switch them off. Each reply is held
// against the Linux program's, member by member, and the sandbox's registry against what
// the switches wrote and what they had captured.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/signing.h"
#include "json/json_reader.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/program_fixture.h"
#include "support/stand_in_web_view.h"
#include "transport/anonymous_mode_storage.h"
#include "transport/credential_storage.h"
#include "transport/refresh_token_storage.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using json::JsonValue;

// Members whose values belong to the machine a program runs on, not to the program: the
// recording's machine and this one may differ there and both be right.
const std::map<std::string, std::string_view, std::less<>> kByNature = {
    {"cpuVendor", "the processor's maker, read from the machine"},
};

// Where `got` differs from `want`, one line each, below `at`.
void Differences(const JsonValue& want, const JsonValue& got, const std::string& at, std::vector<std::string>& out) {
  if (want.is_object() && got.is_object()) {
    for (const auto& [name, value] : want.items()) {
      if (kByNature.contains(name)) continue;
      if (!got.contains(name)) out.push_back(at + "." + name + ": missing");
      else Differences(value, got.at(name), at + "." + name, out);
    }
    for (const auto& [name, value] : got.items())
      if (!want.contains(name) && !kByNature.contains(name)) out.push_back(at + "." + name + ": not in the Linux reply");
    return;
  }
  if (want.is_array() && got.is_array()) {
    if (want.size() != got.size()) {
      out.push_back(at + ": " + std::to_string(got.size()) + " items, the Linux reply " + std::to_string(want.size()));
      return;
    }
    for (std::size_t i = 0; i < want.size(); ++i) Differences(want[i], got[i], at + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (want != got) out.push_back(at + ": " + got.dump() + ", the Linux reply " + want.dump());
}

// A value of the sandbox's registry as the registry tool prints it, or "missing".
std::string Value(reg::Hive hive, std::string_view path, std::string_view name) {
  auto key = reg::OpenKey(hive, path, reg::KeyAccess::Read);
  if (!key.ok()) return "missing";
  auto value = key.value().GetValue(name);
  return value.ok() ? value.value().ToString() : "missing";
}

constexpr std::string_view kGameBar = "Software\\Microsoft\\GameBar";
constexpr std::string_view kSysMain = "SYSTEM\\CurrentControlSet\\Services\\SysMain";

class MainRoadTest : public ProgramTest {
protected:
  void SetUp() override {
    const auto settings = platform::process::ProgramVariable("VEXIL_TEST_MAIN_ROAD_SERVER");
    if (!settings || settings->empty()) GTEST_SKIP() << "no reference server for the main road (windows-test.sh starts one)";
    ProgramTest::SetUp();
    const auto server = json::ParseJson(ReadFileText(fs::path(*settings)));
    for (const auto& [name, value] : server.items()) server_.emplace_back(name, value.get<std::string>());
    road_ = json::ParseJson(ReadFileText(fs::path(VEXIL_TEST_DATA_DIR) / "windows_window" / "fixtures" / "main_road.json"));
    // The credential store is the Wine prefix's, not the machine root's: the road begins with
    // no login and no stored choice, and leaves none behind.
    ForgetLogins();
  }
  void TearDown() override { ForgetLogins(); }

  static void ForgetLogins() {
    (void)backend::CredentialStorage::Delete(backend::AnonymousModeStorage::kEntry);
    (void)backend::CredentialStorage::Delete(backend::RefreshTokenStorage::kEntry);
  }

  // One start playing the recorded page of `start`; each message goes once the host has
  // answered the one before it. Returns the host's replies by request id.
  std::map<std::string, JsonValue> Play(const JsonValue& start) {
    std::string page, wait;
    for (const auto& step : start.at("steps")) {
      const auto text = step.at("page").get<std::string>();
      page += wait + "\t" + text + "\n";
      const auto sent = json::ParseJson(text);
      if (sent.contains("requestId") && !step.at("reply").is_null())
        wait = "\"requestId\":\"" + sent.at("requestId").get<std::string>() + "\"";
    }
    const auto file = root_.path() / "page.txt";
    WriteFileText(file, page);
    std::error_code ec;
    fs::remove(log_, ec);
    auto env = server_;
    env.emplace_back("VEXIL_TEST_WEBVIEW_LOADER_SIGNER", kStandInPublisher);
    env.emplace_back("VEXIL_STAND_IN_WEBVIEW_PAGE", file.string());
    const auto run = Start(env);
    const auto log = Log();
    EXPECT_EQ(run.code, 0) << run.error << log;
    for (const auto& box : run.boxes) ADD_FAILURE() << "a box: " << box.text;
    EXPECT_EQ(log.find("unimplemented:"), std::string::npos) << log;

    std::map<std::string, JsonValue> replies;
    constexpr std::string_view kLead = "messages: ";
    std::size_t from = 0;
    while (from < log.size()) {
      auto end = log.find('\n', from);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + from, end - from);
      from = end + 1;
      if (!line.starts_with(kLead)) continue;
      const auto message = json::ParseJson(line.substr(kLead.size()));
      if (message.value("type", "") == "response")
        replies[message.at("payload").at("requestId").get<std::string>()] = message.at("payload");
    }
    return replies;
  }

  // Holds each reply of `start` against the Linux program's.
  void ExpectLinuxReplies(const JsonValue& start, const std::map<std::string, JsonValue>& replies) {
    for (const auto& step : start.at("steps")) {
      const auto& want = step.at("reply");
      if (want.is_null()) continue;
      const auto id = want.at("requestId").get<std::string>();
      SCOPED_TRACE(step.at("page").get<std::string>());
      const auto got = replies.find(id);
      if (got == replies.end()) {
        ADD_FAILURE() << "no reply";
        continue;
      }
      std::vector<std::string> differences;
      Differences(want, got->second, "reply", differences);
      for (const auto& d : differences) ADD_FAILURE() << d;
    }
  }

  // The switch of tweak `id` in the host's reply to `getTweaks` of `category`.
  static JsonValue SwitchIn(const JsonValue& start, const std::map<std::string, JsonValue>& replies,
                            std::string_view category, std::string_view id) {
    for (const auto& step : start.at("steps")) {
      const auto sent = json::ParseJson(step.at("page").get<std::string>());
      if (sent.value("type", "") != "getTweaks" || sent.at("payload").value("category", "") != category) continue;
      const auto got = replies.find(sent.at("requestId").get<std::string>());
      if (got == replies.end()) break;
      for (const auto& tweak : got->second.at("payload").at("tweaks"))
        if (tweak.value("id", "") == id) return tweak.value("state", JsonValue());
    }
    return JsonValue();
  }

  std::vector<std::pair<std::string, std::string>> server_;
  JsonValue road_;
};

TEST_F(MainRoadTest, WithoutAnAccountTheSwitchesHoldAcrossARestartAndGiveBackWhatTheyCaptured) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  // SysMain starts Manual, as the user left it; Game Mode's value was never set.
  auto sysMain = reg::CreateKey(reg::Hive::LocalMachine, kSysMain, reg::KeyAccess::ReadWrite);
  ASSERT_TRUE(sysMain.ok());
  ASSERT_EQ(sysMain.value().SetValue("Start", reg::RegistryValue::DWord(3)), reg::RegistryStatus::Ok);
  const auto& starts = road_.at("starts");
  ASSERT_EQ(starts.size(), 2u);

  {
    SCOPED_TRACE("first start: continue without an account, switch both on");
    const auto replies = Play(starts[0]);
    ExpectLinuxReplies(starts[0], replies);
    EXPECT_EQ(Value(reg::Hive::CurrentUser, kGameBar, "AutoGameModeEnabled"), "1 (DWord)");
    EXPECT_EQ(Value(reg::Hive::LocalMachine, kSysMain, "Start"), "4 (DWord)");
  }
  {
    SCOPED_TRACE("second start: the stored choice, both still on, switched off");
    const auto replies = Play(starts[1]);
    ExpectLinuxReplies(starts[1], replies);
    EXPECT_EQ(SwitchIn(starts[1], replies, "Basic", "basic.gameMode"), JsonValue(true));
    EXPECT_EQ(SwitchIn(starts[1], replies, "Advanced", "advanced.disableSysMain"), JsonValue(true));
    EXPECT_EQ(Value(reg::Hive::CurrentUser, kGameBar, "AutoGameModeEnabled"), "missing");
    EXPECT_EQ(Value(reg::Hive::LocalMachine, kSysMain, "Start"), "3 (DWord)");
  }
}

}  // namespace
}  // namespace vexil::testing
