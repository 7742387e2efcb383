// The display adapters under the class key: which makers are present, the seeding of a fresh
// machine from WMI, and the Radeon frames option on every Radeon adapter.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_machine_root.h"
#include "features/gpu/gpu_presence_service.h"
#include "features/gpu/radeon_gpu_service.h"
#include "features/machine/wmi_helper.h"
#include "platform/registry.h"
#include "platform/wmi.h"
#include "util/error.h"

namespace vexil::features {
namespace {

namespace reg = platform::registry;
// Held as a std::string so the helpers can append a backslash and a subkey name with +.
const std::string kClass(GpuPresenceService::kDisplayClassKey);

// The services take no adapter list: a test writes registry keys through Put and Adapter, calls
// the static methods, then reads the outcome back through Get or Umd.
class GpuTest : public ::testing::Test {
protected:
  // Reset on both sides of a test, so that nothing WmiHelper holds from one test can reach the
  // next.
  void SetUp() override { WmiHelper::ResetForTests(); }
  void TearDown() override { WmiHelper::ResetForTests(); }

  // The key may already exist, as several tests write to the same one twice. A failed ASSERT here
  // leaves only this helper, not the calling test, so the test body still runs on after the
  // failure is reported.
  static void Put(const std::string& path, const std::string& name, const reg::RegistryValue& value) {
    auto key = reg::CreateKey(reg::Hive::LocalMachine, path, reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue(name, value), reg::RegistryStatus::Ok);
  }
  static void Adapter(const std::string& sub, const std::string& desc) {
    Put(kClass + "\\" + sub, "DriverDesc", reg::RegistryValue::String(desc));
  }
  // A missing key, a missing value and a failed read all come back as nullopt.
  static std::optional<reg::RegistryValue> Get(const std::string& path, const std::string& name) {
    auto key = reg::OpenKey(reg::Hive::LocalMachine, path, reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto v = key.value().GetValue(name);
    if (!v.ok()) return std::nullopt;
    return v.value();
  }
  static std::optional<reg::RegistryValue> Umd(const std::string& sub, const std::string& name) {
    return Get(kClass + "\\" + sub + "\\UMD", name);
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both WMI resets run
  // while it is in place.
  testing::TempMachineRoot root_;
};

TEST_F(GpuTest, PresenceFromDriverDescriptions) {
  struct Case {
    std::vector<std::string> descs;
    GpuPresence expected;
  };
  // GpuPresence takes NVIDIA first and Radeon second. Makers match in any letter case, Intel sets
  // neither flag, and the last row shows that the flags add up over several adapters.
  const std::vector<Case> cases = {
      {{}, {false, false}},
      {{"Intel(R) UHD Graphics"}, {false, false}},
      {{"NVIDIA GeForce RTX 4070"}, {true, false}},
      {{"nvidia geforce rtx 4070"}, {true, false}},
      {{"AMD Radeon RX 7800 XT"}, {false, true}},
      {{"Intel(R) UHD Graphics", "AMD RADEON(TM) Graphics", "NVIDIA GeForce RTX 3060 Laptop GPU"}, {true, true}},
  };
  for (const auto& c : cases) {
    // Each row gets a root of its own, so adapters left by one row cannot count in the next.
    testing::TempMachineRoot root;
    int i = 0;
    for (const auto& d : c.descs) {
      char sub[16];  // room for any int, so the compiler sees no truncation
      std::snprintf(sub, sizeof sub, "%04d", i++);
      Adapter(sub, d);
    }
    EXPECT_EQ(GpuPresenceService::Detect(), c.expected) << ::testing::PrintToString(c.descs);
  }
}

TEST_F(GpuTest, UnreadableAndOddSubkeysArePassedOver) {
  Adapter("0000", "AMD Radeon RX 7800 XT");
  // Neither the name nor the value type is that of an adapter: the scan has to step over this
  // subkey and still reach 0001.
  Put(kClass + "\\Properties", "DriverDesc", reg::RegistryValue::DWord(1));
  Adapter("0001", "NVIDIA GeForce RTX 4070");
  ASSERT_EQ(reg::SetAccessList(reg::Hive::LocalMachine, kClass + "\\0001", {true, true, true, true}), reg::RegistryStatus::Ok);
  // The privileged fallback still reads the protected adapter.
  EXPECT_EQ(GpuPresenceService::Detect(), (GpuPresence{true, true}));
  EXPECT_EQ(RadeonGpuService::GetRadeonSubKeyNames(), std::vector<std::string>{"0000"});
}

TEST_F(GpuTest, AFreshMachineLearnsItsAdaptersFromWmi) {
  // An ofstream creates a file but not its directory, so the directory comes first. The stream
  // below is a temporary that closes at the end of its statement, so the text is written out
  // before the seeding reads it.
  std::filesystem::create_directories(platform::wmi::OverrideFile("Win32_VideoController").parent_path());
  std::ofstream(platform::wmi::OverrideFile("Win32_VideoController"))
      << "Name=Intel(R) UHD Graphics 770\nPNPDeviceID=PCI\\VEN_8086&DEV_4680\n\n"
      << "Name=\nPNPDeviceID=PCI\\VEN_1234&DEV_1111\n\n"
      << "Name=AMD Radeon RX 7800 XT\nPNPDeviceID=PCI\\VEN_1002&DEV_747E\n";
  // The second record has an empty name and uses up no number, which is why the AMD adapter lands
  // in 0001 and not in 0002.
  ASSERT_TRUE(GpuPresenceService::SeedDisplayAdapters());
  EXPECT_EQ(Get(kClass + "\\0000", "DriverDesc"), reg::RegistryValue::String("Intel(R) UHD Graphics 770"));
  EXPECT_EQ(Get(kClass + "\\0001", "DriverDesc"), reg::RegistryValue::String("AMD Radeon RX 7800 XT"));
  EXPECT_EQ(Get(kClass + "\\0001", "MatchingDeviceId"), reg::RegistryValue::String("PCI\\VEN_1002&DEV_747E"));
  EXPECT_EQ(GpuPresenceService::Detect(), (GpuPresence{false, true}));

  // Seeding again leaves what the machine now holds alone.
  Adapter("0001", "NVIDIA GeForce RTX 4070");
  // Finding adapters already there still counts as success. Had the WMI list been written again,
  // 0001 would be AMD once more and Detect would give {false, true}.
  ASSERT_TRUE(GpuPresenceService::SeedDisplayAdapters());
  EXPECT_EQ(GpuPresenceService::Detect(), (GpuPresence{true, false}));
}

TEST_F(GpuTest, FramesReadFromTheFirstAdapterThatHoldsThem) {
  EXPECT_EQ(RadeonGpuService::GetPreRenderedFrames(), std::nullopt) << "no Radeon adapter";
  Adapter("0000", "AMD Radeon RX 6600");
  Adapter("0001", "NVIDIA GeForce RTX 4070");
  Adapter("0002", "AMD Radeon RX 7800 XT");
  Put(kClass + "\\0001\\UMD", "Main3D_DEF", reg::RegistryValue::String("7"));  // not a Radeon
  EXPECT_EQ(RadeonGpuService::GetPreRenderedFrames(), std::nullopt);
  // 0000 comes first but holds no value, so the read moves on to 0002.
  Put(kClass + "\\0002\\UMD", "Main3D_DEF", reg::RegistryValue::String("1"));
  EXPECT_EQ(RadeonGpuService::GetPreRenderedFrames(), "1");
  EXPECT_EQ(RadeonGpuService::GetRadeonSubKeyNames(), (std::vector<std::string>{"0000", "0002"}));
}

TEST_F(GpuTest, FramesWrittenOnEveryRadeonAdapter) {
  Adapter("0000", "AMD Radeon RX 6600");
  Adapter("0001", "NVIDIA GeForce RTX 4070");
  Adapter("0002", "AMD Radeon RX 7800 XT");
  // Blanks around the digit are dropped. The digit is stored as text in FlipQueueSize and
  // Main3D_DEF, and in Main3D as its character code followed by a zero byte, so 2 becomes 50, 0.
  RadeonGpuService::SetPreRenderedFrames(" 2 ");
  for (const char* sub : {"0000", "0002"}) {
    EXPECT_EQ(Umd(sub, "FlipQueueSize"), reg::RegistryValue::String("2")) << sub;
    EXPECT_EQ(Umd(sub, "Main3D_DEF"), reg::RegistryValue::String("2")) << sub;
    EXPECT_EQ(Umd(sub, "Main3D"), reg::RegistryValue::Binary({50, 0})) << sub;
  }
  EXPECT_EQ(Umd("0001", "FlipQueueSize"), std::nullopt);
  EXPECT_EQ(RadeonGpuService::GetPreRenderedFrames(), "2");

  // A leading plus is accepted. With 48 for 0 and 57 for 9, both ends of the allowed range are
  // covered.
  RadeonGpuService::SetPreRenderedFrames("+0");
  EXPECT_EQ(Umd("0002", "Main3D"), reg::RegistryValue::Binary({48, 0}));
  RadeonGpuService::SetPreRenderedFrames("9");
  EXPECT_EQ(Umd("0002", "Main3D"), reg::RegistryValue::Binary({57, 0}));
}

TEST_F(GpuTest, ValuesThatAreNoSingleDigitAreRefusedBeforeAnyWrite) {
  Adapter("0000", "AMD Radeon RX 6600");
  RadeonGpuService::SetPreRenderedFrames("3");
  // Each of these has to end in ArgumentError; an exception of another type would escape the catch
  // and fail the test. The message repeats the input as given, blanks included.
  for (const std::string bad : {"three", "", " ", "10", "-1", "2.5", "0x3", "99999999999", "3 4"}) {
    try {
      RadeonGpuService::SetPreRenderedFrames(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid pre-rendered-frames value: " + bad);
    }
  }
  EXPECT_EQ(Umd("0000", "Main3D_DEF"), reg::RegistryValue::String("3")) << "nothing changed";
}

TEST_F(GpuTest, NoneDeletesTheValuesThatExist) {
  Adapter("0000", "AMD Radeon RX 6600");
  Put(kClass + "\\0000\\UMD", "Main3D", reg::RegistryValue::Binary({50, 0}));
  Put(kClass + "\\0000\\UMD", "Other", reg::RegistryValue::DWord(1));
  // nullopt removes the setting. Only Main3D exists here, so the call must cope with the other two
  // values being absent and must leave Other alone.
  RadeonGpuService::SetPreRenderedFrames(std::nullopt);
  EXPECT_EQ(Umd("0000", "Main3D"), std::nullopt);
  EXPECT_EQ(Umd("0000", "Other"), reg::RegistryValue::DWord(1));
  EXPECT_EQ(RadeonGpuService::GetPreRenderedFrames(), std::nullopt);
}

TEST_F(GpuTest, WithoutARadeonAdapterWritingDoesNothing) {
  Adapter("0000", "NVIDIA GeForce RTX 4070");
  RadeonGpuService::SetPreRenderedFrames("2");
  EXPECT_EQ(Umd("0000", "Main3D_DEF"), std::nullopt);
}

}  // namespace
}  // namespace vexil::features
