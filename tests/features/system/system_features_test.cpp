// The Services Manager, the mitigation flags, network QoS and their message handlers, on a
// machine root of their own with our PowerShell stand-in in the system folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/system_feature_records.h"
#include "common/bridge_harness.h"
#include "common/golden.h"
#include "core/native_dialog.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "features/downloads/catalogs.h"
#include "features/system/dscp_service.h"
#include "features/system/mitigations_service.h"
#include "features/system/services_sections_service.h"
#include "json/vexil_json_context.h"
#include "platform/registry.h"
#include "shell/system_feature_handlers.h"
#include "tweaks/service_state_storage.h"
#include "tweaks/tweak_model.h"
#include "tweaks/windows_service_helper.h"
#include "common/stand_in_world.h"

namespace vexil::features {
namespace {

namespace reg = platform::registry;
using tweaks::ServiceStartupType;
using tweaks::ServiceStateStorage;
using tweaks::WindowsServiceHelper;
using Type = ServiceStartupType;

// Uses the same serializer settings as the records sent to the page, so the tests compare the real
// text down to member order and omitted members.
std::string Json(const auto& record) { return json::VexilJsonContext::Default().Serialize(record); }

// Gives each test its own registry and tool folder through world_, with the session's catalog
// emptied before and after. The static helpers write the registry directly, so a test can set up a
// state, or check one, without going through the code under test.
class SystemFeaturesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The catalog and the sections live in process-wide session state. Clearing them here keeps
    // one test's services from being known to the next.
    shell::SessionState::Logout();
    world_.InstallSystemTools();
    // The restore-point question is declined: the change goes on without one.
    shell::NativeDialog::SetBoxForTests([](void*, std::string_view, std::string_view, std::uint32_t flags) {
      // The low four bits of the flags choose the buttons, so they are masked out before the
      // comparison; icon and default-button bits would otherwise make it fail. A Yes/No question
      // is answered No and other boxes are closed with OK.
      return (flags & 0xF) == platform::MessageBoxFlags::YesNo ? platform::MessageBoxResult::No
                                                                : platform::MessageBoxResult::Ok;
    });
  }
  void TearDown() override {
    // Takes the callback out before the session is cleared, so no later test inherits its answers.
    shell::NativeDialog::SetBoxForTests({});
    shell::SessionState::Logout();
  }

  // Without a start value the key exists but has no Start value. A second call for the same name
  // overwrites the start type, which tests use to play a change made by hand. An ASSERT in here
  // ends this helper, not the calling test.
  static void PutService(const std::string& name, std::optional<std::uint32_t> start) {
    auto key = reg::CreateKey(reg::Hive::LocalMachine, std::string(WindowsServiceHelper::kServicesPath) + "\\" + name,
                              reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    if (start) { ASSERT_EQ(key.value().SetValue("Start", reg::RegistryValue::DWord(*start)), reg::RegistryStatus::Ok); }
  }
  static std::optional<Type> StartOf(const std::string& name) { return WindowsServiceHelper::GetServiceStartupType(name); }

  // Puts the catalog into the session, where both the service and the handlers look for it, and
  // replaces any earlier one as a whole.
  static void SetSections(std::vector<ServiceSection> sections) {
    shell::SessionState::SetServicesSections(std::optional<ServicesResponse>(ServicesResponse{std::move(sections)}));
  }

  // An empty optional leaves that value as it is in the key; it does not delete it.
  static void PutMitigationValues(std::optional<reg::RegistryValue> override, std::optional<reg::RegistryValue> mask) {
    auto key = reg::CreateKey(reg::Hive::LocalMachine, MitigationsService::kKeyPath, reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    if (override) { ASSERT_EQ(key.value().SetValue(MitigationsService::kOverride, *override), reg::RegistryStatus::Ok); }
    if (mask) { ASSERT_EQ(key.value().SetValue(MitigationsService::kMask, *mask), reg::RegistryStatus::Ok); }
  }
  // Reads the raw numbers, so a test sees the bits that are outside the two flags too. Both values
  // must exist, as the optionals are opened without a check.
  static std::pair<std::uint64_t, std::uint64_t> MitigationValues() {
    auto key = reg::OpenKey(reg::Hive::LocalMachine, MitigationsService::kKeyPath, reg::KeyAccess::Read);
    EXPECT_TRUE(key.ok());
    return {key.value().GetValue(MitigationsService::kOverride).value().Number,
            key.value().GetValue(MitigationsService::kMask).value().Number};
  }

  testing::StandInWorld world_;
};

// ---------------------------------------------------------------------------------------------
// Wire form: the page tests read these files.

TEST_F(SystemFeaturesTest, RecordsInTheWireForm) {
  using namespace bridge;
  // Policies and Programs run in parallel: entry i of one belongs to entry i of the other, and a
  // policy without a program has an empty text. The second name is markup, so that the page's
  // tests can show it appears as text and does not run.
  const DscpStateDto dscp{{"Disabled", true},
                          {"Enabled", false},
                          {"Game", "<img src=x onerror=\"window.injected=1\">"},
                          {"C:\\Games\\game.exe", ""}};
  // Each row pairs a file name under system/ with the record it must hold. States that look alike
  // on the page, such as no socket, a refused apply and a failed one, have files of their own.
  const struct {
    const char* golden;
    std::string text;
  } cases[] = {
      {"services_state", Json(ServicesSectionsStateResponse{{false, true, false, false, true, false}})},
      {"services_apply_ok",
       Json(ApplyServicesSectionsResponse{true, ServicesSectionsStateResponse{{false, true, false, false, true, false}}})},
      {"services_apply_failed",
       Json(ApplyServicesSectionsResponse{false, std::nullopt, "<img src=x onerror=\"window.injected=1\"> could not be written"})},
      {"mitigations_state", Json(MitigationsStateResponse{{false, true}, "AM4"})},
      {"mitigations_state_am5", Json(MitigationsStateResponse{{false, true}, "AM5"})},
      {"mitigations_state_no_socket", Json(MitigationsStateResponse{{false, true}, ""})},
      {"mitigations_apply_ok", Json(ApplyMitigationsResponse{true, MitigationsDto{true, true}})},
      {"mitigations_apply_refused", Json(ApplyMitigationsResponse{false, MitigationsDto{false, true}})},
      {"mitigations_apply_failed",
       Json(ApplyMitigationsResponse{false, MitigationsDto{false, true},
                                     "Nothing was changed: the restore point could not be created, or the mitigation "
                                     "settings could not be opened for writing."})},
      {"services_apply_missing",
       Json(ApplyServicesSectionsResponse{false, ServicesSectionsStateResponse{{false, true, false, false, false, false}},
                                          "These services could not be changed: Spooler, Fax."})},
      {"dscp_state", Json(dscp)},
      {"dscp_policy_refused",
       Json(DscpPolicyResponse{false, "Policy name and executable file name can't contain quotes or backticks.", dscp})},
      {"dscp_policy_created",
       Json(DscpPolicyResponse{true, "Created policy 'Bobs game' for 'game.exe'.",
                               DscpStateDto{dscp.Psched, dscp.Pacer, {"Game", dscp.Policies[1], "Bobs game"},
                                           {dscp.Programs[0], dscp.Programs[1], "game.exe"}}})},
      {"dscp_policy_deleted", Json(DscpPolicyResponse{true, "Deleted policy 'x'.", DscpStateDto{dscp.Psched, dscp.Pacer, {"Game"}, {dscp.Programs[0]}}})},
      {"cleanup_stats", Json(CleanupStatsResponse{1152, 5000000000})},
      {"cleanup_preview", Json(CleanupPreviewResponse{true, 3, 1572864, {}})},
      {"cleanup_preview_folders",
       Json(CleanupPreviewResponse{false, 0, 0, {"C:\\Users\\Ada\\AppData\\Local\\Temp", "C:\\Windows\\Prefetch"}})},
      {"cleanup_preview_unknown", Json(CleanupPreviewResponse{})},
  };
  // The same files feed the page's tests, so a changed member name or order has to show up here
  // before the two sides drift apart.
  for (const auto& c : cases) testing::ExpectGolden(std::string("system/") + c.golden + ".json", c.text);

  // Members that are always written, and the one explicit name.
  EXPECT_EQ(Json(ServicesSectionsDto{}),
            R"({"restorePoints":false,"vpn":false,"wifi":false,"bluetooth":false,"printing":false,"diagnostics":false})");
  EXPECT_EQ(Json(DscpStateDto{}), R"({"psched":{"status":"","canEnable":false},"pacer":{"status":"","canEnable":false},"policies":[],"programs":[]})");
  // A start type of 0 is a real value and is written, whereas the absent one in the next line
  // leaves the member out. Treating 0 as empty would hide the Boot type.
  EXPECT_EQ(Json(ServiceStateDto{"Spooler", true, 0}), R"({"name":"Spooler","present":true,"startupType":0})");
  EXPECT_EQ(Json(ServiceStateDto{"Gone", false, std::nullopt}), R"({"name":"Gone","present":false})");
  // An absent message is left out rather than written as null.
  EXPECT_EQ(Json(SetServiceStartupResponse{true}), R"({"success":true})");
  EXPECT_EQ(Json(CleanupProgressEvent{"line"}), R"({"line":"line"})");
}

// ---------------------------------------------------------------------------------------------
// Mitigation flags

TEST_F(SystemFeaturesTest, MitigationBitsAreReadWhereTheMaskHoldsThem) {
  // Meltdown is the bit of value 2 and Spectre the bit of value 1, and a flag is true when its bit
  // is set in both numbers. Override 3 with mask 1 therefore gives Spectre alone, and override 3
  // with mask 0 gives neither. Higher bits have no influence.
  const struct {
    std::uint32_t override, mask;
    bool meltdown, spectre;
  } cases[] = {
      {3, 3, true, true},   {3, 1, false, true}, {2, 3, true, false}, {2, 2, true, false},
      {2, 1, false, false}, {0, 3, false, false}, {1, 3, false, true}, {3, 0, false, false},
      {0xFFFFFFFF, 3, true, true}, {0x100 | 2, 0x100 | 3, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MitigationsService::FromValues(c.override, c.mask), (MitigationsState{c.meltdown, c.spectre}))
        << c.override << "/" << c.mask;
  }
  // Writing keeps every other bit and reads back as asked.
  for (bool meltdown : {false, true}) {
    for (bool spectre : {false, true}) {
      // The starting values 0xF0 and 0x70 have both flag bits clear, so what is left after masking
      // with ~3 must be exactly these numbers for each of the four combinations.
      const auto v = MitigationsService::ToValues({meltdown, spectre}, {0xF0, 0x70});
      EXPECT_EQ(v.Override & ~3u, 0xF0u);
      EXPECT_EQ(v.Mask & ~3u, 0x70u);
      EXPECT_EQ(MitigationsService::FromValues(v.Override, v.Mask), (MitigationsState{meltdown, spectre}));
    }
  }
  EXPECT_EQ(MitigationsService::ToValues({false, false}, {}).Mask, 3u) << "the mask stays 3 with both on";
  // With Spectre alone the mask is 1. Reading it back gives Meltdown false, because its bit is not
  // in the mask.
  EXPECT_EQ(MitigationsService::ToValues({false, true}, {}).Mask, 1u);
}

TEST_F(SystemFeaturesTest, MitigationsReadTheRegistryAndWriteBothValues) {
  EXPECT_EQ(MitigationsService::Read(), (MitigationsState{false, false})) << "no key";
  // The override holds the text "3". Taken as a number it would turn both flags on, so the
  // expected false, false shows that the type of the value is respected.
  PutMitigationValues(reg::RegistryValue::String("3"), reg::RegistryValue::DWord(3));
  EXPECT_EQ(MitigationsService::Read(), (MitigationsState{false, false})) << "a text value counts as 0";
  // The override starts as 0x13: both flag bits plus 0x10, which belongs to something else and has
  // to survive the writes below. The mask starts at 1 to show that it is rewritten too.
  PutMitigationValues(reg::RegistryValue::DWord(0x10 | 3), reg::RegistryValue::DWord(1));

  ASSERT_TRUE(MitigationsService::Apply({true, false}));
  // 0x13 becomes 0x12: the Spectre bit is cleared, the Meltdown bit stays and 0x10 is untouched,
  // while the mask grows from 1 to 3.
  EXPECT_EQ(MitigationValues(), (std::pair<std::uint64_t, std::uint64_t>{0x10 | 2, 3}));
  EXPECT_EQ(MitigationsService::Read(), (MitigationsState{true, false}));
  ASSERT_TRUE(MitigationsService::Apply({false, false}));
  // Both flags are cleared to 0 in the override but remain in the mask, so the values are written
  // out and not removed.
  EXPECT_EQ(MitigationValues(), (std::pair<std::uint64_t, std::uint64_t>{0x10, 3}));
}

// ---------------------------------------------------------------------------------------------
// Services Manager

TEST_F(SystemFeaturesTest, SectionsReadAsDisabledOnlyWhenEveryExistingServiceIs) {
  // Each section is an id, its services with their default start types, and the names excluded
  // from it. Restore points are left out, to cover a section that the catalog does not know.
  SetSections({{"wifi", {{"WlanSvc", "Automatic"}, {"Missing", "Manual"}, {"Excluded", "Manual"}}, {"Excluded"}},
               {"vpn", {{"RasMan", "Manual"}, {"IKEEXT", "Manual"}}, {}},
               {"printing", {{"Gone", "Manual"}}, {}},
               {"bluetooth", {{"BthServ", "Manual"}}, {"BthServ"}}});
  // Start type 4 is Disabled and 3 is Manual. Excluded is set to 3 so that Wi-Fi would read false
  // if the exclusion were ignored; BthServ is set to 4 so that Bluetooth would read true.
  PutService("WlanSvc", 4);
  PutService("Excluded", 3);
  PutService("RasMan", 4);
  PutService("IKEEXT", 3);
  PutService("BthServ", 4);
  const auto state = ServicesSectionsService::Read();
  EXPECT_TRUE(state.WiFi) << "missing and excluded services do not count";
  EXPECT_FALSE(state.Vpn) << "one Manual service";
  EXPECT_FALSE(state.Printing) << "none of its services exists";
  EXPECT_FALSE(state.Bluetooth) << "all excluded";
  EXPECT_FALSE(state.RestorePoints) << "not in the catalog";
}

TEST_F(SystemFeaturesTest, ApplyTouchesOnlyTheSectionsTheUserChanged) {
  // WwanSvc has its default written as the number 2 in text form, the other way a catalog entry
  // may name Automatic.
  SetSections({{"wifi", {{"WlanSvc", "Manual"}, {"WwanSvc", "2"}, {"Keep", "Manual"}}, {"Keep"}},
               {"vpn", {{"RasMan", "Manual"}}, {}}});
  PutService("WlanSvc", 2);  // Automatic: captured, restored to Automatic
  PutService("WwanSvc", 4);  // already disabled: not captured, restored to the catalog default
  PutService("Keep", 2);
  PutService("RasMan", 4);
  // Stands for an earlier run that disabled RasMan and recorded Manual. Together with start type 4
  // it makes the VPN section read as already switched off.
  ASSERT_TRUE(ServiceStateStorage::CaptureIfAbsent("RasMan", Type::Manual));

  // The flags follow the order restore points, VPN, Wi-Fi, Bluetooth, printing, diagnostics. VPN
  // is requested as true but already reads true, so the list of changed sections names Wi-Fi
  // alone.
  ASSERT_EQ(ServicesSectionsService::Apply({false, true, true, false, false, false}),
            (ServicesApplyResult{true, {}, {}, {"wifi"}}));
  EXPECT_EQ(StartOf("WlanSvc"), Type::Disabled);
  EXPECT_EQ(StartOf("WwanSvc"), Type::Disabled);
  EXPECT_EQ(StartOf("Keep"), Type::Automatic) << "excluded";
  EXPECT_EQ(ServiceStateStorage::TryGetCaptured("WlanSvc"), Type::Automatic);
  // Recording Disabled as the original would make a later restore leave the service disabled, so
  // nothing is stored for a service found in that state.
  EXPECT_EQ(ServiceStateStorage::TryGetCaptured("WwanSvc"), std::nullopt);

  // The user turns RasMan back on by hand, so "vpn" reads off; switching only Wi-Fi off
  // also puts back what "vpn" captured.
  PutService("RasMan", 3);
  // VPN reads false and false is requested, so it is not among the changed sections, yet its
  // leftover capture is still used up.
  ASSERT_EQ(ServicesSectionsService::Apply({false, false, false, false, false, false}),
            (ServicesApplyResult{true, {}, {}, {"wifi"}}));
  EXPECT_EQ(StartOf("WlanSvc"), Type::Automatic);
  // Nothing was captured for this service, so the restore takes the catalog's default and not the
  // Disabled state it was found in.
  EXPECT_EQ(StartOf("WwanSvc"), Type::Automatic) << "the catalog default \"2\"";
  EXPECT_EQ(ServiceStateStorage::TryGetCaptured("WlanSvc"), std::nullopt);
  EXPECT_EQ(StartOf("RasMan"), Type::Manual);
  EXPECT_EQ(ServiceStateStorage::TryGetCaptured("RasMan"), std::nullopt) << "a section left off drops its captures";
}

TEST_F(SystemFeaturesTest, ARestoreThatCannotBeWrittenKeepsTheCapture) {
  SetSections({{"printing", {{"Spooler", "Manual"}}, {}}});
  PutService("Spooler", 2);
  // The returned list holds the services that failed, so an empty one means success. This step
  // creates the capture that the failed restore below must keep.
  ASSERT_EQ(ServicesSectionsService::ApplySection("printing", true), std::vector<std::string>{});
  ASSERT_EQ(ServiceStateStorage::TryGetCaptured("Spooler"), Type::Automatic);
  // Denies writing on this one service key, so the restore fails at the registry and not earlier.
  ASSERT_EQ(reg::SetAccessList(reg::Hive::LocalMachine, std::string(WindowsServiceHelper::kServicesPath) + "\\Spooler",
                               {.DenyWrite = true}),
            reg::RegistryStatus::Ok);
  // Backup and restore privileges let a process write past an access list. Dropping those already
  // enabled and withholding them from here on makes the denial above take effect.
  reg::ResetPrivileges();
  std::filesystem::create_directories(world_.root() / "registry");
  std::ofstream(world_.root() / "registry" / "withheld-privileges") << "SeBackupPrivilege\nSeRestorePrivilege\n";
  // The failed service is returned by name, so that the caller can tell the user which one it was.
  EXPECT_EQ(ServicesSectionsService::ApplySection("printing", false), std::vector<std::string>{"Spooler"});
  EXPECT_EQ(StartOf("Spooler"), Type::Disabled);
  // If the capture were dropped here, a second attempt could no longer know that the service had
  // been Automatic.
  EXPECT_EQ(ServiceStateStorage::TryGetCaptured("Spooler"), Type::Automatic) << "the user's original stays recorded";
}

// ---------------------------------------------------------------------------------------------
// Network QoS

TEST_F(SystemFeaturesTest, PolicyNamesHoldingAnyQuoteArerefused) {
  // PowerShell also accepts typographic quotes as quotes, so those count as well. U+2018, U+2019
  // and U+201E are refused, while their outer neighbours U+2017 and U+201F pass. "$env:x" passes
  // because the commands put names in single quotes, where nothing is expanded. One literal is
  // split in two so that the b is not read as part of the hex escape.
  const struct {
    const char* text;
    bool unsafe;
  } cases[] = {
      {"Valorant", false},         {"My game 2", false},      {"a'b", true},        {"a\"b", true},
      {"a`b", true},               {"a\xE2\x80\x98" "b", true}, {"\xE2\x80\x99", true}, {"\xE2\x80\x9E", true},
      {"\xE2\x80\x97", false},     {"\xE2\x80\x9F", false},    {"caf\xC3\xA9", false}, {"$env:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DscpService::ContainsUnsafeChars(c.text), c.unsafe) << c.text;
}

TEST_F(SystemFeaturesTest, PolicyNamesHoldingControlCharactersAreRefused) {
  using namespace std::string_literals;
  // Besides the ASCII controls and 0x7F, the rows refuse U+0085, U+2028 and U+2029, which can end
  // a line. The no-break space U+00A0, the neighbour U+202A and a lone lead byte 0xC2 are not
  // counted. The text is a std::string with the s suffix because "a\0b" would otherwise end after
  // the a.
  const struct {
    std::string text;
    bool control;
  } cases[] = {
      {"Valorant", false},       {"caf\xC3\xA9 \xC2\xA0x", false}, {"a\0b"s, true},       {"a\nb", true},
      {"a\rb", true},           {"a\tb", true},              {"a\x7F", true},        {"a\xC2\x85", true},
      {"\xE2\x80\xA8", true}, {"\xE2\x80\xA9", true},      {"\xE2\x80\xAA", false}, {"\xC2", false},
  };
  for (const auto& c : cases) {
    // PrintToString shows unprintable bytes as escapes; streaming the text directly would garble
    // the failure message.
    EXPECT_EQ(DscpService::ContainsControlChars(c.text), c.control) << ::testing::PrintToString(c.text);
  }
  world_.Answer("powershell", "");
  // Taken before the refused calls and compared after them, so the test shows that the texts are
  // checked before PowerShell is started, the listing of policies included.
  const auto before = world_.CallsOf("powershell");
  EXPECT_EQ(DscpService::CreatePolicyAsync("a\0b"s, "x.exe").get().Message,
            "Policy name and executable file name can't contain control characters.");
  EXPECT_EQ(DscpService::CreatePolicyAsync("game", "x\n.exe").get().Message,
            "Policy name and executable file name can't contain control characters.");
  EXPECT_EQ(DscpService::DeletePolicyAsync("a\nb").get().Message, "Policy name can't contain control characters.");
  EXPECT_EQ(world_.CallsOf("powershell"), before) << "refused texts run nothing";
}

TEST_F(SystemFeaturesTest, PolicyListIsReadFromTheNameLines) {
  using P = DscpService::Policy;
  // The sample mixes the cases the parser has to separate: padding, a second program line, a name
  // that occurs twice, a localised label, an indented label and a longer label that merely starts
  // with AppPathName.
  const std::string output =
      "\r\nName           :  Valorant \r\nOwner          : Group Policy\r\nAppPathName    :  VALORANT.exe \r\n"
      "AppPathName    : second.exe\r\n\r\nName           : CS2\r\n"
      "Name           : Valorant\r\nNetworkProfile : All\r\nNom            : Localised\r\n"
      "  AppPathName    : indented.exe\r\nAppPathNameX   : other.exe\r\n";
  // The program belongs to the name above it; a policy without one (or with it only after
  // the next name) has none.
  EXPECT_EQ(DscpService::ParsePolicies(output), (std::vector<P>{{"Valorant", "VALORANT.exe"}, {"CS2", ""}, {"Valorant", ""}}));
  EXPECT_EQ(DscpService::ParsePolicyNames(output), (std::vector<std::string>{"Valorant", "CS2", "Valorant"}));
  EXPECT_TRUE(DscpService::ParsePolicies("").empty());
  // A program line before any name has no policy to belong to and is dropped; it does not create
  // an entry with an empty name.
  EXPECT_TRUE(DscpService::ParsePolicies("AppPathName    : lost.exe\r\nNom : x\r\n").empty());
}

TEST_F(SystemFeaturesTest, PolicyActionsRunTheirCommandAndReportWhatHappened) {
  // One answer serves each PowerShell run, so both the listing before the create and the create
  // itself get this text. The new name is compared with Existing.
  world_.Answer("powershell", "Name           : Existing\r\n");
  // Both texts are trimmed before use, as the message and the command below show. The space inside
  // the name stays.
  auto created = DscpService::CreatePolicyAsync("  Bob game ", " game.exe ").get();
  EXPECT_EQ(created, (DscpActionResult{true, "Created policy 'Bob game' for 'game.exe'."}));
  auto calls = world_.Calls();
  // At least two runs: the listing that looks for a taken name comes first, and the last one is
  // the create command.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().at(1),
            "New-NetQoSPolicy -Name 'Bob game' -NetworkProfile All -Precedence 127 -AppPathNameMatchCondition "
            "'game.exe' -IPProtocolMatchCondition Both -DSCPAction 46");

  // Names are compared without regard to case, so existing collides with Existing.
  EXPECT_EQ(DscpService::CreatePolicyAsync("existing", "x.exe").get(),
            (DscpActionResult{false, "A policy named 'existing' already exists."}));
  const auto before = world_.CallsOf("powershell");
  EXPECT_EQ(DscpService::CreatePolicyAsync("a\xE2\x80\x99s", "x.exe").get().Message,
            "Policy name and executable file name can't contain quotes or backticks.");
  // A text of spaces alone is trimmed to nothing and then counts as not given.
  EXPECT_EQ(DscpService::CreatePolicyAsync("name", "  ").get().Message,
            "Policy name and executable file name are both required.");
  EXPECT_EQ(DscpService::DeletePolicyAsync(" ").get().Message, "Policy name is required.");
  EXPECT_EQ(DscpService::DeletePolicyAsync("a`b").get().Message, "Policy name can't contain quotes or backticks.");
  EXPECT_EQ(world_.CallsOf("powershell"), before) << "refused texts run nothing";

  // PowerShell said no: the failure is reported, not a success.
  world_.Answer("powershell", "", 1,
                "Remove-NetQosPolicy : No MSFT_NetQosPolicySettingData objects found\r\nAt line:1 char:1\r\n"
                "    + FullyQualifiedErrorId : CmdletizationQuery_NotFound,Remove-NetQosPolicy\r\n");
  // Only the first line of PowerShell's error reaches the message; the position and the error id
  // below it are dropped.
  EXPECT_EQ(DscpService::DeletePolicyAsync("Gone").get(),
            (DscpActionResult{false, "Failed to delete policy: Remove-NetQosPolicy : No MSFT_NetQosPolicySettingData objects found"}));
  // The failing answer is still in place, so enabling the adapter binding must report failure too.
  EXPECT_FALSE(DscpService::EnablePacerAsync().get().Success);
}

TEST_F(SystemFeaturesTest, PacketSchedulerStates) {
  EXPECT_EQ(DscpService::ReadPsched(), (DscpRequirement{"Not available on this system", false}));
  // Start type 2 is Automatic, and it still reads as Disabled. The state counts as enabled with
  // the System start type, which EnablePsched writes.
  PutService("Psched", 2);
  EXPECT_EQ(DscpService::ReadPsched(), (DscpRequirement{"Disabled", true}));
  EXPECT_TRUE(DscpService::EnablePsched().Success);
  EXPECT_EQ(StartOf("Psched"), Type::System);
  EXPECT_EQ(DscpService::ReadPsched(), (DscpRequirement{"Enabled", false}));
  // The binding query prints one truth value per adapter, and a False is what makes the state
  // disabled. No output at all reads as Enabled.
  for (const auto& [out, status] : {std::pair{"False", "Disabled on one or more adapters"}, std::pair{"True", "Enabled"},
                                    std::pair{"", "Enabled"}}) {
    world_.Answer("bindings", out);
    EXPECT_EQ(DscpService::ReadPacerAsync().get().Status, status) << out;
  }
}

// ---------------------------------------------------------------------------------------------
// Handlers

class SystemFeatureHandlersTest : public SystemFeaturesTest {
protected:
  void SetUp() override {
    SystemFeaturesTest::SetUp();
    shell::RegisterSystemFeatureHandlers(harness_.bridge());
  }
  // Reduces the three possible outcomes to one text: "error: " plus the message when the call
  // failed, the payload's JSON when there is one, and "none" otherwise. No payload given is passed
  // on as none, not as an empty object.
  std::string Payload(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    auto reply = harness_.Call(type, payload);
    if (reply.Error) return "error: " + *reply.Error;
    return reply.Payload ? reply.Payload->dump() : "none";
  }
  testing::BridgeHarness harness_;
};

TEST_F(SystemFeatureHandlersTest, SetServiceStartupChecksInOrder) {
  tweaks::TweakDefinition tweak;
  tweak.Id = "svc";
  // Spooler and Absent are managed by the catalog, but only Spooler gets a key below. Other gets a
  // key without being managed, so "not managed" and "not installed" can be told apart.
  tweak.Services = std::vector<tweaks::ManagedService>{{"Spooler", "", 3}, {"Absent", "", 3}};
  shell::SessionState::SetTweaks(tweaks::TweaksResponse{{tweak}, std::nullopt});
  PutService("Spooler", 3);
  PutService("Other", 3);
  // The rows follow the order of the checks: name, kind of the start type, range 0 to 4, Boot and
  // System, managed, installed. Other with type 4 is stopped at "not managed" although it is
  // installed. The last row is the only one that changes a service.
  const struct {
    std::string payload, reply;
  } cases[] = {
      {R"({"startupType":4})", R"({"success":false,"message":"Missing service name."})"},
      {R"({"name":"  ","startupType":4})", R"({"success":false,"message":"Missing service name."})"},
      {R"({"name":"Spooler","startupType":"4"})", R"({"success":false,"message":"Missing or invalid startup type."})"},
      {R"({"name":"Spooler"})", R"({"success":false,"message":"Missing or invalid startup type."})"},
      {R"({"name":"Spooler","startupType":5})", R"({"success":false,"message":"Startup type out of range."})"},
      {R"({"name":"Spooler","startupType":-1})", R"({"success":false,"message":"Startup type out of range."})"},
      {R"({"name":"Spooler","startupType":1})", R"({"success":false,"message":"Boot and system start types can't be set here."})"},
      {R"({"name":"Other","startupType":4})", R"({"success":false,"message":"This service is not managed by Tarvo Vexil."})"},
      {R"({"name":"Spooler\\x","startupType":4})", R"({"success":false,"message":"This service is not managed by Tarvo Vexil."})"},
      {R"({"name":"Absent","startupType":4})", R"({"success":false,"notInstalled":true,"message":"Service is not installed."})"},
      {R"({"name":"Spooler","startupType":4})", R"({"success":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Payload("setServiceStartup", c.payload), c.reply) << c.payload;
  EXPECT_EQ(StartOf("Spooler"), Type::Disabled);
  EXPECT_EQ(StartOf("Other"), Type::Manual);
  // A fraction is an error of the whole call, unlike the text "4" above, which gets an ordinary
  // reply with a message.
  EXPECT_TRUE(Payload("setServiceStartup", R"({"name":"Spooler","startupType":2.5})").starts_with("error: "));
  EXPECT_TRUE(Payload("setServiceStartup", "[1]").starts_with("error: "));
}

TEST_F(SystemFeatureHandlersTest, ServiceStatesAndSectionFlags) {
  PutService("Boot", 0);
  // Empty, null and blank names are left out. The rest keep their order and their repeats, and an
  // unknown service is reported as not present without a start type.
  EXPECT_EQ(Payload("getServiceStates", R"({"names":["Boot","",null," ","Gone","Boot"]})"),
            R"({"services":[{"name":"Boot","present":true,"startupType":0},{"name":"Gone","present":false},)"
            R"({"name":"Boot","present":true,"startupType":0}]})");
  // A names member that is not a list, or is absent, gives an empty result, while a list holding a
  // number fails the call.
  EXPECT_EQ(Payload("getServiceStates", R"({"names":"Boot"})"), R"({"services":[]})");
  EXPECT_EQ(Payload("getServiceStates", "{}"), R"({"services":[]})");
  EXPECT_TRUE(Payload("getServiceStates", R"({"names":[1]})").starts_with("error: "));

  SetSections({{"vpn", {{"RasMan", "Manual"}}, {}}});
  PutService("RasMan", 3);
  // Only the literal true counts.
  EXPECT_EQ(Payload("applyServicesSections", R"({"vpn":1})"),
            R"({"success":true,"state":{"state":{"restorePoints":false,"vpn":false,"wifi":false,"bluetooth":false,"printing":false,"diagnostics":false}}})");
  // RasMan goes from Manual to Disabled, and the state in the reply is read after the change, so
  // vpn is already true in it.
  EXPECT_EQ(Payload("applyServicesSections", R"({"vpn":true})"),
            R"({"success":true,"state":{"state":{"restorePoints":false,"vpn":true,"wifi":false,"bluetooth":false,"printing":false,"diagnostics":false}}})");
  // A request without any payload is refused; it is not taken as all flags false, which would
  // switch sections back.
  EXPECT_TRUE(Payload("applyServicesSections").starts_with("error: "));
}

// Success only when every installed service of the switched sections took its new start
// type; a missing service is no failure, a section with nothing installed is.
TEST_F(SystemFeatureHandlersTest, SectionRepliesSayWhatWasChanged) {
  // Says which write is denied: that of the capture store in the user's hive, or that of the first
  // service's key. Both make the apply fail, but at different steps.
  enum Refusal { kNone, kCaptureStore, kServiceKey };
  const struct {
    const char* label;
    std::vector<ServiceSection> sections;
    std::vector<std::pair<std::string, std::uint32_t>> services;
    // Start types recorded before the request, as if an earlier run had disabled these services.
    std::vector<std::pair<std::string, Type>> captured;
    Refusal refused;
    const char* payload;
    bool success;
    std::optional<std::string> message;
    // Expected start types once the request is done; a failed service is listed with its old
    // value.
    std::vector<std::pair<std::string, std::uint32_t>> after;
    // Expected captures afterwards. An empty optional demands that none is stored, while a service
    // left out of the list is not checked.
    std::vector<std::pair<std::string, std::optional<Type>>> capturesAfter;
  } cases[] = {
      {"a start type that cannot be recorded leaves the service as it is",
       {{"printing", {{"Spooler", "Manual"}}, {}}}, {{"Spooler", 2}}, {}, kCaptureStore, R"({"printing":true})", false,
       "These services could not be changed: Spooler.", {{"Spooler", 2}}, {{"Spooler", std::nullopt}}},
      {"a service key that cannot be written is named",
       {{"printing", {{"Spooler", "Manual"}, {"Fax", "Manual"}}, {}}}, {{"Spooler", 2}, {"Fax", 3}}, {}, kServiceKey,
       R"({"printing":true})", false, "These services could not be changed: Spooler.", {{"Spooler", 2}, {"Fax", 4}},
       {{"Fax", Type::Manual}}},
      {"a service this PC does not have is skipped", {{"printing", {{"Spooler", "Manual"}, {"Fax", "Manual"}}, {}}},
       {{"Spooler", 2}}, {}, kNone, R"({"printing":true})", true, std::nullopt, {{"Spooler", 4}},
       {{"Spooler", Type::Automatic}, {"Fax", std::nullopt}}},
      {"none of the section's services installed", {{"printing", {{"Fax", "Manual"}}, {}}}, {}, {}, kNone,
       R"({"printing":true})", false, "Printing & scanning was not changed: none of its services are installed on this PC.", {}, {}},
      {"a section without services", {{"printing", {}, {}}}, {}, {}, kNone, R"({"printing":true})", false,
       "Printing & scanning was not changed: none of its services are installed on this PC.", {}, {}},
      {"a section the catalog lacks", {}, {}, {}, kNone, R"({"vpn":true})", false,
       "VPN stack was not changed: none of its services are installed on this PC.", {}, {}},
      {"the other sections still change, and are named",
       {{"printing", {{"Fax", "Manual"}}, {}}, {"vpn", {{"RasMan", "Manual"}}, {}}, {"wifi", {{"WlanSvc", "Manual"}}, {}}},
       {{"RasMan", 3}, {"WlanSvc", 2}}, {}, kNone, R"({"printing":true,"vpn":true,"wifi":true})", false,
       "Printing & scanning was not changed: none of its services are installed on this PC. Applied: VPN stack, "
       "Wi-Fi stack.",
       {{"RasMan", 4}, {"WlanSvc", 4}}, {{"RasMan", Type::Manual}, {"WlanSvc", Type::Automatic}}},
      {"a failed service leaves its section out of the applied ones",
       {{"printing", {{"Spooler", "Manual"}}, {}}, {"vpn", {{"RasMan", "Manual"}}, {}}}, {{"Spooler", 2}, {"RasMan", 3}},
       {}, kServiceKey, R"({"printing":true,"vpn":true})", false,
       "These services could not be changed: Spooler. Applied: VPN stack.", {{"Spooler", 2}, {"RasMan", 4}},
       {{"RasMan", Type::Manual}}},
      {"switching off a section that already reads off restores its captures",
       {{"vpn", {{"RasMan", "Manual"}, {"SstpSvc", "Manual"}, {"Gone", "Manual"}}, {}}},
       {{"RasMan", 3}, {"SstpSvc", 4}}, {{"SstpSvc", Type::Automatic}, {"Gone", Type::Manual}}, kNone, "{}", true,
       std::nullopt, {{"RasMan", 3}, {"SstpSvc", 2}}, {{"SstpSvc", std::nullopt}, {"Gone", std::nullopt}}},
      {"a section left on keeps its captures", {{"vpn", {{"RasMan", "Manual"}}, {}}}, {{"RasMan", 4}},
       {{"RasMan", Type::Manual}}, kNone, R"({"vpn":true})", true, std::nullopt, {{"RasMan", 4}},
       {{"RasMan", Type::Manual}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // It lives for one pass of the loop and takes the place of the fixture's own world, so
    // services and captures from the previous row are gone. The bridge is the fixture's and stays
    // in use.
    const testing::StandInWorld world;  // a clean registry per case
    SetSections(c.sections);
    for (const auto& [name, start] : c.services) PutService(name, start);
    // Stored before the denial below, which would also stop this setup.
    for (const auto& [name, type] : c.captured) ASSERT_TRUE(ServiceStateStorage::CaptureIfAbsent(name, type));
    if (c.refused == kCaptureStore) {
      // The key has to exist before an access list can be put on it. With the store denied,
      // Spooler must remain at 2: a service whose original cannot be recorded is not disabled.
      ASSERT_TRUE(reg::CreateKey(reg::Hive::CurrentUser, ServiceStateStorage::kCapturePath, reg::KeyAccess::ReadWrite).ok());
      ASSERT_EQ(reg::SetAccessList(reg::Hive::CurrentUser, ServiceStateStorage::kCapturePath, {.DenyWrite = true}),
                reg::RegistryStatus::Ok);
    }
    if (c.refused == kServiceKey) {
      // Denies just the first service of the row. With Spooler at 2 and Fax at 3, Spooler keeps 2
      // while Fax goes to 4, which shows that one failure does not stop the rest.
      ASSERT_EQ(reg::SetAccessList(reg::Hive::LocalMachine,
                                   std::string(WindowsServiceHelper::kServicesPath) + "\\" + c.services.front().first,
                                   {.DenyWrite = true}),
                reg::RegistryStatus::Ok);
      // Needed for the same reason as in the restore test above: with these privileges the write
      // would go through in spite of the access list.
      reg::ResetPrivileges();
      std::filesystem::create_directories(world.root() / "registry");
      std::ofstream(world.root() / "registry" / "withheld-privileges") << "SeBackupPrivilege\nSeRestorePrivilege\n";
    }
    const auto reply = nlohmann::ordered_json::parse(Payload("applyServicesSections", c.payload));
    EXPECT_EQ(reply["success"], c.success) << reply.dump();
    // An absent message and an empty one are different results here, so absence is mapped to
    // nullopt before the comparison.
    EXPECT_EQ(reply.contains("message") ? std::optional<std::string>(reply["message"]) : std::nullopt, c.message);
    // The state has to be in failed replies as well, so that the page can show what really applies
    // after a partly finished change.
    EXPECT_TRUE(reply["state"].is_object()) << reply.dump();
    for (const auto& [name, start] : c.after) EXPECT_EQ(StartOf(name), Type(start)) << name;
    for (const auto& [name, type] : c.capturesAfter) EXPECT_EQ(ServiceStateStorage::TryGetCaptured(name), type) << name;
    // Privilege state outlasts the row's world, so it is reset before the next row builds its own.
    reg::ResetPrivileges();
  }
}

TEST_F(SystemFeatureHandlersTest, AMitigationApplyStoppedByTheRestorePointSaysWhy) {
  // Override 1 with mask 3 reads as Spectre true and Meltdown false. The request asks for both
  // false, so there is a real change that can be held back.
  PutMitigationValues(reg::RegistryValue::DWord(1), reg::RegistryValue::DWord(3));
  // Replaces the fixture's answer with Yes, so the restore point is attempted and its failure can
  // stop the change. With No the apply would go on without one.
  shell::NativeDialog::SetBoxForTests([](void*, std::string_view, std::string_view, std::uint32_t flags) {
    return (flags & 0xF) == platform::MessageBoxFlags::YesNo ? platform::MessageBoxResult::Yes
                                                              : platform::MessageBoxResult::Ok;
  });
  world_.Answer("powershell", "System Restore is turned off.");
  EXPECT_EQ(Payload("applyMitigations", R"({"meltdown":false,"spectre":false})"),
            R"({"success":false,"state":{"meltdown":false,"spectre":true},"message":"Nothing was changed: the restore point )"
            R"(could not be created, or the mitigation settings could not be opened for writing."})");
  // The raw values are compared as well, because the state in the reply would not reveal a change
  // in other bits.
  EXPECT_EQ(MitigationValues(), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
}

TEST_F(SystemFeatureHandlersTest, MitigationRepliesAndTheHostsOwnMeltdownGuard) {
  EXPECT_EQ(Payload("applyMitigations").rfind(R"({"success":false,"message":"Malformed payload: )", 0), 0u);
  // Both flags start as false, so a refused request is recognisable by Meltdown still being false
  // in the reply.
  PutMitigationValues(reg::RegistryValue::DWord(0), reg::RegistryValue::DWord(3));
  // Meltdown is refused for AM5 and also when the socket is unknown, and is accepted for AM4. The
  // accepted row comes last, because it changes the registry and the final query below reads its
  // result.
  for (const auto& [socket, refused] : {std::pair{"AM5", true}, std::pair{"", true}, std::pair{"AM4", false}}) {
    std::filesystem::create_directories(world_.root() / "wmi");
    std::ofstream(world_.root() / "wmi" / "Win32_Processor") << "SocketDesignation=" << socket << "\n";
    // Spectre is sent as the text "true", which does not count as true; the accepted reply
    // therefore shows it as false.
    const auto reply = Payload("applyMitigations", R"({"meltdown":true,"spectre":"true"})");
    if (refused) {
      // Compares the beginning only, up to the message, so the wording of the refusal is not fixed
      // by this test.
      EXPECT_EQ(reply.rfind(R"({"success":false,"state":{"meltdown":false,"spectre":false},"message":)", 0), 0u) << reply;
    } else {
      EXPECT_EQ(reply, R"({"success":true,"state":{"meltdown":true,"spectre":false}})");
    }
  }
  EXPECT_EQ(Payload("getMitigationsState"), R"({"state":{"meltdown":true,"spectre":false},"cpuSocket":"AM4"})");
}

TEST_F(SystemFeatureHandlersTest, DscpRepliesCarryTheStateReadAfterTheAttempt) {
  // Two policies, the second without a program, so the lists in the reply show that the empty
  // entry keeps its place beside Ports.
  world_.Answer("powershell", "Name           : Game\r\nAppPathName    : game.exe\r\n\r\nName           : Ports\r\n");
  // The request is refused for its empty name, and the null executable is tolerated as empty. The
  // reply still holds the full state, so the page can redraw its card after a refusal.
  EXPECT_EQ(Payload("createDscpPolicy", R"({"name":"","executable":null})"),
            R"({"success":false,"message":"Policy name and executable file name are both required.",)"
            R"("state":{"psched":{"status":"Not available on this system","canEnable":false},)"
            R"("pacer":{"status":"Enabled","canEnable":false},"policies":["Game","Ports"],"programs":["game.exe",""]}})");
  EXPECT_EQ(Payload("getCleanupStats"), R"({"session":0,"allTime":0})");
}

// A query or command that failed shows PowerShell's first error line; a failed read gives no
// state at all, so the page shows the error in the card instead of a made-up one.
TEST_F(SystemFeatureHandlersTest, DscpFailuresShowPowerShellsFirstErrorLine) {
  // A typical multi-line error that begins with a blank line. The expected replies hold just the
  // first line with text, so the position, category and id lines must not appear in them.
  const std::string psError =
      "\r\nNew-NetQosPolicy : Access denied\r\nAt line:1 char:1\r\n+ New-NetQosPolicy -Name 'x'\r\n+ ~~~~~~~~\r\n"
      "    + CategoryInfo          : PermissionDenied: (MSFT_NetQosPolicySettingData:root/StandardCimv2/MSFT_NetQosPolicySettingData) [New-NetQosPolicy], CimException\r\n"
      "    + FullyQualifiedErrorId : Windows System Error 5,New-NetQosPolicy\r\n";
  struct Answer {
    // The key selects which kind of run gets this answer: bindings for the adapter query,
    // qoscreate for the create command, powershell for the others. A row can thus let one step
    // fail while the rest succeed.
    std::string key, out;
    int code = 0;
    std::string err;
  };
  const struct {
    const char* label;
    std::vector<Answer> answers;
    // Makes the binding query run without end, so the reply has to come from the time limit and
    // not from an exit code.
    bool hang;
    const char* type;
    const char* payload;
    std::string reply;
  } cases[] = {
      {"a binding query that was refused", {{"bindings", "", 1, "Access is denied."}}, false, "getDscpState", "{}",
       "error: The adapter binding could not be read: Access is denied."},
      {"a policy list that failed", {{"powershell", "", 1, "Get-NetQosPolicy : Access denied\r\nAt line:1 char:1\r\n"}},
       false, "getDscpState", "{}", "error: The QoS policies could not be listed: Get-NetQosPolicy : Access denied"},
      {"a binding query that never ends", {}, true, "getDscpState", "{}",
       "error: The adapter binding could not be read: \"PowerShell.exe\" did not end within 200 ms and was ended."},
      {"a refused create", {{"qoscreate", "", 1, psError}}, false, "createDscpPolicy",
       R"({"name":"x","executable":"x.exe"})",
       R"({"success":false,"message":"Failed to create policy: New-NetQosPolicy : Access denied",)"
       R"("state":{"psched":{"status":"Not available on this system","canEnable":false},)"
       R"("pacer":{"status":"Enabled","canEnable":false},"policies":[],"programs":[]}})"},
      // Made, though not read back: said as made, so that nobody retries into a taken name.
      {"a created policy whose state read failed", {{"bindings", "", 1, "Access is denied."}}, false,
       "createDscpPolicy", R"({"name":"x","executable":"x.exe"})",
       R"({"success":true,"message":"Created policy 'x' for 'x.exe'. The QoS state could not be read afterwards: )"
       R"(The adapter binding could not be read: Access is denied."})"},
      {"a deleted policy whose state read failed", {{"bindings", "", 1, "Access is denied."}}, false,
       "deleteDscpPolicy", R"({"name":"x"})",
       R"({"success":true,"message":"Deleted policy 'x'. The QoS state could not be read afterwards: )"
       R"(The adapter binding could not be read: Access is denied."})"},
      {"a refused create whose state read failed too", {{"qoscreate", "", 1, psError}, {"bindings", "", 1, "Access is denied."}},
       false, "createDscpPolicy", R"({"name":"x","executable":"x.exe"})",
       "error: The adapter binding could not be read: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new world for each row, so an answer or a hang set for one row does not reach the next.
    const testing::StandInWorld world;
    world.InstallSystemTools();
    for (const auto& a : c.answers) world.Answer(a.key, a.out, a.code, a.err);
    if (c.hang) world.Hang("bindings");
    // Only the query that never ends meets a short limit, so a slow start never reads as one.
    if (c.hang) DscpService::PowerShellLimit().SetForTests(std::chrono::milliseconds(200));
    EXPECT_EQ(Payload(c.type, c.payload), c.reply);
    // Set back after each row, also where it was not changed. The check above does not end the
    // test when it fails, so the short limit cannot leak into later rows.
    DscpService::PowerShellLimit().SetForTests(std::nullopt);
  }
}

TEST_F(SystemFeatureHandlersTest, ACleanupPreviewCountsWhatItWouldDeleteAndDeletesNothing) {
  const auto write = [](const std::filesystem::path& file, std::size_t n) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(n, 'x');
  };
  ::setenv("XDG_DATA_HOME", world_.root().c_str(), 1);
  // Two files of 1000 and 24 bytes in the recycle bin give the expected 2 items and 1024 bytes.
  write(world_.root() / "Trash" / "files" / "a.bin", 1000);
  write(world_.root() / "Trash" / "files" / "b.bin", 24);
  write(shell::SystemDirectories::Windows() / "Logs" / "CBS" / "CBS.log", 300);
  // Expanded the same way as the catalog's paths, so the expected folder names match the reply as
  // text.
  const std::string temp = platform::paths::ExpandEnvironmentVariables("%TEMP%");
  const std::string prefetch = platform::paths::PathText(shell::SystemDirectories::Windows() / "Prefetch");
  // Both folders must exist and hold something: absent folders are not named, and the files show
  // at the end that the preview deleted nothing.
  write(platform::paths::ToPath(temp) / "old" / "a.tmp", 10);
  write(platform::paths::ToPath(prefetch) / "A.pf", 10);
  // The run's own rule decides: the folders named are those it would empty, each once, and
  // not the refused or absent ones.
  tweaks::TweaksResponse catalog;
  catalog.Tweaks.push_back(json::VexilJsonContext::Default().Deserialize<tweaks::TweakDefinition>(R"({
    "id":"cleanup.tempFiles","name":"Clear temporary files","category":"Cleanup","isToggle":false,
    "enableActions":[{"type":"deleteDirectory","path":"%TEMP%"},{"type":"killProcess","processName":"x"},
      {"type":"deleteDirectory","path":"%SystemRoot%\\Prefetch","recursive":false},
      {"type":"deleteDirectory","path":"%TEMP%\\"},{"type":"deleteDirectory","path":"%SystemRoot%"},
      {"type":"deleteDirectory","path":"%NOT_SET%\\Cache"},{"type":"deleteDirectory","path":"%TEMP%\\absent"}]})"));
  // The entry says that it has an enable list but carries no actions, so the preview has nothing
  // to take folder names from.
  catalog.Tweaks.push_back(json::VexilJsonContext::Default().Deserialize<tweaks::TweakDefinition>(
      R"({"id":"cleanup.heldBack","name":"Held back","category":"Cleanup","isToggle":false,"hasEnable":true})"));
  shell::SessionState::SetTweaks(catalog);
  // Builds the reply for a cleanup that is not counted: known is false and both numbers are 0,
  // which the page must not take for an empty cleanup.
  const auto folders = [](std::vector<std::string> list) {
    return json::JsonValue{{"known", false}, {"items", 0}, {"bytes", 0}, {"folders", std::move(list)}}.dump();
  };
  const struct {
    std::optional<std::string> payload;
    std::string reply;
  } cases[] = {
      {R"({"id":"cleanup.emptyRecycleBin"})", R"({"known":true,"items":2,"bytes":1024,"folders":[]})"},
      {R"({"id":"cleanup.clearLogFiles"})", R"({"known":true,"items":1,"bytes":300,"folders":[]})"},
      // Catalog cleanups cannot be counted ahead; the folders they empty are named.
      {R"({"id":"cleanup.tempFiles"})", folders({temp, prefetch})},
      // A list the server holds back, and unknown ids, name none.
      {R"({"id":"cleanup.heldBack"})", folders({})},
      {R"({})", folders({})},
  };
  for (const auto& c : cases) EXPECT_EQ(Payload("getCleanupPreview", c.payload), c.reply) << *c.payload;
  ::unsetenv("XDG_DATA_HOME");
  // The four files cover the recycle bin, the logs and both catalog folders, one for each kind of
  // preview requested above.
  EXPECT_TRUE(std::filesystem::exists(world_.root() / "Trash" / "files" / "a.bin"));
  EXPECT_TRUE(std::filesystem::exists(shell::SystemDirectories::Windows() / "Logs" / "CBS" / "CBS.log"));
  EXPECT_TRUE(std::filesystem::exists(platform::paths::ToPath(temp) / "old" / "a.tmp"));
  EXPECT_TRUE(std::filesystem::exists(platform::paths::ToPath(prefetch) / "A.pf"));
}

}  // namespace
}  // namespace vexil::features
