/*
 * Exercises the rule that remembers a service's start type before disabling it and puts it back on
 * enabling. The start value lives below the machine's services key and the capture below a
 * per-user key; the fixture reads both straight from the registry, so results do not depend on the
 * helpers under test. The order of writes matters: the capture must be stored before the service
 * is disabled, and cleared only once the restore has succeeded. The other tests cover names, start
 * numbers and keys that deny access.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/wine.h"
#include "platform/registry.h"
#include "support/registry_world.h"
#include "tweaks/privileged_registry.h"
#include "tweaks/service_state_storage.h"
#include "tweaks/windows_service_helper.h"

namespace vexil::tweaks {
namespace {

namespace reg = platform::registry;
using reg::Hive;
using reg::KeyAccess;
using reg::RegistryStatus;
using reg::RegistryValue;
using Type = ServiceStartupType;

// Ends in a backslash so that a service name can be appended directly.
constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services\\";

class ServiceStartTest : public RegistryWorld {
protected:
  // Without a start value the key is still created, which gives a service that exists but has no
  // Start. Taking a RegistryValue lets a test store a wrong kind on purpose.
  static void PutService(const std::string& name, std::optional<RegistryValue> start) {
    auto key = reg::CreateKey(Hive::LocalMachine, std::string(kServices) + name, KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    if (start) { ASSERT_EQ(key.value().SetValue("Start", *start), RegistryStatus::Ok); }
  }
  // Opens in backup-and-restore mode so that a service key with a denying list can still be
  // checked. A missing key and a missing value both give nullopt.
  static std::optional<std::uint64_t> StartOf(const std::string& name) {
    auto key = reg::OpenKey(Hive::LocalMachine, std::string(kServices) + name, KeyAccess::Read,
                            reg::OpenMode::BackupRestore);
    if (!key.ok()) return std::nullopt;
    auto v = key.value().GetValue("Start");
    return v.ok() ? std::optional(v.value().Number) : std::nullopt;
  }
  static std::optional<std::uint64_t> CaptureOf(const std::string& name) {
    auto key = reg::OpenKey(Hive::CurrentUser, ServiceStateStorage::kCapturePath, KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto v = key.value().GetValue(name);
    return v.ok() ? std::optional(v.value().Number) : std::nullopt;
  }
};

TEST_F(ServiceStartTest, TheCaptureAndRestoreRule) {
  // One call of the rule and the state expected after it. An empty captureAfter means that no
  // capture may be left, and written is the value the rule returns.
  struct Step {
    const char* what;
    Type target;
    std::optional<std::uint64_t> startAfter;
    std::optional<std::uint64_t> captureAfter;
    bool written;
  };
  // The steps share one service and run in order, so a step begins with the state its predecessor
  // left.
  struct Case {
    const char* service;
    std::optional<std::uint32_t> start;  // none: no service key
    std::optional<std::uint32_t> capture;
    std::vector<Step> steps;
  };
  // Traced for "Auto": disabling stores 2 and writes 4; disabling again finds 4 and leaves the 2
  // alone; enabling with Manual writes the stored 2 and drops it; enabling once more finds no
  // capture and writes 3. In "Boot" the 0 is not stored, so enabling writes the target's 2.
  const std::vector<Case> cases = {
      {"Auto", 2, std::nullopt,
       {{"disable captures Automatic", Type::Disabled, 4, 2, true},
        {"disabling again keeps the first capture", Type::Disabled, 4, 2, true},
        {"enable restores the capture instead of the target", Type::Manual, 2, std::nullopt, true},
        {"without a capture the target is written", Type::Manual, 3, std::nullopt, true}}},
      {"ManualFirst", 3, std::nullopt,
       {{"Manual is captured", Type::Disabled, 4, 3, true}, {"and restored", Type::Automatic, 3, std::nullopt, true}}},
      {"Boot", 0, std::nullopt,
       {{"Boot is not captured", Type::Disabled, 4, std::nullopt, true},
        {"enable writes the target", Type::Automatic, 2, std::nullopt, true}}},
      {"System", 1, std::nullopt, {{"System is not captured", Type::Disabled, 4, std::nullopt, true}}},
      {"AlreadyOff", 4, std::nullopt, {{"Disabled is not captured", Type::Disabled, 4, std::nullopt, true}}},
      {"Earlier", 3, 2, {{"an older capture wins", Type::Disabled, 4, 2, true}}},
      {"Missing", std::nullopt, 2,
       {{"a failed restore keeps the capture", Type::Manual, std::nullopt, 2, false},
        {"disabling a missing service writes nothing", Type::Disabled, std::nullopt, 2, false}}},
  };
  for (const auto& c : cases) {
    if (c.start) PutService(c.service, RegistryValue::DWord(*c.start));
    // Seeds the older capture through the store itself, before the first step. For "Missing" this
    // leaves a capture with no service key to restore it to.
    if (c.capture) { ASSERT_TRUE(ServiceStateStorage::CaptureIfAbsent(c.service, static_cast<Type>(*c.capture))); }
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::string(c.service) + ": " + s.what);
      EXPECT_EQ(ApplyServiceStartRule(c.service, s.target), s.written);
      EXPECT_EQ(StartOf(c.service), s.startAfter);
      EXPECT_EQ(CaptureOf(c.service), s.captureAfter);
    }
  }
  // The failed writes must not have created the key on the way.
  EXPECT_FALSE(reg::OpenKey(Hive::LocalMachine, std::string(kServices) + "Missing", KeyAccess::Read).ok());
}

TEST_F(ServiceStartTest, AServiceIsNotDisabledWhenItsSettingCannotBeCaptured) {
  PutService("Spooler", RegistryValue::DWord(2));
  auto capture = reg::CreateKey(Hive::CurrentUser, ServiceStateStorage::kCapturePath, KeyAccess::ReadWrite);
  ASSERT_TRUE(capture.ok());
  // Only the second flag is set, the one that refuses writing values. The capture key must exist
  // before a list can be put on it, hence the CreateKey above.
  ASSERT_EQ(reg::SetAccessList(Hive::CurrentUser, ServiceStateStorage::kCapturePath, {false, true, false, false}),
            RegistryStatus::Ok);
  EXPECT_FALSE(ApplyServiceStartRule("Spooler", Type::Disabled));
  // Writing 4 without a stored capture would lose the original 2, so the rule has to give up
  // before it touches the service.
  EXPECT_EQ(StartOf("Spooler"), 2u);
}

TEST_F(ServiceStartTest, OnlyAThirtyTwoBitStartFromZeroToFourIsAStartType) {
  const std::vector<std::pair<std::optional<RegistryValue>, std::optional<Type>>> cases = {
      {RegistryValue::DWord(0), Type::Boot},      {RegistryValue::DWord(4), Type::Disabled},
      {RegistryValue::DWord(7), std::nullopt},    {RegistryValue::String("2"), std::nullopt},
      {RegistryValue::QWord(2), std::nullopt},    {std::nullopt, std::nullopt},
  };
  std::vector<std::string> names;
  // The names come from the position in the table: Svc1 holds 4 and Svc2 holds 7. The checks after
  // the loop use these names, so reordering the table would break them.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "Svc" + std::to_string(i);
    PutService(name, cases[i].first);
    EXPECT_EQ(WindowsServiceHelper::GetServiceStartupType(name), cases[i].second) << name;
    // Existence depends on the key alone, so this holds even for the last entry, which has no
    // Start value.
    EXPECT_TRUE(WindowsServiceHelper::ServiceExists(name));
    names.push_back(name);
  }
  EXPECT_FALSE(WindowsServiceHelper::GetServiceStartupType("NoSuchService"));
  EXPECT_FALSE(WindowsServiceHelper::ServiceExists("NoSuchService"));
  // An empty list counts as disabled, since no service contradicts it. A missing service does
  // contradict it, as the last of these checks shows.
  EXPECT_TRUE(WindowsServiceHelper::AreServicesDisabled({}));
  EXPECT_TRUE(WindowsServiceHelper::AreServicesDisabled({"Svc1"}));
  EXPECT_FALSE(WindowsServiceHelper::AreServicesDisabled({"Svc1", "Svc2"}));
  EXPECT_FALSE(WindowsServiceHelper::AreServicesDisabled({"Svc1", "NoSuchService"}));
}

TEST_F(ServiceStartTest, NamesThatCouldAddressAnotherKeyAndUnknownTypesAreRefused) {
  PutService("Other", RegistryValue::DWord(2));
  // This nested key really exists with a value of 3, so the refusals below come from the name
  // check and not from a missing key.
  PutService("Other\\Parameters", RegistryValue::DWord(3));
  // The last name needs its explicit length of 6: without it the string would end before the null
  // character and be the valid name "Other".
  for (std::string name : {std::string(), std::string("Other\\Parameters"), std::string("Other/Parameters"),
                           std::string("Oth\ner"), std::string("Other\0", 6)}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(WindowsServiceHelper::CheckServiceName(name).has_value());
    EXPECT_FALSE(WindowsServiceHelper::GetServiceStartupType(name));
    EXPECT_FALSE(WindowsServiceHelper::ServiceExists(name));
    EXPECT_FALSE(WindowsServiceHelper::SetServiceStartupType(name, Type::Disabled));
    EXPECT_FALSE(ServiceStateStorage::CaptureIfAbsent(name, Type::Manual));
    EXPECT_FALSE(ApplyServiceStartRule(name, Type::Disabled));
  }
  EXPECT_EQ(*WindowsServiceHelper::CheckServiceName(""), "The service name is empty.");
  EXPECT_EQ(StartOf("Other\\Parameters"), 3u);
  EXPECT_FALSE(CaptureOf("Other\\Parameters"));

  // The enum can hold numbers outside 0 to 4 through a cast, so the range is checked before
  // writing and the 2 stays in place.
  EXPECT_FALSE(WindowsServiceHelper::SetServiceStartupType("Other", static_cast<Type>(5)));
  EXPECT_FALSE(WindowsServiceHelper::SetServiceStartupType("Other", static_cast<Type>(-1)));
  EXPECT_EQ(StartOf("Other"), 2u);
  EXPECT_FALSE(WindowsServiceHelper::FromNumber(5));
  EXPECT_EQ(WindowsServiceHelper::FromNumber(3), Type::Manual);
}

TEST_F(ServiceStartTest, WritesGoThroughDeniedServiceKeysButNeverCreateOne) {
  PutService("Guarded", RegistryValue::DWord(2));
  ASSERT_EQ(reg::SetAccessList(Hive::LocalMachine, std::string(kServices) + "Guarded", {true, true, true, true}),
            RegistryStatus::Ok);
  // The status read is an ordinary open and finds nothing it may read.
  EXPECT_FALSE(WindowsServiceHelper::GetServiceStartupType("Guarded"));
  VEXIL_SKIP_ACCESS_LISTS_UNDER_WINE();
  EXPECT_TRUE(WindowsServiceHelper::SetServiceStartupType("Guarded", Type::Manual));
  EXPECT_EQ(StartOf("Guarded"), 3u);

  // The write opens only an existing key, so a missing service gives false and the next line finds
  // no key left behind.
  EXPECT_FALSE(WindowsServiceHelper::SetServiceStartupType("Absent", Type::Manual));
  EXPECT_FALSE(reg::OpenKey(Hive::LocalMachine, std::string(kServices) + "Absent", KeyAccess::Read).ok());

  // "Absent" comes first and fails, yet "Guarded" still reaches 4: one failed entry does not stop
  // the rest.
  WindowsServiceHelper::ApplyServiceStates({{"Absent", Type::Manual}, {"Guarded", Type::Disabled}});
  EXPECT_EQ(StartOf("Guarded"), 4u);
}

TEST_F(ServiceStartTest, TheCaptureStoreKeepsTheFirstValueOfAnyKind) {
  auto key = reg::CreateKey(Hive::CurrentUser, ServiceStateStorage::kCapturePath, KeyAccess::ReadWrite);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key.value().SetValue("Odd", RegistryValue::String("2")), RegistryStatus::Ok);
  // True means that a value is present under this name, not that this call wrote one. The string
  // "2" stays, although TryGetCaptured cannot read it as a start type.
  EXPECT_TRUE(ServiceStateStorage::CaptureIfAbsent("Odd", Type::Manual));
  EXPECT_EQ(key.value().GetValue("Odd").value(), RegistryValue::String("2"));
  EXPECT_FALSE(ServiceStateStorage::TryGetCaptured("Odd"));
  EXPECT_TRUE(ServiceStateStorage::Clear("Odd"));
  // Clearing again also succeeds, because a value that is already gone meets the goal.
  EXPECT_TRUE(ServiceStateStorage::Clear("Odd"));
  EXPECT_EQ(key.value().GetValue("Odd").status(), RegistryStatus::NotFound);
}

}  // namespace
}  // namespace vexil::tweaks
