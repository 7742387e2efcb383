#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/native_dialog.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "tweaks/power_plan_service.h"
#include "tweaks/process_helper.h"
#include "common/stand_in_world.h"
#include "tweaks/system_restore_helper.h"
#include "util/error.h"

namespace vexil::tweaks {
namespace {

namespace reg = platform::registry;
namespace fs = std::filesystem;
using reg::RegistryValue;

constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services\\";

class RestorePointTest : public ::testing::Test {
protected:
  void SetUp() override {
    world_.InstallSystemTools();
    // Each box becomes one string of text, caption and flags, so a whole dialogue compares as a
    // list. The hook captures this fixture and must be cleared before the fixture goes away.
    shell::NativeDialog::SetBoxForTests([this](void*, std::string_view text, std::string_view caption, std::uint32_t flags) {
      boxes_.push_back(std::string(text) + " | " + std::string(caption) + " | " + std::to_string(flags));
      // The low four bits of the flags say which buttons the box has. Only a yes/no box gets
      // answer_; others are closed with Ok.
      return (flags & 0xF) == platform::MessageBoxFlags::YesNo ? answer_ : platform::MessageBoxResult::Ok;
    });
  }
  void TearDown() override { shell::NativeDialog::SetBoxForTests({}); }

  // Without a start value only the key is made, and a Start already in it stays. When the services
  // are set up again in one test, VSS therefore keeps the 3 written by the run before.
  static void PutService(const std::string& name, std::optional<RegistryValue> start) {
    auto key = reg::CreateKey(reg::Hive::LocalMachine, std::string(kServices) + name, reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    if (start) {
      ASSERT_EQ(key.value().SetValue("Start", *start), reg::RegistryStatus::Ok);
    }
  }
  // A missing key and a missing Start both give nullopt.
  static std::optional<RegistryValue> StartOf(const std::string& name) {
    auto key = reg::OpenKey(reg::Hive::LocalMachine, std::string(kServices) + name, reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto v = key.value().GetValue("Start");
    return v.ok() ? std::optional(v.value()) : std::nullopt;
  }
  void PutAllServices() {
    PutService("EventSystem", RegistryValue::DWord(4));
    PutService("swprv", RegistryValue::DWord(4));
    PutService("VSS", std::nullopt);
  }
  // The two values of 4 would also hold if nothing had been written. The 3 in VSS, which began
  // without a Start, shows that the startup types were written back.
  void ExpectServicesAsBefore() {
    EXPECT_EQ(StartOf("EventSystem"), RegistryValue::DWord(4));
    EXPECT_EQ(StartOf("swprv"), RegistryValue::DWord(4));
    EXPECT_EQ(StartOf("VSS"), RegistryValue::DWord(3));  // absent read as its default
  }

  testing::StandInWorld world_;
  std::vector<std::string> boxes_;
  int answer_ = platform::MessageBoxResult::Yes;
};

// The last number is the flags value: 65572 & 0xF is 4, the yes/no buttons, so the hook gives
// answer_. For 65600 and 65552 the same bits are 0, a plain OK box.
const std::string kQuestion = "Do you want to create a restore point before proceeding? | Tarvo Vexil | 65572";
const std::string kCreated = "Created restore point successfully. | Tarvo Vexil | 65600";
// The failure box: why, and how to go on without a restore point.
std::string Failed(const std::string& reason) {
  return "Failed to create a restore point, no tweaks were applied.\n\n" + reason +
         "\n\nTo go ahead without a restore point, answer No when you are asked to create one. | Tarvo Vexil | 65552";
}

TEST_F(RestorePointTest, OutcomesAndTheServicesPutBack) {
  struct Case {
    const char* mode;
    bool result;
    std::string lastBox;
  } cases[] = {
      {"created", true, kCreated},
      {"noclass", false, Failed("SystemRestore WMI class not found.")},
      {"disabled", false, Failed("The service cannot be started.")},  // System Restore is off
      {"frequency", false,  // one was made too recently
       Failed("A new system restore point cannot be created because one has already been created within the past "
              "1440 minutes.")},
      {"stopped", false,  // the same, as Windows words a warning that stopped the script
       Failed("A new system restore point cannot be created because one has already been created within the past "
              "1440 minutes.")},
      {"silent", false, Failed("PowerShell ended with exit code 1 without making one.")},
      {"hang", false, Failed("Windows did not finish making it in time.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set again for each mode, so that one mode's leftovers cannot pass for services put back in
    // the next.
    PutAllServices();
    world_.WriteFile("answers/restore.mode", c.mode);
    boxes_.clear();
    // Only the script that never ends meets a short limit: the others get the real one, so that
    // a slow start on a loaded machine never reads as a time-out.
    const bool hangs = std::string_view(c.mode) == "hang";
    if (hangs) SystemRestoreHelper::TimeLimitOfScript().SetForTests(std::chrono::milliseconds(200));
    EXPECT_EQ(SystemRestoreHelper::CreateRestorePoint("Manage Windows Services"), c.result);
    // Clearing the override brings back the real limit, which would otherwise stay at 200 ms for
    // later tests.
    if (hangs) SystemRestoreHelper::TimeLimitOfScript().SetForTests(std::nullopt);
    EXPECT_EQ(boxes_, (std::vector<std::string>{kQuestion, c.lastBox}));
    ExpectServicesAsBefore();
  }
  const auto calls = world_.Calls();
  ASSERT_FALSE(calls.empty());
  // Every mode runs the same script, so looking at the last call is enough. Entry 0 is the tool's
  // name and entry 1 the joined command.
  EXPECT_EQ(calls.back()[1], SystemRestoreHelper::BuildScript("Manage Windows Services"));
  EXPECT_NE(calls.back()[1].find("Checkpoint-Computer -Description 'Manage Windows Services' -RestorePointType "
                                 "'MODIFY_SETTINGS'"),
            std::string::npos);
}

TEST_F(RestorePointTest, APowerShellThatCannotStartStillPutsTheServicesBack) {
  PutAllServices();
  fs::remove(world_.System32() / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  // The start error must reach the caller, but only after the startup types are back; a restore
  // step skipped by the exception would show in the next check.
  EXPECT_THROW((void)SystemRestoreHelper::CreateRestorePoint("x"), ProcessStartError);
  ExpectServicesAsBefore();
}

TEST_F(RestorePointTest, DecliningOrAMissingServiceChangesNothing) {
  PutAllServices();
  answer_ = platform::MessageBoxResult::No;
  // Answering No returns true, which means go ahead, while false means that no tweak may be
  // applied.
  EXPECT_TRUE(SystemRestoreHelper::CreateRestorePoint("x"));
  EXPECT_EQ(boxes_, (std::vector<std::string>{kQuestion}));
  EXPECT_EQ(world_.Calls().size(), 0u);
  // Start is still absent, so declining did not even write the default.
  EXPECT_EQ(StartOf("VSS"), std::nullopt);

  answer_ = platform::MessageBoxResult::Yes;
  boxes_.clear();
  // With yes answered and swprv gone, the run must stop before PowerShell starts and leave
  // EventSystem at 4.
  ASSERT_EQ(reg::RootKey(reg::Hive::LocalMachine).DeleteTree(std::string(kServices) + "swprv"), reg::RegistryStatus::Ok);
  EXPECT_FALSE(SystemRestoreHelper::CreateRestorePoint("x"));
  EXPECT_EQ(boxes_, (std::vector<std::string>{kQuestion, Failed("The swprv service it needs is not installed on this PC.")}));
  EXPECT_EQ(world_.Calls().size(), 0u);
  EXPECT_EQ(StartOf("EventSystem"), RegistryValue::DWord(4));
}

// The fallback is used for a number that is no startup type (7), for a string even if it reads
// "2", and for a missing value. Zero is a real type, Boot, and must not be taken for missing.
TEST_F(RestorePointTest, ReadStartTakesOnlyKnownNumbers) {
  PutService("A", RegistryValue::DWord(7));
  PutService("B", RegistryValue::String("2"));
  PutService("C", std::nullopt);
  PutService("D", RegistryValue::DWord(0));
  for (const auto& [name, expected] : std::vector<std::pair<std::string, ServiceStartupType>>{
           {"A", ServiceStartupType::Manual}, {"B", ServiceStartupType::Manual},
           {"C", ServiceStartupType::Manual}, {"D", ServiceStartupType::Boot}}) {
    auto key = reg::OpenKey(reg::Hive::LocalMachine, std::string(kServices) + name, reg::KeyAccess::Read);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(SystemRestoreHelper::ReadStart(key.value(), ServiceStartupType::Manual), expected) << name;
  }
  // Inside a single-quoted PowerShell string a quote is written twice; a single one would end the
  // description early.
  EXPECT_NE(SystemRestoreHelper::BuildScript("it's").find("-Description 'it''s'"), std::string::npos);
}

class PowerPlanTest : public ::testing::Test {
protected:
  void SetUp() override {
    world_.InstallSystemTools();
  }
  // The source lambdas capture a plan path local to the test, so they must not be called once it
  // has ended.
  void TearDown() override { PowerPlanService::SetPlanFileSource({}); }
  testing::StandInWorld world_;
};

TEST_F(PowerPlanTest, ImportsUnderANewGuidAndActivatesIt) {
  // The folder and file names contain spaces, so the path must be quoted to arrive as the single
  // argument checked below.
  const auto plan = world_.root() / "Program Data" / "profiles" / "Vexil Plan.pow";
  fs::create_directories(plan.parent_path());
  std::ofstream(plan) << "plan";
  PowerPlanService::SetPlanFileSource([&] { return plan; });
  // get() waits for the work and rethrows its exception, if there is one.
  PowerPlanService::ImportAndActivateAsync().get();
  const auto calls = world_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][1], "/import");
  EXPECT_EQ(calls[0][2], plan.string());
  const auto guid = calls[0][3];
  EXPECT_EQ(calls[1], (std::vector<std::string>{"powercfg", "/setactive", guid}));
  std::ifstream active(world_.RecordDir() / "powercfg-active");
  std::string line;
  std::getline(active, line);
  EXPECT_EQ(line, guid);

  // Calls 0 and 1 belong to the first run, so call 2 is the second import, and its GUID must be
  // new.
  PowerPlanService::ImportAndActivate();  // every run imports one more plan
  EXPECT_NE(world_.Calls()[2][3], guid);
}

TEST_F(PowerPlanTest, FailuresAreReported) {
  // No plan source is set yet. The inner catch compares the message and throws again so that
  // EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          PowerPlanService::ImportAndActivateAsync().get();
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()), PowerPlanService::kNotDelivered);
          throw;
        }
      },
      InvalidOperationError);
  EXPECT_EQ(world_.Calls().size(), 0u);

  // An exception from the source passes through to the caller as it is.
  PowerPlanService::SetPlanFileSource([]() -> fs::path { throw std::runtime_error("download failed"); });
  EXPECT_THROW(PowerPlanService::ImportAndActivate(), std::runtime_error);

  const auto plan = world_.root() / "plan.pow";
  std::ofstream(plan) << "plan";
  PowerPlanService::SetPlanFileSource([&] { return plan; });
  world_.WriteFile("answers/powercfg.code", "1");
  try {
    PowerPlanService::ImportAndActivate();
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "Importing the power plan failed (powercfg exit code 1).");
  }
  EXPECT_EQ(world_.CallsOf("powercfg"), 1u);  // nothing activated after a failed import

  // A tool that cannot be started is reported as ProcessStartError, unlike one that ran and gave
  // an exit code.
  fs::remove(world_.System32() / "powercfg.exe");
  EXPECT_THROW(PowerPlanService::ImportAndActivate(), ProcessStartError);
}

}  // namespace
}  // namespace vexil::tweaks
