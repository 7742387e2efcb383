/*
 * Builds the description of the machine (account, Windows release, hardware, running build) from
 * faked sources and compares it with exact values or JSON. Each fixture test writes WMI classes as
 * text files, registry values and a PowerShell answer, then calls UserInformationService::Current
 * or one of the services that fill in a part of it. The service keeps a finished description for
 * later callers, so a test that changes an input must reset it first or it reads the previous
 * result. Several tests rest on that kept result and count PowerShell runs to tell a reused
 * description from a rebuilt one.
 */
#include "features/machine/user_information_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "backend/support/fixtures.h"
#include "common/stand_in_world.h"
#include "core/native_dialog.h"
#include "core/system_directories.h"
#include "features/machine/wmi_helper.h"
#include "json/vexil_json_context.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wmi.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;
using testing::ScopedEnv;
using testing::WriteText;

// One test's machine: WMI overrides, the CurrentVersion key, a PowerShell stand-in that can
// be installed in the system folder or left out, and the boxes shown.
class InfoWorld : public ::testing::Test {
protected:
  void SetUp() override {
    // Both services hold state for the whole process, so it is cleared before a test as well as
    // after it; otherwise a description built for another test's root could be returned here.
    shell::SystemDirectories::ResetForTests();
    UserInformationService::ResetForTests();
    fs::create_directories(Bin());
    shell::NativeDialog::SetBoxForTests([this](void*, std::string_view text, std::string_view, std::uint32_t) {
      // The box can be asked for from several threads at once, as in the test with four
      // IsWmiAvailable callers, so the list is guarded.
      std::lock_guard lock(boxesMutex_);
      boxes_.emplace_back(text);
      return 1;
    });
    // Nothing comes from this machine's own classes unless a test says so.
    for (const char* cls : {"Win32_Processor", "Win32_Baseboard", "Win32_PhysicalMemory", "Win32_VideoController",
                            "Win32_DiskDrive", "Win32_ComputerSystem"})
      Wmi(cls, "");
  }
  void TearDown() override {
    // The callback captures this fixture, so it is taken out before the fixture is destroyed.
    shell::NativeDialog::SetBoxForTests({});
    UserInformationService::ResetForTests();
    shell::SystemDirectories::ResetForTests();
  }

  fs::path Bin() const { return world_.root() / "bin"; }

  // Replaces the whole content of one class. The text holds Name=Value lines, and a blank line
  // starts the next instance; an empty text means the class has no instances.
  void Wmi(const std::string& cls, const std::string& instances) { WriteText(platform::wmi::OverrideFile(cls), instances); }

  // PowerShell is installed and answers with these texts from now on.
  void PowerShell(const std::string& out, const std::string& err = "") {
    // The answer is in place before the tool is installed. Until this helper runs there is no
    // PowerShell in the system folder, which is how a test gets a refused start.
    world_.Answer("powershell", out, 0, err);
    world_.InstallSystemTools();
  }
  // The command text of each PowerShell run.
  std::vector<std::string> PowerShellCalls() const {
    // A recorded call is the tool's name followed by its arguments. Only calls with a single
    // argument count here, which is the command text.
    std::vector<std::string> commands;
    for (const auto& call : world_.Calls())
      if (call.size() == 2 && call[0] == "powershell") commands.push_back(call[1]);
    return commands;
  }
  std::vector<std::string> Boxes() {
    // Returns a copy made under the lock, so a caller can inspect it while other threads may still
    // add boxes.
    std::lock_guard lock(boxesMutex_);
    return boxes_;
  }
  static std::string Json(const auto& value) { return json::JsonHelper::Serialize(value); }

  testing::StandInWorld world_;
  // Members are initialised in the order they are declared, and Bin() reads world_, so world_ has
  // to stay above this line.
  ScopedEnv path_{"PATH", Bin().string() + ":/usr/bin:/bin"};
  // Together with the domain below this gives RIG\tester, the account expected whenever WMI names
  // no user.
  ScopedEnv user_{"VEXIL_USER_NAME", "tester"};
  ScopedEnv domain_{"VEXIL_USER_DOMAIN", "RIG"};
  std::mutex boxesMutex_;
  std::vector<std::string> boxes_;
};

// One machine per vendor and disk mix, from the WMI classes and PowerShell's answer to the
// hardware description sent with a login.
struct MachineCase {
  // The strings up to Disks are the instance texts of the five WMI classes, the next two are
  // PowerShell's output and error text, and Hardware is the exact JSON expected from them.
  const char* Label;
  std::string Processor, Board, Memory, Video, Disks, PowerShellOut, PowerShellErr;
  const char* Hardware;
};

TEST_F(InfoWorld, HardwareFromEachVendorAndDiskMix) {
  // The rows pin which texts are trimmed. Processor and board names lose their padding, while part
  // numbers, serial numbers and disk models keep theirs. PowerShell's lines are trimmed before
  // they are compared with the models, so "  SanDisk Cruzer USB Device  " matches, but the WMI
  // model "Kingston DataTraveler 3.0  " does not match "Kingston DataTraveler 3.0" and stays not
  // removable. Error text is not read as a list of models.
  const MachineCase cases[] = {
      {"intel, nvidia and a basic adapter, one usb stick, a null part number",
       "Name=  Intel(R) Core(TM) i9-14900K  \nProcessorID=BFEBFBFF000B0671\n",
       "Product= ROG MAXIMUS Z790 HERO \n",
       "PartNumber=CMK32GX5M2B6000C36 \nCapacity=17179869184\n\nCapacity=17179869184\n",
       "Name=NVIDIA GeForce RTX 4090\nPNPDeviceID=PCI\\VEN_10de&DEV_2684&SUBSYS_16F110DE&REV_A1\\4&1\n\n"
       "Name=Microsoft Basic Display Adapter\nPNPDeviceID=ROOT\\BASICDISPLAY\\0000\n",
       "Model=Samsung SSD 990 PRO 2TB\nSerialNumber=  S6Z2NF0W123456 \n\nModel=SanDisk Cruzer USB Device\nSerialNumber=4C53\n",
       "\r\nSanDisk Cruzer USB Device\r\n  SanDisk Cruzer USB Device  \r\n", "",
       R"({"cpu":{"name":"Intel(R) Core(TM) i9-14900K","id":"BFEBFBFF000B0671"},)"
       R"("gpus":[{"name":"NVIDIA GeForce RTX 4090","vendorId":"VEN_10DE","deviceId":"DEV_2684"},)"
       R"({"name":"Microsoft Basic Display Adapter","vendorId":"VEN_N/A","deviceId":"DEV_N/A"}],)"
       R"("baseboard":"ROG MAXIMUS Z790 HERO",)"
       R"("storage":[{"model":"Samsung SSD 990 PRO 2TB","serialNumber":"  S6Z2NF0W123456 ","isRemovable":false},)"
       R"({"model":"SanDisk Cruzer USB Device","serialNumber":"4C53","isRemovable":true}],)"
       R"("ram":[{"partNumber":"CMK32GX5M2B6000C36 ","capacity":"17179869184"},{"partNumber":"","capacity":"17179869184"}]})"},
      {"amd with lower-case ids, a padded wmi model, error text naming a disk",
       "Name=AMD Ryzen 9 7950X3D 16-Core Processor\nProcessorID=178BFBFF00A60F12\n", "Product=PRIME X670E-PRO WIFI\n",
       "PartNumber=F5-6000J3038F16G\nCapacity=17179869184\n",
       "Name=AMD Radeon RX 7900 XTX\nPNPDeviceID=pci\\ven_1002&dev_744c&subsys_0e3a1002&rev_c8\\6&2\n",
       "Model=Kingston DataTraveler 3.0  \nSerialNumber=\n\nModel=Get-Disk : Access is denied.\nSerialNumber=X\n",
       "Kingston DataTraveler 3.0\n", "Get-Disk : Access is denied.\n",
       R"({"cpu":{"name":"AMD Ryzen 9 7950X3D 16-Core Processor","id":"178BFBFF00A60F12"},)"
       R"("gpus":[{"name":"AMD Radeon RX 7900 XTX","vendorId":"VEN_1002","deviceId":"DEV_744C"}],)"
       R"("baseboard":"PRIME X670E-PRO WIFI",)"
       R"("storage":[{"model":"Kingston DataTraveler 3.0  ","serialNumber":"","isRemovable":false},)"
       R"({"model":"Get-Disk : Access is denied.","serialNumber":"X","isRemovable":false}],)"
       R"("ram":[{"partNumber":"F5-6000J3038F16G","capacity":"17179869184"}]})"},
      {"a virtual machine with nothing to report", "", "", "", "", "Model=\n", "", "",
       R"({"cpu":{"name":"","id":""},"gpus":[],"baseboard":"","storage":[{"model":"","serialNumber":"","isRemovable":false}],"ram":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // Without this the second row would get the description kept from the first, and its new
    // inputs would go unread.
    UserInformationService::ResetForTests();
    Wmi("Win32_Processor", c.Processor);
    Wmi("Win32_Baseboard", c.Board);
    Wmi("Win32_PhysicalMemory", c.Memory);
    Wmi("Win32_VideoController", c.Video);
    Wmi("Win32_DiskDrive", c.Disks);
    PowerShell(c.PowerShellOut, c.PowerShellErr);
    EXPECT_EQ(Json(UserInformationService::Current()->Hardware), c.Hardware);
  }
  // Checked once after the loop: not even the machine with empty classes counts as one without
  // WMI, so no box was shown for it.
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(InfoWorld, RemovableQueryRunsPowerShellHiddenWithTheVolumeQuery) {
  PowerShell("");
  (void)HardwareInformationService::RemovableDiskModels();
  // Exactly one run, asserted before the element is read, since indexing an empty list would be
  // undefined.
  ASSERT_EQ(PowerShellCalls().size(), 1u);
  EXPECT_EQ(PowerShellCalls()[0],
            "Get-Volume | Where-Object { $_.DriveType -eq 'Removable' } | "
            "ForEach-Object { Get-Partition -DriveLetter $_.DriveLetter | Get-Disk | Select-Object -ExpandProperty Model }");
}

TEST_F(InfoWorld, RefusedPowerShellStartDegradesAndIsTriedAgain) {
  Wmi("Win32_DiskDrive", "Model=SanDisk Cruzer USB Device\nSerialNumber=1\n");
  Wmi("Win32_Processor", "Name=Intel\n");
  // No PowerShell installed: the start is refused, yet the description goes out.
  auto first = UserInformationService::Current();
  ASSERT_EQ(first->Hardware.Storage.size(), 1u);
  // The disk is listed although nothing could say whether it is removable; the flag falls back to
  // false instead of the disk being dropped.
  EXPECT_FALSE(first->Hardware.Storage[0].IsRemovable);
  EXPECT_EQ(first->Hardware.Cpu.Name, "Intel");

  PowerShell("SanDisk Cruzer USB Device\n");
  auto second = UserInformationService::Current();
  // Compares the pointers, not the contents: a different object shows that the description made
  // without PowerShell was not kept.
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->Hardware.Storage[0].IsRemovable);
  // Now whole, it is kept: no further PowerShell run.
  EXPECT_EQ(UserInformationService::Current(), second);
  // The refused start left no record and the third call was served from the kept description, so
  // only the run behind the second one is counted.
  EXPECT_EQ(PowerShellCalls().size(), 1u);
}

// A query that never ends is ended at its limit and taken as naming no disk for the rest of
// the run: the build (and its lock) is not held for good, and no later login waits again.
TEST_F(InfoWorld, AHungRemovableDiskQueryEndsAtItsLimitAndCountsAsAnswered) {
  Wmi("Win32_DiskDrive", "Model=SanDisk Cruzer USB Device\nSerialNumber=1\n");
  // The answer names the disk on purpose. If output were taken from the hung run or from a later
  // one, IsRemovable would turn true and the test would notice.
  PowerShell("SanDisk Cruzer USB Device\n");
  world_.Hang("powershell");
  UserInformationService::RemovableDiskQueryLimit().SetForTests(std::chrono::milliseconds(200));
  const auto first = UserInformationService::Current();
  // The limit is shared by the whole process, so the default comes back as soon as the one slow
  // call is over.
  UserInformationService::RemovableDiskQueryLimit().SetForTests(std::nullopt);
  ASSERT_EQ(first->Hardware.Storage.size(), 1u);
  EXPECT_FALSE(first->Hardware.Storage[0].IsRemovable) << "no removable disks";

  // From here PowerShell would answer at once with the disk's name, so an unchanged result below
  // can only mean that it was not asked again.
  std::filesystem::remove(world_.RecordDir() / "answers" / "powershell.hang");
  EXPECT_EQ(UserInformationService::Current(), first);
  // The empty answer is kept for the disk query itself too, not just inside the finished
  // description.
  EXPECT_TRUE(HardwareInformationService::RemovableDiskModels().empty());
  EXPECT_EQ(PowerShellCalls().size(), 1u);
}

// The login waits for the query before it asks the server; the page gives the login its
// default wait, which the query alone must stay well under.
TEST(RemovableDiskQueryLimit, StaysUnderThePagesWaitForALogin) {
  // Reads the page's script from the source tree, so a change of the wait there is checked against
  // the limit here without a second copy of the number.
  std::ifstream core(std::filesystem::path(VEXIL_SOURCE_DIR) / "ui/js/core.js");
  std::stringstream text;
  text << core.rdbuf();
  std::smatch wait;
  const std::string js = text.str();
  // Fails if the constant is renamed or written in another form, so the comparison below cannot be
  // passed over silently.
  ASSERT_TRUE(std::regex_search(js, wait, std::regex(R"(DEFAULT_TIMEOUT_MS = (\d+);)")));
  const std::chrono::milliseconds page(std::stol(wait[1]));
  // The query may take at most half of the page's wait, which leaves the other half for the rest
  // of the login. With a limit of 5 seconds the page would have to wait at least 10.
  EXPECT_LE(UserInformationService::RemovableDiskQueryLimit().Get() * 2, page);
}

TEST_F(InfoWorld, ConcurrentFirstCallersShareOneBuildAndOnePowerShellRun) {
  PowerShell("Stick\n");
  // Each thread writes its own slot and the slots are read after the joins, so the vector needs no
  // lock. It is sized beforehand, so no slot moves while a thread holds a reference to it.
  std::vector<std::shared_ptr<const UserInformation>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = UserInformationService::Current(); });
  for (auto& t : threads) t.join();
  // Equal pointers mean that all eight callers got the same object, not eight equal ones.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(PowerShellCalls().size(), 1u);
}

TEST_F(InfoWorld, AccountFromComputerSystemOrTheProcess) {
  // At most two parts of the reported name are kept, so A\B\C gives A\B. An empty name, an
  // instance without the property and a class without instances all fall back to the account of
  // the process.
  const std::pair<std::string, std::string> cases[] = {
      {"UserName=CONTOSO\\alice\n", "CONTOSO\\alice"},
      {"UserName=A\\B\\C\n", "A\\B"},
      {"UserName=\n", "RIG\\tester"},
      {"Name=PC\n", "RIG\\tester"},  // a null user, as in some remote sessions
      {"", "RIG\\tester"},
  };
  for (const auto& [reported, username] : cases) {
    SCOPED_TRACE(reported);
    UserInformationService::ResetForTests();
    Wmi("Win32_ComputerSystem", reported);
    EXPECT_EQ(WindowsInformationService::Windows().Username, username);
  }
}

TEST_F(InfoWorld, PnpDeviceIds) {
  // A pair needs VEN_ with four hex digits and, later on the same line, DEV_ with four hex digits;
  // failing either, both parts read N/A. The result is in upper case and extra digits are cut, so
  // VEN_12345 gives VEN_1234. In the row with \r and \n, VEN_10DE is cut off from any device by
  // the \r, and DEV_3333 lies behind the \n, which leaves VEN_1002 with DEV_2222.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"PCI\\VEN_10de&DEV_2684&SUBSYS_16F110DE&REV_A1", "VEN_10DE", "DEV_2684"},
      {"pci\\ven_1002&dev_744c", "VEN_1002", "DEV_744C"},
      {"PCI\\VEN_8086&DEV_A780&SUBSYS_DEV_1234", "VEN_8086", "DEV_1234"},  // the last DEV_ part
      {"ROOT\\BASICDISPLAY\\0000", "VEN_N/A", "DEV_N/A"},
      {"", "VEN_N/A", "DEV_N/A"},
      {"   ", "VEN_N/A", "DEV_N/A"},
      {"PCI\\VEN_10DE\n&DEV_2684", "VEN_N/A", "DEV_N/A"},  // no match across a line break
      {"VEN_10DE\rDEV_1111 VEN_1002 DEV_2222\nDEV_3333", "VEN_1002", "DEV_2222"},
      {"VEN_10DEDEV_2684", "VEN_10DE", "DEV_2684"},
      {"VEN_10D&DEV_2684 VEN_abcd", "VEN_N/A", "DEV_N/A"},
      {"xVEN_XYZW VEN_12345DEV_678G DEV_9999", "VEN_1234", "DEV_9999"},
      // A firmware that reports a huge id must not exhaust the stack.
      {"PCI\\VEN_10DE&" + std::string(200'000, 'x') + "&DEV_2684", "VEN_10DE", "DEV_2684"},
      {std::string(200'000, 'x'), "VEN_N/A", "DEV_N/A"},
      {[] { std::string s; for (int i = 0; i < 40'000; ++i) s += "VEN_1234"; return s; }(), "VEN_N/A", "DEV_N/A"},
  };
  for (const auto& [pnp, vendor, device] : cases) {
    SCOPED_TRACE(pnp);
    EXPECT_EQ(HardwareInformationService::ParsePnpDeviceId(pnp), std::make_pair(vendor, device));
  }
}

TEST_F(InfoWorld, WindowsReleaseAndInstallDateFromTheRegistry) {
  constexpr std::string_view kKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct Case {
    const char* Label;
    // An empty optional leaves the value out of the key, which is a different case from a value of
    // the wrong kind.
    std::optional<registry::RegistryValue> Version, Installed;
    const char* Release;
    const char* Time;
  };
  // InstallDate counts seconds since 1970: 1700000000 is 2023-11-14 22:13:20 UTC. An absent value
  // counts as 0 and gives 1970, while one that is no number or too large for a date gives year 1.
  const Case cases[] = {
      {"both", registry::RegistryValue::String("23H2"), registry::RegistryValue::DWord(1700000000), "23H2",
       "2023-11-14T22:13:20+00:00"},
      {"no release", std::nullopt, registry::RegistryValue::DWord(1700000000), "N/A", "2023-11-14T22:13:20+00:00"},
      {"no install date", registry::RegistryValue::String("24H2"), std::nullopt, "24H2", "1970-01-01T00:00:00+00:00"},
      {"install date of a wrong kind", registry::RegistryValue::String("22H2"),
       registry::RegistryValue::Binary({1, 2}), "22H2", "0001-01-01T00:00:00+00:00"},
      {"an out-of-range count", registry::RegistryValue::String("21H2"),
       registry::RegistryValue::QWord(0x7FFFFFFFFFFFFFFFull), "21H2", "0001-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    (void)registry::RootKey(registry::Hive::LocalMachine).DeleteTree(kKey);
    // Starts from a new key, so a row without a release cannot pick up the value that the row
    // before it wrote.
    auto key = registry::CreateKey(registry::Hive::LocalMachine, kKey, registry::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    if (c.Version) { ASSERT_EQ(key.value().SetValue("DisplayVersion", *c.Version), registry::RegistryStatus::Ok); }
    if (c.Installed) { ASSERT_EQ(key.value().SetValue("InstallDate", *c.Installed), registry::RegistryStatus::Ok); }
    auto [release, installed] = WindowsInformationService::GetWindowsUserInfo();
    EXPECT_EQ(release, c.Release);
    EXPECT_EQ(installed.ToString(), c.Time);
  }
  // Removes the key itself. The install date then reads as year 1, not as 1970, which is the
  // result for a key that merely lacks the value.
  ASSERT_EQ(registry::RootKey(registry::Hive::LocalMachine).DeleteTree(kKey), registry::RegistryStatus::Ok);
  auto [release, installed] = WindowsInformationService::GetWindowsUserInfo();
  EXPECT_EQ(release, "N/A");
  EXPECT_EQ(installed.ToString(), "0001-01-01T00:00:00+00:00");
}

TEST_F(InfoWorld, WithoutWmiTheBoxShowsOnceAndTheDescriptionStillGoesOut) {
  // The text of this file comes back as the technical details in the box, without its line end.
  WriteText(world_.root() / "wmi" / "unavailable", "The RPC server is unavailable. (0x800706BA)\n");
  PowerShell("");
  std::vector<std::thread> threads;
  // Four threads find WMI unavailable and the later build asks too, yet a single box may appear
  // for all of them.
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)WmiHelper::IsWmiAvailable(); });
  for (auto& t : threads) t.join();
  auto info = UserInformationService::Current();

  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0],
            "Windows Management Instrumentation (WMI) is required but is not available.\n\nPlease ensure the Winmgmt "
            "service is enabled and try again.\n\nTechnical details:\nThe RPC server is unavailable. (0x800706BA)");
  EXPECT_EQ(Json(info->Hardware), R"({"cpu":{"name":"","id":""},"gpus":[],"baseboard":"","storage":[],"ram":[]})");
  // The account is still known, because it comes from the process when WMI gives none.
  EXPECT_EQ(info->Windows.Username, "RIG\\tester");
}

TEST_F(InfoWorld, TheWholeDescriptionAndTheRunningBuild) {
  const fs::path exe = world_.root() / "tarvo-vexil";
  WriteText(exe, "x");
  const std::chrono::sys_seconds written = std::chrono::sys_days{std::chrono::year{2026} / 7 / 14} + std::chrono::hours{9};
  // The download timestamp is the executable's last write time, so it is set to a fixed moment
  // instead of depending on when the test runs.
  fs::last_write_time(exe, std::chrono::file_clock::from_sys(written));
  platform::process::SetExecutablePathForTesting(exe.string());
  Wmi("Win32_ComputerSystem", "UserName=RIG\\gamer\n");
  PowerShell("");
  const std::string text = Json(*UserInformationService::Current());
  // An empty path stands for an executable that cannot be located: the timestamp then falls back
  // to year 1. The nullopt below removes the override altogether.
  platform::process::SetExecutablePathForTesting("");
  EXPECT_EQ(DownloadInformationService::GetDownloadTimestamp().ToString(), "0001-01-01T00:00:00+00:00");
  platform::process::SetExecutablePathForTesting(std::nullopt);
  EXPECT_EQ(text,
            R"({"windows":{"username":"RIG\\gamer","version":"N/A","timestamp":"0001-01-01T00:00:00\u002B00:00"},)"
            R"("hardware":{"cpu":{"name":"","id":""},"gpus":[],"baseboard":"","storage":[],"ram":[]},)"
            R"("download":{"version":"2026.714.3","timestamp":"2026-07-14T09:00:00\u002B00:00"}})");
}

}  // namespace
}  // namespace vexil::features
