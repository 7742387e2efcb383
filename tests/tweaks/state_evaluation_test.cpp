#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/registry.h"
#include "common/stand_in_world.h"
#include "tweaks/tweak_executor.h"
#include "util/error.h"

namespace vexil::tweaks {
namespace {

namespace reg = platform::registry;
using reg::RegistryValue;
using State = TweakExecutor::TweakState;
using Cache = TweakExecutor::StateProbeCache;
using std::nullopt;

// Hive and kind are plain text, so a test can pass spellings that must not match, such as "hklm"
// or "Dword".
std::shared_ptr<RegistryValueCheck> ValueCheck(std::string path, std::string name, std::string expected,
                                               std::string kind, std::string hive = "HKLM") {
  auto c = std::make_shared<RegistryValueCheck>();
  c->Hive = hive;
  c->Path = path;
  c->Name = name;
  c->ExpectedValue = expected;
  c->ValueKind = kind;
  return c;
}
std::shared_ptr<RegistryKeyExistsCheck> KeyCheck(std::string path, bool shouldExist, std::string hive = "HKLM") {
  auto c = std::make_shared<RegistryKeyExistsCheck>();
  c->Hive = hive;
  c->Path = path;
  c->ShouldExist = shouldExist;
  return c;
}
// The field is optional so that a test can leave the name out, which makes Combine throw
// ArgumentError instead of giving a state.
std::shared_ptr<BcdValueCheck> BcdCheck(std::optional<std::string> field, std::string expected) {
  auto c = std::make_shared<BcdValueCheck>();
  c->Field = field;
  c->ExpectedValue = expected;
  return c;
}
std::shared_ptr<MMAgentCheck> AgentCheck(std::optional<std::string> feature, bool expected) {
  auto c = std::make_shared<MMAgentCheck>();
  c->Feature = feature;
  c->ExpectedEnabled = expected;
  return c;
}
std::shared_ptr<NetAdapterBindingCheck> BindingCheck(std::string component, bool expected) {
  auto c = std::make_shared<NetAdapterBindingCheck>();
  c->ComponentId = component;
  c->ExpectedEnabled = expected;
  return c;
}

// A kind of check that TweakExecutor does not know. Next to a check that is On it makes the
// combination Partial, so it counts as Off and is not skipped.
struct OtherCheck final : StateCheckKind<OtherCheck> {
  bool operator==(const OtherCheck&) const = default;
  std::string ToString() const override { return "other"; }
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty cache_ and a
// StandInWorld of its own.
class StateEvaluationTest : public ::testing::Test {
protected:
  void SetUp() override {
    world_.InstallSystemTools();
  }

  // A second call on the same path adds to the key, which is how one key comes to hold many
  // values. A failed ASSERT leaves only this helper: the test is marked failed but runs on.
  static void Put(const std::string& path, const std::string& name, const RegistryValue& value,
                  reg::Hive hive = reg::Hive::LocalMachine) {
    auto key = reg::CreateKey(hive, path, reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue(name, value), reg::RegistryStatus::Ok);
  }
  static void MakeKey(const std::string& path) {
    ASSERT_TRUE(reg::CreateKey(reg::Hive::LocalMachine, path, reg::KeyAccess::ReadWrite).ok());
  }
  std::optional<State> Combine(const StateCheckList& checks) { return TweakExecutor::CombineChecks(checks, cache_); }

  testing::StandInWorld world_;
  // The duration is how long a probe may run. It is generous here so that a slow start does not
  // read as a time-out; the test of a hanging probe uses a short one.
  Cache cache_{std::chrono::milliseconds(5000)};
};

TEST_F(StateEvaluationTest, RegistryValueChecksCompareByKind) {
  // A DWORD is compared as a signed 32-bit number: 0xFFFFFFFF reads as -1, so "-1" matches it and
  // "4294967295" does not. The QWORD of all ones is -1 in the same way, in 64 bits.
  Put("SOFTWARE\\T", "dw", RegistryValue::DWord(0xFFFFFFFFu));
  Put("SOFTWARE\\T", "five", RegistryValue::DWord(5));
  // The values "one" and "sz1" show that conversion goes one way: the number 1 satisfies a String
  // check for "1", but the string "1" does not satisfy a DWord check.
  Put("SOFTWARE\\T", "one", RegistryValue::DWord(1));
  Put("SOFTWARE\\T", "sz1", RegistryValue::String("1"));
  Put("SOFTWARE\\T", "qw", RegistryValue::QWord(0xFFFFFFFFFFFFFFFFull));
  Put("SOFTWARE\\T", "qmax", RegistryValue::QWord(0x7FFFFFFFFFFFFFFFull));
  Put("SOFTWARE\\T", "bin", RegistryValue::Binary({0xAB, 0x01}));
  Put("SOFTWARE\\T", "multi", RegistryValue::MultiString({"a"}));
  Put("SOFTWARE\\T", "exp", RegistryValue::ExpandString("%TEMP%\\x"));
  Put("SOFTWARE\\T", "text", RegistryValue::String("Abc"));
  // The expected text for "exp" is built from the real temp folder, because the stored %TEMP% is
  // expanded before it is compared.
  const auto temp = platform::KnownFolderPath(platform::KnownFolder::Temp)->string();

  struct Case {
    const char* name;
    std::string expected;
    const char* kind;
    State result;
  } cases[] = {
      {"dw", "4294967295", "DWord", State::Off},  // above the signed range: no match
      {"dw", "-1", "DWord", State::On},
      {"five", " +5 ", "DWord", State::On},
      {"five", "0x5", "DWord", State::Off},
      {"five", "", "DWord", State::Off},
      {"sz1", "1", "DWord", State::Off},  // a string is not a DWORD
      {"one", "1", "String", State::On},  // a number reads as its decimal text
      {"dw", "-1", "String", State::On},
      {"qw", "-1", "QWord", State::On},
      {"qmax", "9223372036854775807", "QWord", State::On},
      {"qmax", "9223372036854775808", "QWord", State::Off},
      {"five", "5", "QWord", State::Off},
      {"bin", "ab01", "Binary", State::On},
      {"bin", "AB 01", "Binary", State::Off},
      {"multi", "a", "String", State::Off},
      {"exp", temp + "\\x", "String", State::On},  // expandable strings read expanded
      {"text", "abc", "String", State::Off},
      {"text", "Abc", "String", State::On},
      {"text", "Abc", "string", State::Off},  // kinds are exact
      {"five", "5", "Dword", State::Off},
      {"absent", "5", "DWord", State::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.kind + " " + c.expected);
    EXPECT_EQ(TweakExecutor::EvaluateRegistryValueCheck(*ValueCheck("SOFTWARE\\T", c.name, c.expected, c.kind)),
              c.result);
  }
  EXPECT_EQ(TweakExecutor::EvaluateRegistryValueCheck(*ValueCheck("SOFTWARE\\Missing", "x", "1", "DWord")), State::Off);
  // The value is 5 and would match under "HKLM"; only the lower-case hive name makes this Off. An
  // unknown hive is no error here.
  EXPECT_EQ(TweakExecutor::EvaluateRegistryValueCheck(*ValueCheck("SOFTWARE\\T", "five", "5", "DWord", "hklm")),
            State::Off);
  // A key that refuses ordinary reads is not read through the privileged path.
  ASSERT_EQ(reg::SetAccessList(reg::Hive::LocalMachine, "SOFTWARE\\T", {.DenyRead = true}), reg::RegistryStatus::Ok);
  // The value is still there and still 5, so Off can only come from the refused read.
  EXPECT_EQ(TweakExecutor::EvaluateRegistryValueCheck(*ValueCheck("SOFTWARE\\T", "five", "5", "DWord")), State::Off);
}

// The result is On when the key's presence equals ShouldExist. That is why the unknown hive HKXX
// with shouldExist false is On: the lookup fails, the key counts as absent, and absent is what was
// asked for.
TEST_F(StateEvaluationTest, KeyExistenceChecks) {
  MakeKey("SOFTWARE\\Present");
  struct Case {
    const char* hive;
    const char* path;
    bool shouldExist;
    State result;
  } cases[] = {
      {"HKLM", "SOFTWARE\\Present", true, State::On},   {"HKLM", "SOFTWARE\\Present", false, State::Off},
      {"HKLM", "SOFTWARE\\Absent", true, State::Off},   {"HKLM", "SOFTWARE\\Absent", false, State::On},
      {"HKXX", "SOFTWARE\\Present", false, State::On},  // an error counts as an absent key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TweakExecutor::EvaluateRegistryKeyExistsCheck(*KeyCheck(c.path, c.shouldExist, c.hive)), c.result);
  }
}

// Checks without a state are left out before the rest are compared: {on, none, on} is On and
// {none} alone has no state, like an empty list. On mixed with Off gives Partial, and one Partial
// check is enough to make the whole Partial. A null check is not left out but counts as Off.
TEST_F(StateEvaluationTest, CombineChecks) {
  MakeKey("SOFTWARE\\Present");
  // The two ms_tcpip6 lines stand for two adapters that disagree, which makes that check Partial;
  // ms_absent is on no line, which gives the check without a state.
  world_.Answer("bindings", "ms_tcpip6=True\nms_tcpip6=False\nms_lldp=True");
  const std::shared_ptr<const StateCheck> on = KeyCheck("SOFTWARE\\Present", true);
  const std::shared_ptr<const StateCheck> off = KeyCheck("SOFTWARE\\Absent", true);
  const std::shared_ptr<const StateCheck> none = BindingCheck("ms_absent", true);
  const std::shared_ptr<const StateCheck> partial = BindingCheck("ms_tcpip6", true);
  const std::shared_ptr<const StateCheck> other = std::make_shared<OtherCheck>();
  struct Case {
    StateCheckList checks;
    std::optional<State> result;
  } cases[] = {
      {{on, none, on}, State::On},  {{on, off}, State::Partial}, {{off}, State::Off},
      {{off, none, off}, State::Off}, {{none}, nullopt},         {{}, nullopt},
      {{partial}, State::Partial},  {{on, partial}, State::Partial}, {{nullptr}, State::Off},
      {{other, on}, State::Partial},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The cases have no names, so the index is what tells a failing one apart.
    SCOPED_TRACE(i);
    EXPECT_EQ(Combine(cases[i].checks), cases[i].result);
  }
}

TEST_F(StateEvaluationTest, AdapterBindingsGiveNoStateWhenNoAdapterHasTheComponent) {
  // Each line is one adapter's binding. Names and the words True and False are read without regard
  // to case, so "MS_A" finds ms_a, and ms_c=True with ms_c=false gives Partial. Lines without an
  // equals sign, without a name or with another word count for nothing, so ms_d is as good as
  // absent.
  world_.Answer("bindings", "ms_a=True\nms_a=True\nms_b=False\nms_c=True\nms_c=false\nbroken line\n=True\nms_d=maybe");
  struct Case {
    const char* component;
    bool expected;
    std::optional<State> result;
  } cases[] = {
      {"MS_A", true, State::On}, {"ms_b", true, State::Off}, {"ms_c", true, State::Partial},
      {"ms_d", true, nullopt},   {"ms_x", false, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    // A component that no adapter has gives no state even when it is expected to be disabled: ms_x
    // with false is nullopt, not On.
    EXPECT_EQ(Combine({BindingCheck(c.component, c.expected)}), c.result);
  }
}

TEST_F(StateEvaluationTest, ProbesRunOncePerCacheAndOnlyWhenNeeded) {
  // The name nx appears twice, and the later AlwaysOn is the one that counts. Values are compared
  // without regard to case, so the expected "alwayson" matches.
  world_.Answer("bcdedit", "Windows Boot Loader\n-------------------\nidentifier  {current}\nnx   OptIn\n"
                           "hypervisorlaunchtype    Off\nNX AlwaysOn\n");
  world_.Answer("mmagent", "MemoryCompression=False\nPageCombining=True");
  StateCheckList checks = {BcdCheck("nx", "alwayson"), BcdCheck("hypervisorlaunchtype", "off"),
                           AgentCheck("MemoryCompression", false)};
  // Twenty rounds of three checks ask sixty times, yet each tool may run only once: both boot
  // checks share one bcdedit run.
  for (int tweak = 0; tweak < 20; ++tweak) EXPECT_EQ(Combine(checks), State::On);
  EXPECT_EQ(world_.CallsOf("bcdedit"), 1u);
  EXPECT_EQ(world_.CallsOf("powershell"), 1u);
  const auto calls = world_.Calls();
  EXPECT_EQ(calls[0], (std::vector<std::string>{"bcdedit", "/enum", "{current}"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"powershell", std::string(Cache::kMMAgentScript)}));

  // Adapter bindings come from a script of their own, so the cached memory agent result does not
  // help and PowerShell starts a second time.
  EXPECT_EQ(Combine({BindingCheck("ms_x", true)}), nullopt);
  EXPECT_EQ(world_.CallsOf("powershell"), 2u);

  // A new cache knows nothing of the first one's results, so the agent script runs again. bcdedit
  // stays at one run because no check here needs it.
  Cache fresh(std::chrono::milliseconds(5000));
  EXPECT_EQ(TweakExecutor::CombineChecks({AgentCheck("pagecombining", true)}, fresh), State::On);
  EXPECT_EQ(world_.CallsOf("powershell"), 3u);
  EXPECT_EQ(world_.CallsOf("bcdedit"), 1u);
}

TEST_F(StateEvaluationTest, ProbeOutputParsing) {
  // Three names remain: identifier, nx and description. The dashes, "noval" and "x" have no value
  // after them and are dropped. A value keeps its inner spaces, as in "Windows 11 Pro", and names
  // are found in either case.
  const auto bcd = Cache::ParseBcd("identifier {current}\r\n  nx OptIn  \n-----\n noval \n x  \n"
                                   "description  Windows 11 Pro\nNX AlwaysOff\n");
  EXPECT_EQ(bcd.size(), 3u);
  EXPECT_EQ(bcd.at("nx"), "AlwaysOff");  // a later line of the same name wins
  EXPECT_EQ(bcd.at("DESCRIPTION"), "Windows 11 Pro");
  EXPECT_EQ(bcd.count("noval"), 0u);

  // Only lines whose value reads as true or false are kept, so the empty value, the 1 and the line
  // without a name go, and two names remain.
  const auto agent = Cache::ParseMMAgent("MemoryCompression = TRUE\nPageCombining=False\nPageCombining=true\n"
                                         "ApplicationPreLaunch=\nOperationAPI=1\n=True");
  EXPECT_EQ(agent.size(), 2u);
  // The name looked up carries the space that stands before the equals sign in the text and
  // differs from it only in case.
  EXPECT_TRUE(agent.at("memorycompression "));
  EXPECT_TRUE(agent.at("PageCombining"));
}

TEST_F(StateEvaluationTest, AFailingProbeFindsNothing) {
  // Missing tool, a tool that fails with partial output, one that never ends, and one that
  // prints something else entirely: the checks are Off (or no state), never an error.
  std::filesystem::remove(world_.System32() / "bcdedit.exe");
  EXPECT_EQ(Combine({BcdCheck("nx", "OptIn")}), State::Off);

  // Lines printed before a failure still count, so PageCombining is On despite exit code 1.
  // MemoryCompression was not printed, and an unknown feature is Off even when it is expected to
  // be disabled.
  world_.Answer("mmagent", "PageCombining=True\n", 1, "Get-MMAgent : Access denied.");
  Cache partial(std::chrono::milliseconds(5000));
  EXPECT_EQ(TweakExecutor::CombineChecks({AgentCheck("PageCombining", true)}, partial), State::On);
  EXPECT_EQ(TweakExecutor::CombineChecks({AgentCheck("MemoryCompression", false)}, partial), State::Off);

  world_.Hang("bindings");
  Cache hanging(std::chrono::milliseconds(300));
  EXPECT_EQ(TweakExecutor::CombineChecks({BindingCheck("ms_tcpip", true)}, hanging), nullopt);

  world_.Answer("mmagent", "<html>unexpected</html>\n\x01\x02 = = =\n");
  Cache odd(std::chrono::milliseconds(5000));
  EXPECT_EQ(TweakExecutor::CombineChecks({AgentCheck("MemoryCompression", true)}, odd), State::Off);
}

TEST_F(StateEvaluationTest, AMissingProbeNameFailsTheCombination) {
  EXPECT_THROW((void)Combine({BcdCheck(nullopt, "x")}), ArgumentError);
  EXPECT_THROW((void)Combine({AgentCheck(nullopt, true)}), ArgumentError);
  // Inside an instance walk the same error makes the walk give no state.
  MakeKey("SYSTEM\\Class\\0000");
  // The key 0000 above gives the walk an instance; without one the faulty check would not be
  // reached and the error would not be raised.
  auto walk = std::make_shared<ForEachInstanceCheck>();
  walk->Hive = "HKLM";
  walk->BasePath = "SYSTEM\\Class";
  walk->Checks = std::make_shared<const StateCheckList>(StateCheckList{BcdCheck(nullopt, "x")});
  EXPECT_EQ(Combine({walk}), nullopt);
}

// A walk runs its checks for the instance keys under BasePath, with {subKey} standing for the
// instance's path, and combines the results. With the filter, 0000 and 0001 remain because "intel"
// is found in either case; *EEE is "0" in the first and "1" in the second, so a check for "0" is
// Partial.
TEST_F(StateEvaluationTest, InstanceWalks) {
  const std::string base = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972}";
  Put(base + "\\0000", "DriverDesc", RegistryValue::String("Intel(R) Ethernet"));
  Put(base + "\\0000", "*EEE", RegistryValue::String("0"));
  Put(base + "\\0001", "DriverDesc", RegistryValue::String("INTEL Wi-Fi"));
  Put(base + "\\0001", "*EEE", RegistryValue::String("1"));
  Put(base + "\\0002", "DriverDesc", RegistryValue::String("Realtek"));
  Put(base + "\\0002", "*EEE", RegistryValue::String("0"));
  Put(base + "\\0003", "DriverDesc", RegistryValue::DWord(1));  // not a text: filtered out
  Put(base + "\\Properties", "*EEE", RegistryValue::String("1"));
  MakeKey(base + "\\0004");  // no filter value

  // Builds a walk over base unless another path is given. Without the filter fields the driver
  // description plays no part.
  auto walk = [&](StateCheckList checks, bool filtered, std::string basePath = "") {
    auto w = std::make_shared<ForEachInstanceCheck>();
    w->Hive = "HKLM";
    w->BasePath = basePath.empty() ? base : basePath;
    if (filtered) {
      w->FilterValueName = "DriverDesc";
      w->FilterContains = "intel";
    }
    w->Checks = std::make_shared<const StateCheckList>(std::move(checks));
    return w;
  };
  // A missing value and a missing key differ inside a walk: "absent" in an existing instance key
  // is Off, while {subKey}\Ndi, which no instance has, gives no state. Outside a walk a missing
  // key is Off. The nested walk finds no keys below 0000 or 0001, so it has no state to pass up.
  struct Case {
    const char* what;
    std::shared_ptr<ForEachInstanceCheck> check;
    std::optional<State> result;
  } cases[] = {
      {"Intel adapters, one on one off", walk({ValueCheck("{subKey}", "*EEE", "0", "String")}, true), State::Partial},
      {"all adapters with the value", walk({ValueCheck("{subKey}", "*EEE", "0", "String")}, false), State::Partial},
      {"all lack the nested key", walk({ValueCheck("{subKey}\\Ndi", "x", "1", "String")}, true), nullopt},
      {"missing value is off", walk({ValueCheck("{subKey}", "absent", "1", "String")}, true), State::Off},
      {"every instance on", walk({KeyCheck("{subKey}", true)}, false), State::On},
      {"missing base", walk({KeyCheck("{subKey}", true)}, false, base + "\\Nope"), nullopt},
      {"nested walk", walk({walk({KeyCheck("{subKey}", false)}, false, "{subKey}")}, true), nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Combine({c.check}), c.result);
  }
  // An unknown hive or a null check list gives no state and does not throw.
  auto unknownHive = walk({KeyCheck("{subKey}", true)}, false);
  unknownHive->Hive = "HKXX";
  EXPECT_EQ(Combine({unknownHive}), nullopt);
  auto noChecks = walk({}, false);
  noChecks->Checks = nullptr;
  EXPECT_EQ(Combine({noChecks}), nullopt);
}

TEST(TweakDirectionTest, OnlyEnableAndDisableAreDirections) {
  EXPECT_EQ(ParseTweakDirection("enable"), TweakDirection::Enable);
  EXPECT_EQ(ParseTweakDirection("disable"), TweakDirection::Disable);
  for (const char* bad : {"apply", "", "Enable", "revert"}) {
    // The catch is there to compare the message, which must end with the rejected text as it was
    // given. ADD_FAILURE is reached only when nothing was thrown.
    try {
      (void)ParseTweakDirection(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown direction: ") + bad);
    }
  }
}

}  // namespace
}  // namespace vexil::tweaks
