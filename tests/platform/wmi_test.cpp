/*
 * Checks WMI-style queries against hand-written data instead of the host's hardware. The fixture
 * points the provider at a folder in a temporary machine root, each test writes the files the
 * provider should read there, and a SELECT text then goes through a new connection and comes back
 * as rows of strings to compare. Files must be written before the query that is to see them.
 * Override files answer for a class by name, and one marker file turns the whole service off. The
 * Windows-only case uses a real thread, because COM apartments belong to threads.
 */
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/temp_machine_root.h"
#include "platform/window_kit.h"

namespace vexil::platform::wmi {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends and NUL bytes exactly as given. The stream is a temporary that
// closes at the end of the statement, so the bytes are written out before a following query reads
// them.
void Write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A DMI structure as the kernel exposes it: the formatted area, then its strings.
std::string Dmi(std::uint8_t type, std::size_t length, std::vector<std::pair<std::size_t, std::uint64_t>> numbers,
                std::vector<std::pair<std::size_t, std::size_t>> widths, std::vector<std::string> strings) {
  // Entry i of `numbers` (offset, value) takes its byte count from entry i of `widths`, so both
  // lists must keep the same order. Offset plus width must stay within `length`, as the writes are
  // not bounds-checked.
  std::string raw(length, '\0');
  raw[0] = static_cast<char>(type);
  raw[1] = static_cast<char>(length);
  // Values go in low byte first: 0x4000 at offset 0x0C with width 2 becomes 00 at 0x0C and 40 at
  // 0x0D.
  for (std::size_t i = 0; i < numbers.size(); ++i)
    for (std::size_t b = 0; b < widths[i].second; ++b)
      raw[numbers[i].first + b] = static_cast<char>((numbers[i].second >> (8 * b)) & 0xFF);
  // Each string ends in a NUL and one more NUL closes the set. An empty string therefore looks
  // like the end of the set, which is how an absent last string is expressed.
  for (const auto& s : strings) raw += s + '\0';
  raw += '\0';
  return raw;
}

// A memory device (type 17): size word, extended size, and the string indexes
// (locator 1, maker 2, serial 3, part number 4).
std::string MemoryDevice(std::uint16_t size, std::uint32_t extendedMb, std::vector<std::string> strings) {
  return Dmi(17, 0x28, {{0x0C, size}, {0x1C, extendedMb}, {0x10, 1}, {0x17, 2}, {0x18, 3}, {0x1A, 4}, {0x15, 6000}},
             {{0x0C, 2}, {0x1C, 4}, {0x10, 1}, {0x17, 1}, {0x18, 1}, {0x1A, 1}, {0x15, 2}}, std::move(strings));
}

class WmiStandIn : public ::testing::Test {
protected:
  void SetUp() override { SetSystemRootForTesting(system_); }
  void TearDown() override {
    // The setting lives outside the fixture object, so it is cleared before the folder it names is
    // deleted. The error code keeps a failed deletion from throwing out of the teardown.
    SetSystemRootForTesting({});
    std::error_code ec;
    fs::remove_all(system_, ec);
  }

  // Every instance's selected properties, "none" for no value.
  std::vector<std::vector<std::string>> Select(const std::string& query) {
    auto connection = WmiConnection::Connect(kCimV2Namespace);
    EXPECT_TRUE(connection.ok()) << connection.Error;
    if (!connection.ok()) return {};
    auto result = connection.Value->Query(query);
    EXPECT_TRUE(result.ok()) << query << ": " << result.Error;
    std::vector<std::vector<std::string>> out;
    // The lowered copy only serves to find " from " in either case; the property names are cut
    // from the original text.
    std::string lower = query;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto from = lower.find(" from ");
    std::vector<std::string> names;
    // 7 is the length of "SELECT ", so the query must start with exactly that many characters. For
    // "SELECT Name, SocketDesignation FROM ..." `from` is 30 and the list is the 23 characters
    // between.
    std::string list = query.substr(7, from - 7);
    for (std::size_t start = 0;;) {
      auto comma = list.find(',', start);
      std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      name.erase(0, name.find_first_not_of(' '));
      names.push_back(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A failed query has already been reported above and gives no rows here, so the caller's
    // comparison still runs.
    for (const auto& instance : result.Value.value_or(std::vector<WmiObject>{})) {
      std::vector<std::string> row;
      for (const auto& n : names) row.push_back(instance.Get(n).value_or("none"));
      out.push_back(row);
    }
    return out;
  }

  // Must stay declared before `system_`, whose initialiser calls `root_.path()`.
  testing::TempMachineRoot root_;
  fs::path system_ = root_.path() / "system";
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(WmiStandIn, AnswersFromProcSysAndTheDmiTables) {
#ifdef _WIN32
  GTEST_SKIP() << "the trees here stand in for /proc, /sys and the DMI tables, which Windows answers through its own WMI service";
#endif
  // Two logical processors share physical id 0, so one row is expected for them, not two.
  Write(system_ / "proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 7800X3D 8-Core Processor\n"
        "physical id\t: 0\ncpu cores\t: 8\nsiblings\t: 16\n\n"
        "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 7800X3D 8-Core Processor\nphysical id\t: 0\n\n");
  Write(system_ / "sys/class/dmi/id/board_name", "ROG STRIX B650E-F GAMING WIFI\n");
  Write(system_ / "sys/firmware/dmi/entries/4-0/raw", Dmi(4, 0x1A, {{0x04, 1}}, {{0x04, 1}}, {"AM5"}));
  // 0x4000 is 16384 MB, and times 1048576 that is the expected 17179869184 bytes. The blanks that
  // pad the part number must be gone from the answer.
  Write(system_ / "sys/firmware/dmi/entries/17-0/raw",
        MemoryDevice(0x4000, 0, {"DIMM_A1", "G Skill Intl", "00000000", "F5-6000J3038F16G    "}));
  Write(system_ / "sys/firmware/dmi/entries/17-1/raw", MemoryDevice(0, 0, {"DIMM_A2", "", "", ""}));  // empty slot
  // 0x7FFF says the size is in the extended field: 32768 MB, or 34359738368 bytes. The empty
  // fourth string makes the part number "none".
  Write(system_ / "sys/firmware/dmi/entries/17-2/raw", MemoryDevice(0x7FFF, 32768, {"DIMM_B1", "x", "y", ""}));
  const fs::path gpu = system_ / "sys/bus/pci/devices/0000:01:00.0";
  Write(gpu / "class", "0x030000\n");
  Write(gpu / "vendor", "0x10de\n");
  Write(gpu / "device", "0x2684\n");
  Write(gpu / "subsystem_vendor", "0x10de\n");
  Write(gpu / "subsystem_device", "0x16f1\n");
  Write(gpu / "revision", "0xa1\n");
  Write(system_ / "sys/bus/pci/devices/0000:00:1f.3/class", "0x040300\n");  // audio, not display
  Write(system_ / "sys/block/nvme0n1/device/model", "Samsung SSD 990 PRO 2TB                 \n");
  Write(system_ / "sys/block/nvme0n1/device/serial", "S6Z2NF0W123456\n");
  Write(system_ / "sys/block/loop0/size", "0\n");

  EXPECT_EQ(Select("SELECT Name, ProcessorId, SocketDesignation FROM Win32_Processor")[0][0],
            "AMD Ryzen 7 7800X3D 8-Core Processor");
  EXPECT_EQ(Select("SELECT Name, SocketDesignation FROM Win32_Processor"),
            (Rows{{"AMD Ryzen 7 7800X3D 8-Core Processor", "AM5"}}));
  EXPECT_EQ(Select("SELECT Product FROM Win32_BaseBoard"), (Rows{{"ROG STRIX B650E-F GAMING WIFI"}}));
  EXPECT_EQ(Select("SELECT PartNumber, Capacity FROM Win32_PhysicalMemory"),
            (Rows{{"F5-6000J3038F16G", "17179869184"}, {"none", "34359738368"}}));
  // The subsystem part puts the device before the vendor, 16F1 then 10DE, and the tail is the PCI
  // address 0000:01:00.0 with its separators replaced by "&".
  EXPECT_EQ(Select("SELECT Name, PNPDeviceID FROM Win32_VideoController"),
            (Rows{{"NVIDIA Display Adapter", "PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1\\0000&01&00&0"}}));
  // Lower case throughout: keywords, class and property names must match regardless of case.
  EXPECT_EQ(Select("select model, serialnumber from win32_diskdrive"), (Rows{{"Samsung SSD 990 PRO 2TB", "S6Z2NF0W123456"}}));
}

TEST_F(WmiStandIn, OddContentsReadAsNoValue) {
#ifdef _WIN32
  GTEST_SKIP() << "the trees here stand in for /proc, /sys and the DMI tables, which Windows answers through its own WMI service";
#endif
  // 0xFF and 0xFE never occur in UTF-8, so the name has no value, and neither has the empty
  // vendor.
  Write(system_ / "proc/cpuinfo", "model name\t: \xff\xfe Processor\nvendor_id\t:\n");
  Write(system_ / "sys/class/dmi/id/board_name", "   \n");
  Write(system_ / "sys/class/dmi/id/board_vendor", "");
  Write(system_ / "sys/firmware/dmi/entries/17-0/raw", std::string("\x11\x28", 2));  // cut short
  Write(system_ / "sys/block/sda/device/model", "\xc3\x28\n");
  // The explicit length keeps the NUL inside the text; a plain literal would stop at "AB".
  Write(system_ / "sys/block/sda/serial", std::string("AB\0CD", 5));
  const fs::path gpu = system_ / "sys/bus/pci/devices/0000:02:00.0";
  Write(gpu / "class", "0x030000\n");
  Write(gpu / "vendor", "not hex\n");

  // The processor and the disk still exist, so they give a row of "none"; the board, memory and
  // display entries give no row at all.
  EXPECT_EQ(Select("SELECT Name, Manufacturer FROM Win32_Processor"), (Rows{{"none", "none"}}));
  EXPECT_EQ(Select("SELECT Product FROM Win32_BaseBoard"), Rows{});
  EXPECT_EQ(Select("SELECT PartNumber FROM Win32_PhysicalMemory"), Rows{});
  EXPECT_EQ(Select("SELECT Name FROM Win32_VideoController"), Rows{});
  EXPECT_EQ(Select("SELECT Model, SerialNumber FROM Win32_DiskDrive"), (Rows{{"none", "none"}}));
}

TEST_F(WmiStandIn, OverridesQueriesAndAnUnavailableService) {
  // Blank lines separate instances, and several in a row add no empty one. Text after "=" keeps
  // its spaces, and a property set to nothing reads as "", unlike one that is not listed, which
  // reads as "none".
  Write(OverrideFile("win32_videocontroller"), "Name= Padded \nPNPDeviceID=\n\n\nName=Second\n");
  EXPECT_EQ(Select("SELECT Name, PNPDeviceID, DriverVersion FROM Win32_VideoController"),
            (Rows{{" Padded ", "", "none"}, {"Second", "none", "none"}}));
  Write(OverrideFile("Win32_Tablet"), "Name=Pen\n");
  EXPECT_EQ(Select("SELECT Name FROM Win32_Tablet"), (Rows{{"Pen"}}));

  auto connection = WmiConnection::Connect(kCimV2Namespace);
  ASSERT_TRUE(connection.ok());
  for (const char* bad : {"SELECT Name FROM Win32_NoSuchClass", "SELECT Nope FROM Win32_Processor", "DROP Win32_Processor",
                          "SELECT FROM Win32_Processor", "SELECT Name, FROM Win32_Processor"}) {
    SCOPED_TRACE(bad);
    auto result = connection.Value->Query(bad);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.Error.empty());
  }
  EXPECT_FALSE(WmiConnection::Connect("\\\\.\\root\\default").ok());

  // Comes last because the marker also stops the connection opened earlier, as the final check
  // shows. Only its first line becomes the error text.
  Write(root_.path() / "wmi" / "unavailable", "The RPC server is unavailable.\nmore\n");
  auto refused = WmiConnection::Connect(kCimV2Namespace);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.Error, "The RPC server is unavailable.");
  EXPECT_FALSE(connection.Value->Query("SELECT Name FROM Win32_Processor").ok());
}

#ifdef _WIN32
// A query leaves its thread's COM apartment as it found it: the thread that asked WMI can
// still become the window's single-threaded one, and a query on that thread still answers.
TEST(WmiApartment, AQueryLeavesTheThreadFreeForTheWindowsApartment) {
  vexil::testing::TempMachineRoot root;
  // A fresh thread starts without an apartment of its own and leaves the test runner's thread
  // untouched. The join keeps `root` alive until the queries are done.
  std::thread([] {
    auto connection = WmiConnection::Connect(kCimV2Namespace);
    ASSERT_TRUE(connection.ok()) << connection.Error;
    EXPECT_TRUE(connection.Value->Query("SELECT Name FROM Win32_Processor").ok());
    std::string error;
    // COM refuses to change the mode of a thread already initialised, so this fails if the query
    // before it left the thread in a multithreaded apartment.
    EXPECT_TRUE(KitWindow::Initialize(error)) << error;
    EXPECT_TRUE(connection.Value->Query("SELECT Name FROM Win32_Processor").ok());
  }).join();
}
#endif

}  // namespace
}  // namespace vexil::platform::wmi
