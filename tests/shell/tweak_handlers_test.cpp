// The tweak messages over the fixture catalog (fixtures/tweak_catalog.json), on a machine
// root of their own with our stand-ins for PowerShell and bcdedit in the system folders.
#include "shell/tweak_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/analytics_service.h"
#include "common/bridge_harness.h"
#include "common/golden.h"
#include "common/stand_in_world.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "features/downloads/catalogs.h"
#include "json/vexil_json_context.h"
#include "platform/registry.h"
#include "shell/message_handlers.h"
#include "shell/system_feature_handlers.h"
#include "tweaks/power_plan_service.h"
#include "tweaks/tweak_actions_client.h"
#include "tweaks/tweak_model.h"

namespace vexil::shell {
namespace {

namespace reg = platform::registry;
namespace fs = std::filesystem;
using json::JsonValue;
using tweaks::TweakActionsClient;
using tweaks::TweakActionsRequest;

// SetLogin needs some account type. These tests look only at the order id given beside it, so an
// empty one will do.
struct TestAccount {};

// The catalog entries written as JSON below name this same key with doubled backslashes, so
// changing it here means changing them too.
constexpr const char* kFixtureKey = "Software\\VexilFixture";

// Binary mode keeps line ends as they are in the file. A file that cannot be opened yields an
// empty string, not a failure, so a missing log shows up in the comparison that follows.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the text as a complete JSON string, quotes included, so callers put it straight after
// the colon. For example a"b becomes "a\"b".
std::string Quote(const std::string& text) {
  json::JsonWriter w;
  w.String(text);
  return w.Text();
}

class TweakHandlersTest : public ::testing::Test {
protected:
  void SetUp() override {
    SessionState::Logout();
    // A set of actions fetched by an earlier test would otherwise serve a run here without any
    // request, and the request counts would be off.
    TweakActionsClient::DrainCache();
    // The poster captures this fixture, so it must be taken out again before the fixture is
    // destroyed; TearDown does that.
    TweakActionsClient::SetPosterForTests([this](const TweakActionsRequest& request) { return Serve(request); });
    backend::AnalyticsService::ResetForTests();
    world_.InstallSystemTools();
    // With MemoryCompression=False the memory tweak reads as on, which is the state the golden
    // lists expect.
    world_.Answer("mmagent", "MemoryCompression=False\nPageCombining=True\n");
    // The two ms_lldp lines stand for two bindings of one component. Both are False, so that tweak
    // reads as on, while ms_tcpip6=True leaves the IPv6 one off.
    world_.Answer("bindings", "ms_tcpip6=True\nms_lldp=False\nms_lldp=False\n");
    // With GameMode at 1 basic.on starts as on; disabling it writes 0 and enabling it writes 1
    // again.
    Put(reg::Hive::CurrentUser, kFixtureKey, "GameMode", reg::RegistryValue::DWord(1));
    Put(reg::Hive::CurrentUser, kFixtureKey, "GameBar", reg::RegistryValue::DWord(0));
    // The handlers look up the catalog on each request, so a test may call LoadCatalog again after
    // they have been registered and the next request sees the new one.
    LoadCatalog();
    RegisterTweakHandlers(harness_.bridge(), Forwarding());
    RegisterSystemFeatureHandlers(harness_.bridge());  // forwards the cleanup progress lines
  }
  void TearDown() override {
    // Comes first, because work still on the pool may call the poster or touch the fixture's
    // members.
    ThreadPool::Shared().WaitIdle();
    // An empty function drops the one that captured this fixture.
    TweakActionsClient::SetPosterForTests({});
    TweakActionsClient::DrainCache();
    backend::AnalyticsService::ResetForTests();
    SessionState::Logout();
  }

  // The handlers' services forward to services_, which a test may change: the program's
  // own unless it does.
  TweakFeatureServices Forwarding() {
    // Each lambda looks into services_ when it is called, not when it is made. A test can
    // therefore replace a member after SetUp and the registered handlers will use the replacement.
    TweakFeatureServices s;
    s.GetPreRenderedFrames = [this] { return services_.GetPreRenderedFrames(); };
    s.SetPreRenderedFrames = [this](const std::optional<std::string>& v) { services_.SetPreRenderedFrames(v); };
    s.EnsureCompanionFile = [this](const std::string& url, const std::string& name) {
      return services_.EnsureCompanionFile(url, name);
    };
    s.StartProgram = [this](const features::ProgramDefinition& p, const std::string& arguments) {
      services_.StartProgram(p, arguments);
    };
    // Engine is copied once, unlike the members above: assigning services_.Engine after SetUp does
    // not reach the handlers.
    s.Engine = services_.Engine;
    return s;
  }
  TweakFeatureServices services_ = ProgramTweakServices();

  // The fixture catalog, with `extra` definitions (JSON objects) after it.
  static void LoadCatalog(const std::vector<std::string>& extra = {}) {
    auto text = ReadFile(fs::path(VEXIL_TEST_DATA_DIR) / "shell" / "fixtures" / "tweak_catalog.json");
    // The file is parsed afresh each time, so a call replaces the earlier catalog and any extra
    // definitions it had.
    auto block = json::VexilJsonContext::Default().Deserialize<tweaks::TweaksResponse>(text);
    for (const auto& e : extra) {
      // Extras go behind the fixture's tweaks and are parsed one by one. Members they leave out
      // get the definition's defaults.
      block.Tweaks.push_back(json::VexilJsonContext::Default().Deserialize<tweaks::TweakDefinition>(e));
    }
    SessionState::SetTweaks(block);
  }
  static void SignIn(const std::string& orderId = "order-1") {
    SessionState::SetLogin<TestAccount>(orderId, std::make_shared<const TestAccount>());
    SessionState::SetSession("st-1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  }

  // ASSERT leaves only this helper and requires it to return void. After a failed write the test
  // is marked as failed, but the calling test goes on.
  static void Put(reg::Hive hive, const std::string& path, const std::string& name, const reg::RegistryValue& value) {
    auto key = reg::CreateKey(hive, path, reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue(name, value), reg::RegistryStatus::Ok);
  }
  // A key that cannot be opened and a value that is not there both give nullopt, so a check for
  // absence does not tell the two apart.
  static std::optional<reg::RegistryValue> Get(reg::Hive hive, const std::string& path, const std::string& name) {
    auto key = reg::OpenKey(hive, path, reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    return std::move(key.value().GetValue(name)).take();
  }

  // The record of an ordinary reply; fails the test for an error reply.
  JsonValue Record(const std::string& type, const std::optional<std::string>& payload) {
    auto reply = harness_.Call(type, payload);
    // EXPECT is used since a function that returns a value cannot hold ASSERT. After an error
    // reply the caller gets an empty value, and its own comparison fails as well.
    EXPECT_FALSE(reply.Error) << type << ": " << reply.Error.value_or("");
    return reply.Payload.value_or(JsonValue());
  }
  // The reply record's text as sent, byte for byte.
  std::string RecordText(const std::string& type, const std::optional<std::string>& payload) {
    auto reply = harness_.Call(type, payload);
    EXPECT_FALSE(reply.Error) << type << ": " << reply.Error.value_or("");
    // The goldens are compared with this text and not with parsed JSON, so member order and
    // escaping count too.
    return reply.RecordText;
  }
  void ExpectGoldenReply(const std::string& golden, const std::string& type, const std::optional<std::string>& payload) {
    testing::ExpectGolden("tweaks/" + golden + ".json", RecordText(type, payload));
  }
  JsonValue Execute(const std::string& id, const std::string& direction = "enable") {
    // A direction is always sent. To test the default direction, call Record with a payload that
    // lacks the member.
    return Record("executeTweak", R"({"id":)" + Quote(id) + R"(,"direction":)" + Quote(direction) + "}");
  }

  // The stand-in server: the sets it holds, and what it was asked.
  backend::ApiResponse Serve(const TweakActionsRequest& request) {
    // Requests may arrive on a pool thread while the test reads the list, hence the lock here and
    // in Requests.
    std::lock_guard lock(serverMutex_);
    // Recorded before the check for a server that is down, so attempts that fail are counted as
    // well.
    requests_.push_back(request);
    if (serverDown_) return {std::string("Unexpected failure"), std::nullopt};
    JsonValue actions = JsonValue::object();
    for (const auto& id : request.TweakIds) {
      // An id the server does not hold is left out of the answer, which still counts as a success.
      // Asked for two ids and holding one, it returns an actions object with that one member.
      if (auto it = serverSets_.find(id); it != serverSets_.end()) actions[id] = JsonValue::parse(it->second);
    }
    return {std::nullopt, JsonValue{{"actions", actions}}.dump()};
  }
  std::vector<TweakActionsRequest> Requests() {
    std::lock_guard lock(serverMutex_);
    // Hands out a copy made under the lock, so the test can go through it while more requests come
    // in.
    return requests_;
  }

  // Members are destroyed in reverse order: the world outlives the harness whose handlers work on
  // it.
  testing::StandInWorld world_;
  testing::BridgeHarness harness_;
  // These members go before harness_ does, which is one more reason for TearDown to wait until the
  // pool is idle.
  std::mutex serverMutex_;
  std::vector<TweakActionsRequest> requests_;
  std::map<std::string, std::string> serverSets_;
  bool serverDown_ = false;
};

// ---------------------------------------------------------------------------------------------
// Lists

TEST_F(TweakHandlersTest, CategoryListsAreTheGoldenReplies) {
  // The spellings are mixed on purpose: ADVANCED and Radeon must match their categories whatever
  // the letter case. Nothing is a category no tweak has.
  const std::pair<const char*, const char*> cases[] = {
      {"tweaks_basic", "basic"},           {"tweaks_advanced", "ADVANCED"}, {"tweaks_network", "Network"},
      {"tweaks_nvidia", "nvidia"},         {"tweaks_radeon", "Radeon"},     {"tweaks_cleanup", "cleanup"},
      {"tweaks_mitigations", "Mitigations"}, {"tweaks_hostile", "hostile"}, {"tweaks_empty", "Nothing"},
  };
  for (const auto& [golden, category] : cases) {
    ExpectGoldenReply(golden, "getTweaks", std::string(R"({"category":")") + category + "\"}");
  }
}

TEST_F(TweakHandlersTest, EveryToggleWithChecksIsListedOnceWithItsState) {
  // The snapshot draws on registry values, adapter bindings and the memory agent in one request,
  // and it needs no payload.
  ExpectGoldenReply("toggle_states", "getAllToggleStates", std::nullopt);
}

TEST_F(TweakHandlersTest, EachProbeRunsOncePerRequest) {
  // The count grows over the life of the world, so the steps below are measured from this starting
  // point.
  const auto before = world_.CallsOf("powershell");
  (void)Record("getTweaks", R"({"category":"network"})");  // two adapter-binding checks
  EXPECT_EQ(world_.CallsOf("powershell"), before + 1);
  (void)Record("getAllToggleStates", std::nullopt);  // bindings and the memory agent
  // One call was made before and two are added, for the bindings and for the memory agent. That
  // the bindings are asked again shows that a probe's answer is shared within a request but not
  // kept for the next.
  EXPECT_EQ(world_.CallsOf("powershell"), before + 3);
  (void)Record("getTweaks", R"({"category":"basic"})");  // registry checks only
  EXPECT_EQ(world_.CallsOf("powershell"), before + 3);
}

TEST_F(TweakHandlersTest, CategoryPayloadRules) {
  // Without a category only the tweaks whose category is empty are listed.
  LoadCatalog({R"({"id":"x.noCategory","name":"No category","category":"","isToggle":false})",
               R"({"id":"x.nullCategory","name":"Null category","isToggle":false})"});
  auto list = Record("getTweaks", "{}");
  // The tweak whose category is missing is not listed; only the one with an empty text is. ASSERT
  // keeps the next line from indexing an empty list.
  ASSERT_EQ(list["tweaks"].size(), 1u);
  EXPECT_EQ(list["tweaks"][0]["id"], "x.noCategory");
  EXPECT_EQ(Record("getTweaks", R"({"category":null})"), list);
  // A payload that is not an object, or a category that is not text, is an error reply.
  for (const char* payload : {R"({"category":5})", R"("basic")", "[]"}) {
    EXPECT_TRUE(harness_.Call("getTweaks", std::string(payload)).Error) << payload;
  }
  // No payload at all is an error, unlike an empty object, which counts as a request without a
  // category.
  EXPECT_TRUE(harness_.Call("getTweaks").Error);
  // A boot-configuration check without its field fails the whole request.
  LoadCatalog({R"({"id":"x.bcd","name":"Bcd","category":"Broken","isToggle":true,
                   "stateChecks":[{"type":"bcdValue","expectedValue":"Yes"}]})"});
  auto broken = harness_.Call("getTweaks", R"({"category":"Broken"})");
  EXPECT_TRUE(broken.Error);
  // The snapshot goes through the toggles of all categories, so the one broken definition fails it
  // too.
  EXPECT_TRUE(harness_.Call("getAllToggleStates").Error);
}

// ---------------------------------------------------------------------------------------------
// Choices

TEST_F(TweakHandlersTest, ChoiceValuesReadAsTheOptionsWriteThem) {
  // The value does not exist yet, so the first reply is the unset one. The second follows once 38
  // has been stored as a number.
  const std::string sched = R"({"id":"advanced.processScheduling"})";
  ExpectGoldenReply("choice_value_unset", "getChoiceTweakValue", sched);
  Put(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation",
      reg::RegistryValue::DWord(38));
  ExpectGoldenReply("choice_value_set", "getChoiceTweakValue", sched);

  // Both tweaks use the fixture key. The lower-case dword of the second does not matter for
  // reading: how a value is turned into text depends on the kind that is stored, as the cases
  // below show.
  LoadCatalog({R"({"id":"x.qword","name":"Q","category":"Extra","choices":{"hive":"HKCU","path":"Software\\VexilFixture",
                   "valueName":"Q","valueKind":"QWord","options":[{"value":"9223372036854775807","label":"max"}]}})",
               R"({"id":"x.text","name":"T","category":"Extra","choices":{"hive":"HKCU","path":"Software\\VexilFixture",
                   "valueName":"T","valueKind":"dword","options":[{"value":"1","label":"one"}]}})"});
  struct Case {
    const char* id;
    const char* name;
    reg::RegistryValue stored;
    std::optional<std::string> expected;
  };
  // A number is first matched with the options, and an option's own spelling wins. 0xFFFFFFFF
  // matches 4294967295 and is returned so. 0xFFFFFFFE matches none and is read as signed:
  // 4294967294 - 4294967296 = -2. In 64 bits the same rule gives -1 for all bits set, as the one
  // option there is the maximum. Lists are joined with a bar, bytes become upper-case hex and
  // environment variables are expanded.
  const Case cases[] = {
      {"basic.choice", "Quantum", reg::RegistryValue::DWord(0xFFFFFFFFu), "4294967295"},  // the option's own text
      {"basic.choice", "Quantum", reg::RegistryValue::DWord(1), "1"},
      {"basic.choice", "Quantum", reg::RegistryValue::DWord(0xFFFFFFFEu), "-2"},  // no option: signed decimal
      {"basic.choice", "Quantum", reg::RegistryValue::String("On"), "On"},
      {"x.qword", "Q", reg::RegistryValue::QWord(0xFFFFFFFFFFFFFFFFull), "-1"},
      {"x.qword", "Q", reg::RegistryValue::QWord(0x7FFFFFFFFFFFFFFFull), "9223372036854775807"},
      {"x.text", "T", reg::RegistryValue::ExpandString("%SystemRoot%\\x"),
       SystemDirectories::Windows().string() + "\\x"},
      {"x.text", "T", reg::RegistryValue::MultiString({"a", "b"}), "a|b"},
      {"x.text", "T", reg::RegistryValue::Binary({0x0a, 0xff}), "0AFF"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the value of the one before, kind and data alike.
    Put(reg::Hive::CurrentUser, kFixtureKey, c.name, c.stored);
    const auto reply = Record("getChoiceTweakValue", std::string(R"({"id":")") + c.id + "\"}");
    // A reply without the member becomes nullopt, so an unset value cannot pass for an empty text.
    EXPECT_EQ(reply.contains("value") ? std::optional<std::string>(reply["value"]) : std::nullopt, c.expected)
        << c.id << " " << c.stored.ToString();
  }
  // Unknown ids, tweaks that are no choice, and a missing payload member all read as unset.
  for (const char* payload : {R"({"id":"nope"})", R"({"id":"basic.on"})", "{}", R"({"id":"BASIC.CHOICE"})"}) {
    // BASIC.CHOICE is unset because ids are compared with their letter case, while categories and
    // directions are not.
    EXPECT_EQ(Record("getChoiceTweakValue", std::string(payload)), JsonValue::object()) << payload;
  }
}

TEST_F(TweakHandlersTest, ChoiceWritesOnlyTheCatalogsOptions) {
  LoadCatalog({R"({"id":"x.qword","name":"Q","category":"Extra","choices":{"hive":"HKCU","path":"Software\\VexilFixture",
                   "valueName":"Q","valueKind":"QWord","options":[{"value":"-9223372036854775808","label":"min"}]}})",
               R"({"id":"x.text","name":"T","category":"Extra","choices":{"hive":"HKCU","path":"Software\\VexilFixture",
                   "valueName":"T","valueKind":"dword","options":[{"value":" 7 ","label":"seven"}]}})",
               R"({"id":"x.bad","name":"B","category":"Extra","choices":{"hive":"HKCU","path":"Software\\VexilFixture",
                   "valueName":"B","valueKind":"DWord","options":[{"value":"4294967296","label":"too big"},
                   {"value":"seven","label":"not a number"}]}})"});
  const auto set = [&](const std::string& payload) { return Record("setChoiceTweak", payload); };
  EXPECT_EQ(set(R"({"id":"basic.choice","value":"4294967295"})"), JsonValue({{"success", true}}));
  // The unsigned text 4294967295 is stored as the 32-bit pattern with all bits set.
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "Quantum"), reg::RegistryValue::DWord(0xFFFFFFFFu));
  EXPECT_EQ(set(R"({"id":"x.qword","value":"-9223372036854775808"})"), JsonValue({{"success", true}}));
  // The smallest signed 64-bit number has just its top bit set, which is the pattern expected
  // here.
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "Q"), reg::RegistryValue::QWord(0x8000000000000000ull));
  // A kind that differs from "DWord" in letter case stores the text as it is.
  EXPECT_EQ(set(R"({"id":"x.text","value":" 7 "})"), JsonValue({{"success", true}}));
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "T"), reg::RegistryValue::String(" 7 "));

  // Values the catalog does not offer are refused and write nothing.
  ExpectGoldenReply("choice_not_an_option", "setChoiceTweak", R"({"id":"basic.choice","value":"7"})");
  // The trailing blank makes this a different text. Values are compared with the options as they
  // are spelled, not as numbers.
  EXPECT_EQ(set(R"({"id":"basic.choice","value":"4294967295 "})")["success"], false);
  // The number from the first write is still there, so neither refusal touched the registry.
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "Quantum"), reg::RegistryValue::DWord(0xFFFFFFFFu));
  // Catalog options that do not convert fail with the conversion's message.
  EXPECT_EQ(set(R"({"id":"x.bad","value":"4294967296"})"),
            JsonValue({{"success", false},
                       {"message", "The value \"4294967296\" is not a DWord number (a whole number from -2147483648 to "
                                   "4294967295)."}}));
  // seven is one of the tweak's options, so it passes that check and fails at the conversion, just
  // as 4294967296 does for being one above the 32-bit maximum.
  EXPECT_EQ(set(R"({"id":"x.bad","value":"seven"})")["success"], false);
  EXPECT_FALSE(Get(reg::Hive::CurrentUser, kFixtureKey, "B"));
  // Unknown ids and tweaks without choices.
  ExpectGoldenReply("choice_not_a_choice", "setChoiceTweak", R"({"id":"basic.on","value":"1"})");
  // No value is sent here, which would mean a deletion. The unknown id is refused before that
  // matters.
  EXPECT_EQ(set(R"({"id":"nope"})"), JsonValue({{"success", false}, {"message", "Not a choice tweak."}}));
  // A number where text is expected makes the payload malformed, so it is an error reply and not a
  // refusal with a message.
  EXPECT_TRUE(harness_.Call("setChoiceTweak", R"({"id":"basic.choice","value":1})").Error);

  // No value deletes it; a key that does not exist is already in that state.
  EXPECT_EQ(set(R"({"id":"basic.choice"})"), JsonValue({{"success", true}}));
  EXPECT_FALSE(Get(reg::Hive::CurrentUser, kFixtureKey, "Quantum"));
  // The value was deleted a moment ago, and null counts the same as a missing member: deleting
  // again succeeds. The line after does it for a key that was never created.
  EXPECT_EQ(set(R"({"id":"basic.choice","value":null})"), JsonValue({{"success", true}}));
  EXPECT_EQ(set(R"({"id":"advanced.processScheduling"})"), JsonValue({{"success", true}}));
}

TEST_F(TweakHandlersTest, ChoiceOnAKeyThatCannotBeOpenedFails) {
  LoadCatalog({R"({"id":"x.locked","name":"L","category":"Extra","choices":{"hive":"HKLM","path":"SOFTWARE\\VexilLocked",
                   "valueName":"V","valueKind":"DWord","options":[{"value":"1","label":"one"}]}})"});
  // The value has to be written before the access list is set, since the key cannot be opened for
  // writing afterwards.
  Put(reg::Hive::LocalMachine, "SOFTWARE\\VexilLocked", "V", reg::RegistryValue::DWord(7));
  ASSERT_EQ(reg::SetAccessList(reg::Hive::LocalMachine, "SOFTWARE\\VexilLocked", {false, true, true, true}),
            reg::RegistryStatus::Ok);
  // On Windows a process with the restore privilege can open a key for writing in spite of its
  // access list. Withholding it makes the refusal hold for the handler too.
  std::ofstream(world_.root() / "registry" / "withheld-privileges") << "SeRestorePrivilege\n";

  ExpectGoldenReply("choice_key_inaccessible", "setChoiceTweak", R"({"id":"x.locked","value":"1"})");
  // Without a value this is a deletion, and it is refused in the same way as the write.
  ExpectGoldenReply("choice_key_inaccessible", "setChoiceTweak", R"({"id":"x.locked"})");
  EXPECT_EQ(Get(reg::Hive::LocalMachine, "SOFTWARE\\VexilLocked", "V"), reg::RegistryValue::DWord(7));
  // Reading is still possible. 7 is none of the options, so it comes back as a plain decimal
  // number.
  EXPECT_EQ(Record("getChoiceTweakValue", R"({"id":"x.locked"})"), JsonValue({{"value", "7"}}));
}

TEST_F(TweakHandlersTest, RadeonFramesGoThroughTheRadeonService) {
  // A bare member without braces, so the payloads below can add a value behind it.
  const std::string id = R"("id":"radeon.prerenderedFrames")";
  std::vector<std::optional<std::string>> written;
  auto& services = services_;
  // Takes effect although the handlers are already registered, because the forwarding lambdas look
  // into services_ on each call.
  services.GetPreRenderedFrames = [] { return std::optional<std::string>("3"); };
  services.SetPreRenderedFrames = [&](const std::optional<std::string>& v) {
    // Stands for a service that refuses a value. The handler has to turn the exception into a
    // failure reply carrying its text.
    if (v == "3") throw ArgumentError("refused");
    written.push_back(v);
  };
  EXPECT_EQ(Record("getChoiceTweakValue", "{" + id + "}"), JsonValue({{"value", "3"}}));
  EXPECT_EQ(Record("setChoiceTweak", "{" + id + R"(,"value":"2"})"), JsonValue({{"success", true}}));
  EXPECT_EQ(Record("setChoiceTweak", "{" + id + "}"), JsonValue({{"success", true}}));
  EXPECT_EQ(Record("setChoiceTweak", "{" + id + R"(,"value":"3"})"),
            JsonValue({{"success", false}, {"message", "refused"}}));
  EXPECT_EQ(Record("setChoiceTweak", "{" + id + R"(,"value":"9"})")["success"], false) << "not an option";
  // Two calls got through: 2, and nullopt for the reset. 3 threw before it was recorded, and 9 was
  // refused before the service was asked.
  EXPECT_EQ(written, (std::vector<std::optional<std::string>>{"2", std::nullopt}));
  EXPECT_FALSE(Get(reg::Hive::LocalMachine, "SOFTWARE\\VexilFixture\\Radeon", "FlipQueueSize"))
      << "the catalog's own registry fields are not used";
}

TEST_F(TweakHandlersTest, GpuVendorsFromTheDisplayAdapters) {
  // The registry class under which Windows lists display adapters, each in a numbered subkey. It
  // does not exist at first, which gives the reply with no vendor.
  const std::string classKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
  ExpectGoldenReply("gpu_none", "gpuVendors", std::nullopt);
  Put(reg::Hive::LocalMachine, classKey + "\\0000", "DriverDesc", reg::RegistryValue::String("Intel(R) UHD Graphics"));
  // Written in lower case, so the vendor must be recognised whatever the letter case. The first
  // adapter belongs to neither vendor that the reply reports.
  Put(reg::Hive::LocalMachine, classKey + "\\0001", "DriverDesc", reg::RegistryValue::String("nvidia GeForce RTX 4070"));
  // A subkey that is not a numbered adapter, with a description that is not text. It must neither
  // count as an adapter nor make the request fail.
  Put(reg::Hive::LocalMachine, classKey + "\\Properties", "DriverDesc", reg::RegistryValue::DWord(1));
  ExpectGoldenReply("gpu_nvidia", "gpuVendors", std::nullopt);
  Put(reg::Hive::LocalMachine, classKey + "\\0002", "DriverDesc", reg::RegistryValue::String("AMD Radeon RX 7800 XT"));
  // The payload plays no part here, so one with an unknown member gives the same reply as none.
  ExpectGoldenReply("gpu_both", "gpuVendors", R"({"ignored":true})");
}

// ---------------------------------------------------------------------------------------------
// Switching tweaks

TEST_F(TweakHandlersTest, SwitchingRunsTheDirectionsListAndReportsIt) {
  ExpectGoldenReply("success", "executeTweak", R"({"id":"basic.off","direction":"enable"})");
  // The tweak is named for uploads being off, so enabling it writes 0.
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "Telemetry"), reg::RegistryValue::DWord(0));
  EXPECT_EQ(Execute("basic.on", "DISABLE"), JsonValue({{"success", true}}));  // direction in any case
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "GameMode"), reg::RegistryValue::DWord(0));
  EXPECT_EQ(Record("executeTweak", R"({"id":"basic.on"})"), JsonValue({{"success", true}}));  // enable by default
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "GameMode"), reg::RegistryValue::DWord(1));

  const auto events = backend::AnalyticsService::QueuedForTests();
  // One event for each of the three runs above. ASSERT keeps the lines below from reading past the
  // end of the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Name, "tweak_applied");
  EXPECT_EQ(events[0].Properties,
            (backend::AnalyticsProperties{{"id", "basic.off"}, {"name", "Telemetry uploads"}, {"category", "Basic"},
                                          {"direction", "enable"}}));
  // The run was asked for as DISABLE. The event carries the lower-case spelling, so one direction
  // is not counted under two names.
  EXPECT_EQ(events[1].Properties->at("direction"), "disable");

  // The states follow.
  auto list = Record("getTweaks", R"({"category":"Basic"})");
  // Rows come in the golden order: 0 is basic.on, switched off and on again, and 2 is basic.off,
  // now enabled.
  EXPECT_EQ(list["tweaks"][0]["state"], true);
  EXPECT_EQ(list["tweaks"][2]["state"], true);
}

TEST_F(TweakHandlersTest, FailuresOfARunAndTheirTexts) {
  // The first tweak has a command that cannot start between two writes. In the second each
  // direction writes one value: enabling sets HalfA to 1, which meets the first check but not the
  // second. Disabling then sets HalfB to 1 and leaves HalfA, so again one of the two checks holds
  // and the toggle is partial both times.
  LoadCatalog({R"({"id":"x.cannotStart","name":"C","category":"Extra","isToggle":true,
                   "enableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"First","value":"1","valueKind":"DWord"},
                                    {"type":"command","fileName":"<img>.exe"},
                                    {"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"Third","value":"1","valueKind":"DWord"}],
                   "stateChecks":[{"type":"registryValue","hive":"HKCU","path":"Software\\VexilFixture","name":"Third","expectedValue":"1","valueKind":"DWord"}]})",
               R"({"id":"x.half","name":"H","category":"Extra","isToggle":true,
                   "enableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"HalfA","value":"1","valueKind":"DWord"}],
                   "disableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"HalfB","value":"1","valueKind":"DWord"}],
                   "stateChecks":[{"type":"registryValue","hive":"HKCU","path":"Software\\VexilFixture","name":"HalfA","expectedValue":"1","valueKind":"DWord"},
                                  {"type":"registryValue","hive":"HKCU","path":"Software\\VexilFixture","name":"HalfB","expectedValue":"0","valueKind":"DWord"}]})"});
  struct Case {
    const char* golden;
    const char* payload;
  };
  // The order matters for x.half, whose disabling run relies on the HalfA value that the enabling
  // run before it has written.
  const Case cases[] = {
      {"execute_not_found", R"({"id":"basic.On"})"},
      {"execute_no_actions", R"({"id":"basic.run","direction":"disable"})"},
      {"execute_no_actions", R"({"id":"cleanup.clearLogFiles","direction":"disable"})"},  // not special then
      {"execute_mismatch", R"({"id":"basic.noState"})"},  // nothing applies afterwards
      {"execute_action_failed", R"({"id":"x.cannotStart"})"},
      {"success", R"({"id":"x.half"})"},                        // partial passes when enabling
      {"success", R"({"id":"x.half","direction":"disable"})"},  // and when disabling
  };
  for (const auto& c : cases) ExpectGoldenReply(c.golden, "executeTweak", std::string(c.payload));
  // What ran before the failing action stays in place; a failed run is not rolled back.
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "First"), reg::RegistryValue::DWord(1));
  EXPECT_FALSE(Get(reg::Hive::CurrentUser, kFixtureKey, "Third")) << "the list stops at the failing action";

  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& e : backend::AnalyticsService::QueuedForTests()) {
    // Collects the short error code, which is not the text shown to the user. Unknown ids and
    // missing action lists leave no failure event, so just two are expected.
    if (e.Name == "tweak_failed") failures.emplace_back(e.Properties->at("id"), e.Properties->at("error"));
  }
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{{"basic.noState", "state_check_mismatch"},
                                                                        {"x.cannotStart", "ProcessStartError"}}));

  // A direction other than the two runs nothing.
  EXPECT_EQ(Execute("basic.off", "sideways"), JsonValue({{"success", false}, {"message", "Unknown direction: sideways"}}));
  // Nothing else in this test writes this value, so its absence shows that no action ran.
  EXPECT_FALSE(Get(reg::Hive::CurrentUser, kFixtureKey, "Telemetry"));
  // A missing or malformed payload is the dispatcher's error reply.
  auto noPayload = harness_.Call("executeTweak");
  ASSERT_TRUE(noPayload.Error);
  // The error reply names the message type it answers, which the page can use to find the request
  // that failed.
  EXPECT_EQ(JsonValue::parse(noPayload.Text)["payload"]["type"], "executeTweak");
  EXPECT_TRUE(harness_.Call("executeTweak", R"({"id":7})").Error);
}

TEST_F(TweakHandlersTest, AToggleWithoutChecksIsTheDirectionLastApplied) {
  // Three toggles: one without checks whose two lists work, one whose value kind is misspelled so
  // that its run fails, and one that has both services and a check.
  LoadCatalog({R"({"id":"x.noChecks","name":"N","category":"Extra","isToggle":true,"stateChecks":[],
                   "enableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"Svc","value":"4","valueKind":"DWord"}],
                   "disableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"Svc","value":"2","valueKind":"DWord"}]})",
               R"({"id":"x.broken","name":"B","category":"Extra","isToggle":true,"displayOrder":1,
                   "enableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"B","value":"1","valueKind":"Dword"}]})",
               R"({"id":"x.checkedServices","name":"S","category":"Extra","isToggle":true,"displayOrder":2,
                   "services":[{"name":"XblGameSave","description":"d","originalStartupType":3}],
                   "stateChecks":[{"type":"registryValue","hive":"HKCU","path":"Software\\VexilFixture","name":"GameMode","expectedValue":"1","valueKind":"DWord"}]})"});
  auto states = [&] {
    std::map<std::string, JsonValue> byId;
    const auto reply = Record("getTweaks", R"({"category":"Extra"})");
    // A row leaves out the state when there is none. That is stored as a null value, so a test can
    // tell it from false.
    for (const auto& t : reply["tweaks"]) byId[t["id"].get<std::string>()] = t.value("state", JsonValue());
    return byId;
  };
  auto snapshot = [&] {
    std::map<std::string, JsonValue> byId;
    const auto reply = Record("getAllToggleStates", std::nullopt);
    // Rows without a state are not in the snapshot at all, so the member is read directly here and
    // the tests ask whether the id is present.
    for (const auto& t : reply["tweaks"]) byId[t["id"].get<std::string>()] = t["state"];
    return byId;
  };
  // Never switched here: nothing to report, and nothing for a profile to snapshot.
  EXPECT_EQ(states()["x.noChecks"], JsonValue());
  EXPECT_FALSE(snapshot().contains("x.noChecks"));
  // A toggle's checks give its state whatever else its row shows.
  EXPECT_EQ(states()["x.checkedServices"], true);
  EXPECT_EQ(snapshot()["x.checkedServices"], true);

  EXPECT_EQ(Execute("x.noChecks", "enable"), JsonValue({{"success", true}}));
  EXPECT_EQ(states()["x.noChecks"], true);
  EXPECT_EQ(snapshot()["x.noChecks"], true);
  // A later start reads the record from the registry, so switching off runs the revert list.
  EXPECT_EQ(Get(reg::Hive::CurrentUser, "Software\\Tarvo\\Vexil\\ToggleDirection", "x.noChecks"),
            reg::RegistryValue::DWord(1));
  EXPECT_EQ(Execute("x.noChecks", "disable"), JsonValue({{"success", true}}));
  // The revert list writes 2 over the 4 of the enabling run.
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "Svc"), reg::RegistryValue::DWord(2));
  EXPECT_EQ(states()["x.noChecks"], false);

  // A failed run is a failure reply, and records nothing.
  EXPECT_EQ(Execute("x.broken", "enable"),
            JsonValue({{"success", false},
                       {"message", "registryWrite HKCU\\Software\\VexilFixture\\B: Unknown registry value kind: Dword"}}));
  // Still no state after the failure: nothing was changed, so there is no direction to remember.
  EXPECT_EQ(states()["x.broken"], JsonValue());
  std::vector<std::string> applied;
  for (const auto& e : backend::AnalyticsService::QueuedForTests()) {
    if (e.Name == "tweak_applied") applied.push_back(e.Properties->at("id"));
  }
  // Once for enabling and once for disabling x.noChecks. The failed run of x.broken is not
  // reported as applied.
  EXPECT_EQ(applied, (std::vector<std::string>{"x.noChecks", "x.noChecks"}));
}

// A toggle the system cannot read back that failed after some of its actions ran reads as
// partly on, so that the next click runs its revert list.
TEST_F(TweakHandlersTest, AToggleWithoutChecksThatFailedHalfWayIsPartlyOn) {
  // Ends in a backslash so that a service's name can be put right behind it.
  const std::string services = "SYSTEM\\CurrentControlSet\\Services\\";
  // Writes one service action as JSON. The type is the number Windows keeps in the service's Start
  // value: 2 is automatic, 3 on demand and 4 disabled.
  const auto set = [](const char* name, int type) {
    return std::string(R"({"type":"serviceSet","serviceName":")") + name + R"(","startupType":)" + std::to_string(type) + "}";
  };
  // Starts with a blank because it is put behind the failing action's own message.
  const std::string partly = " Some changes were made; switch it off to revert them.";
  // A program the system does not have fails its list; once it is there the list runs.
  const std::string gone = R"({"type":"command","fileName":"gone-tool.exe"})";
  const std::string goneText = "Cannot start \"gone-tool.exe\": the program is not in the system folders.";
  // enable and disable hold action objects joined by commas, without the brackets, which are added
  // when the catalog is loaded. golden comes last and has a default, so the cases without a golden
  // file leave it out.
  const struct {
    const char* label;
    std::string enable, disable;
    const char* direction;
    JsonValue reply;
    JsonValue state, partial;  // as the list reads it afterwards
    const char* golden = nullptr;
  } cases[] = {
      {"an enable that failed after two services changed",
       set("AlphaSvc", 4) + "," + set("BetaSvc", 4) + "," + gone, set("AlphaSvc", 2) + "," + set("BetaSvc", 2),
       "enable",
       {{"success", false}, {"message", goneText + partly}, {"partial", true}},
       true, true, "execute_partly_on"},
      {"an enable that failed at its first action changed nothing", gone + "," + set("AlphaSvc", 4),
       set("AlphaSvc", 2), "enable",
       {{"success", false}, {"message", goneText}}, JsonValue(),
       false},
      {"a disable that failed half-way", set("AlphaSvc", 4), set("AlphaSvc", 2) + "," + gone, "disable",
       {{"success", false}, {"message", goneText + partly}, {"partial", true}},
       true, true},
      // A service this PC does not have has nothing to change: the others are, and it says so.
      {"a list naming a service the PC does not have",
       set("AlphaSvc", 4) + "," + set("GoneSvc", 4) + "," + set("BetaSvc", 4),
       set("AlphaSvc", 2) + "," + set("GoneSvc", 2) + "," + set("BetaSvc", 2), "enable", {{"success", true}}, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    (void)reg::RootKey(reg::Hive::CurrentUser).DeleteTree("Software\\Tarvo\\Vexil");
    // Both start values are set again for each case, and the directions recorded by the case
    // before are deleted above. BetaSvc begins at 3, a number that neither list writes.
    Put(reg::Hive::LocalMachine, services + "AlphaSvc", "Start", reg::RegistryValue::DWord(2));
    Put(reg::Hive::LocalMachine, services + "BetaSvc", "Start", reg::RegistryValue::DWord(3));
    LoadCatalog({R"({"id":"x.services","name":"S","category":"Extra","isToggle":true,"enableActions":[)" + c.enable +
                 R"(],"disableActions":[)" + c.disable + "]}"});
    // The run changes the machine, so its reply is taken once and then used for both comparisons.
    const auto text = RecordText("executeTweak", R"({"id":"x.services","direction":)" + Quote(c.direction) + "}");
    EXPECT_EQ(JsonValue::parse(text), c.reply);
    if (c.golden) testing::ExpectGolden(std::string("tweaks/") + c.golden + ".json", text);
    // Asks for the list anew on each call, so the row shows the state after the latest run. It
    // returns null when the tweak is not listed.
    const auto listed = [&] {
      const auto reply = Record("getTweaks", R"({"category":"Extra"})");
      for (const auto& t : reply["tweaks"])
        if (t["id"] == "x.services") return t;
      return JsonValue();
    };
    auto row = listed();
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row.value("state", JsonValue()), c.state) << row.dump();
    EXPECT_EQ(row.value("partial", false), c.partial) << row.dump();
    // The enable that failed at its first action changed nothing and has no state, so there is
    // nothing to switch off.
    if (c.state != true) continue;
    // Switching it off puts back what the failed run changed, and the toggle reads off.
    if (std::string(c.direction) == "disable") world_.Install("tool.exe", world_.System32(), "gone-tool.exe");
    // In the failed-disable case the missing program has just been installed, so the same list now
    // runs to its end.
    EXPECT_EQ(Execute("x.services", "disable"), JsonValue({{"success", true}}));
    EXPECT_EQ(Get(reg::Hive::LocalMachine, services + "AlphaSvc", "Start"), reg::RegistryValue::DWord(2));
    if (std::string(c.direction) == "enable") {
      // The disable list asks for 2, yet 3 comes back: the start type found before the enabling
      // run wins over the list's number. Had the list been applied as written, this would read 2.
      EXPECT_EQ(Get(reg::Hive::LocalMachine, services + "BetaSvc", "Start"), reg::RegistryValue::DWord(3)) << "its capture";
    }
    row = listed();
    // False and not absent, since the completed run has recorded its direction.
    EXPECT_EQ(row.value("state", JsonValue()), false);
    EXPECT_EQ(row.value("partial", false), false);
    // The next case needs the program to be missing again. Removing a file that is not there is no
    // error, so this also holds for cases that did not install it.
    fs::remove(world_.System32() / "gone-tool.exe");
  }
}

TEST_F(TweakHandlersTest, ServerHeldSetsAreFetchedOnlyWhenTheCatalogHasNone) {
  // The server knows an enable list alone, so a disable is answered without the list it would
  // need.
  serverSets_["basic.noChecks"] =
      R"({"enableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"Background","value":"0","valueKind":"DWord"}]})";
  // Anonymous: no request at all, and the reply says what is missing (not the connection).
  ExpectGoldenReply("execute_needs_account", "executeTweak", R"({"id":"basic.noChecks"})");
  // Without a login the run ends before the server is asked, which is why its message speaks of an
  // account.
  EXPECT_TRUE(Requests().empty());

  SignIn();
  EXPECT_EQ(Execute("basic.noChecks"), JsonValue({{"success", true}}));
  EXPECT_EQ(Get(reg::Hive::CurrentUser, kFixtureKey, "Background"), reg::RegistryValue::DWord(0));
  ASSERT_EQ(Requests().size(), 1u);
  // One request with the order id from SignIn and just the id that is being run.
  EXPECT_EQ(Requests()[0], (TweakActionsRequest{"order-1", {"basic.noChecks"}}));
  // The server holds no disable list for it, or cannot be reached.
  ExpectGoldenReply("execute_unreachable", "executeTweak", R"({"id":"basic.noChecks","direction":"disable"})");
  // From here the request itself fails. The set fetched for the first run is not kept, so enabling
  // again needs the server and gets the same reply as a missing list.
  serverDown_ = true;
  ExpectGoldenReply("execute_unreachable", "executeTweak", R"({"id":"basic.noChecks"})");
  // Inline lists never ask the server, whatever the flags say.
  LoadCatalog({R"({"id":"x.inline","name":"I","category":"Extra","isToggle":false,"hasEnable":true,
                   "enableActions":[{"type":"registryWrite","hive":"HKCU","path":"Software\\VexilFixture","name":"Inline","value":"1","valueKind":"DWord"}]})"});
  // Counted before the run, because the failed attempts above are in the list too.
  const auto asked = Requests().size();
  EXPECT_EQ(Execute("x.inline"), JsonValue({{"success", true}}));
  EXPECT_EQ(Requests().size(), asked);
}

TEST_F(TweakHandlersTest, PrefetchedSetsServeTheNextRuns) {
  serverSets_["network.disableIpv6"] = R"({"enableActions":[{"type":"powerShell","script":"Disable-NetAdapterBinding"}],
                                          "disableActions":[{"type":"powerShell","script":"Enable-NetAdapterBinding"}]})";
  serverSets_["network.disableLldp"] = R"({"enableActions":[{"type":"powerShell","script":"Disable-Lldp"}]})";
  // Nothing to ask: success without a request, also anonymously.
  for (const char* payload : {R"({"ids":["network.disableIpv6"]})", R"({"ids":[]})", R"({"ids":"x"})", "{}",
                              R"({"ids":[null,""]})"}) {
    ExpectGoldenReply("success", "prefetchTweakActions", std::string(payload));
  }
  // Not even the real id led to a request, as nobody is signed in.
  EXPECT_TRUE(Requests().empty());
  // Nulls and empty texts among the ids are skipped, and ids that are not a list count as none. A
  // number in the list is an error.
  EXPECT_TRUE(harness_.Call("prefetchTweakActions", R"({"ids":["a",1]})").Error);

  SignIn();
  // Each run is followed by a check of the tweak's state. Both bindings must read False by then,
  // or the enabling runs would be reported as having had no effect.
  world_.Answer("bindings", "ms_tcpip6=False\nms_lldp=False\n");
  ExpectGoldenReply("success", "prefetchTweakActions", R"({"ids":["network.disableIpv6","network.disableLldp"]})");
  // Two ids go out in a single request.
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(TweakActionsClient::CachedCountForTests(), 2u);
  EXPECT_EQ(Execute("network.disableIpv6"), JsonValue({{"success", true}}));
  EXPECT_EQ(Execute("network.disableLldp"), JsonValue({{"success", true}}));
  EXPECT_EQ(Requests().size(), 1u) << "both runs took their sets from the cache";
  // A run takes its set out of the cache, so each prefetched set serves one run.
  EXPECT_EQ(TweakActionsClient::CachedCountForTests(), 0u);

  serverDown_ = true;
  // The set for this id has been used up, so the prefetch has to ask the server and fails.
  ExpectGoldenReply("prefetch_failed", "prefetchTweakActions", R"({"ids":["network.disableIpv6"]})");
}

TEST_F(TweakHandlersTest, SpecialTweaksRunTheirOwnWork) {
  // The fixture catalog is loaded again with this tweak added. The handler knows it by its id, so
  // it needs no action lists.
  LoadCatalog({R"({"id":"power.importPowerPlan","name":"Import the power plan","category":"Power","isToggle":false})"});
  // Cleanup tweaks announce themselves on the progress channel in every direction.
  EXPECT_EQ(Execute("cleanup.clearLogFiles"), JsonValue({{"success", true}}));
  (void)Execute("cleanup.emptyRecycleBin", "disable");
  const auto lines = harness_.Events("cleanupProgress");
  // At least two, since the cleanup work may report lines of its own between the two headings.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["line"], "\u25B6 Clear log files");
  // Searched for and not indexed, because the number of lines before it depends on what the first
  // cleanup reported.
  EXPECT_NE(std::find(lines.begin(), lines.end(), JsonValue({{"line", "\u25B6 Empty the Recycle Bin"}})), lines.end());

  EXPECT_EQ(Execute("power.importPowerPlan"),
            JsonValue({{"success", false}, {"message", std::string(tweaks::PowerPlanService::kNotDelivered)}}));

  const std::string nvpi = "nvidia.nvpiSettings";
  // The session has no program list yet, so the run fails before it would fetch the profile.
  EXPECT_EQ(Execute(nvpi), JsonValue({{"success", false}, {"message", "NVIDIA Profile Inspector isn't in the catalog."}}));
  features::ProgramDefinition inspector;
  inspector.Id = "nvidiaProfileInspector";
  inspector.FileName = "nvidiaProfileInspector.exe";
  // The handler finds the program by the id set above, and the same tweak now gets as far as the
  // two services below.
  SessionState::SetPrograms(std::optional<features::ProgramsResponse>(features::ProgramsResponse{{inspector}}));

  // Both services write into one list, so their order is checked as well: the profile must be
  // there before the program that loads it starts.
  std::vector<std::string> calls;
  auto& services = services_;
  services.EnsureCompanionFile = [&](const std::string& url, const std::string& name) {
    calls.push_back(url + " -> " + name);
    return fs::path("/data/profiles/Base_Profile.nip");
  };
  services.StartProgram = [&](const features::ProgramDefinition& p, const std::string& arguments) {
    calls.push_back(p.Id + " " + arguments);
  };
  EXPECT_EQ(Execute(nvpi), JsonValue({{"success", true}}));
  ASSERT_EQ(calls.size(), 2u);
  // Just the end of the address is compared, so the test does not depend on where the profile is
  // served from.
  EXPECT_TRUE(calls[0].ends_with("/Base_Profile.nip -> Base_Profile.nip")) << calls[0];
  // The path returned by the first service becomes the argument of the second, in quotes so that
  // blanks in it would not split it.
  EXPECT_EQ(calls[1], "nvidiaProfileInspector \"/data/profiles/Base_Profile.nip\"");
  EXPECT_TRUE(backend::AnalyticsService::QueuedForTests().empty()) << "special tweaks report nothing";
}

TEST_F(TweakHandlersTest, RunsOfOneTweakNeverOverlap) {
  // The folder has to be there before a file can be copied into it. If it exists already, this
  // does nothing.
  fs::create_directories(world_.System32());
  fs::copy_file(fs::path(VEXIL_TEST_DATA_DIR) / "shell" / "stand-ins" / "exclusive.exe",
                world_.System32() / "exclusive.exe");
  LoadCatalog({R"({"id":"x.exclusive","name":"E","category":"Extra","isToggle":false,
                   "enableActions":[{"type":"command","fileName":"exclusive.exe"}]})"});
  constexpr int kRuns = 4;
  for (int i = 0; i < kRuns; ++i) {
    // The messages go to the bridge directly, because harness_.Call waits for the reply and the
    // runs would simply follow one another. Each has its own request id.
    harness_.bridge().OnWebMessageReceived(R"({"type":"executeTweak","requestId":"x)" + std::to_string(i) +
                                           R"(","payload":{"id":"x.exclusive"}})");
  }
  // The log is complete only when the runs have ended, so it must not be read earlier.
  ThreadPool::Shared().WaitIdle();
  std::string log = ReadFile(world_.RecordDir() / "exclusive.log");
  // One line for each of the four runs, and nothing else in the log.
  EXPECT_EQ(log, "run\nrun\nrun\nrun\n");
}

}  // namespace
}  // namespace vexil::shell
