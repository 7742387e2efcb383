/*
 * Checks that freed bytes are counted, stored and reported correctly, and that previews leave the
 * disk alone. The fixture gives each test a temporary machine root, resets the static services
 * around it and gathers their progress lines. A test then writes files of known sizes, or a raw
 * registry value, runs one service and compares counters, stored total, lines and remaining files.
 * The session figure and the stored total are checked separately, because a sweep has to raise
 * both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_machine_root.h"
#include "core/system_directories.h"
#include "features/cleanup/cleanup_service.h"
#include "features/cleanup/cleanup_stats_service.h"
#include "features/engine_services.h"
#include "platform/registry.h"
#include "tweaks/tweak_executor.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
// The UTF-8 bytes of the single ellipsis character that ends the progress lines.
const std::string kEllipsis = "\xE2\x80\xA6";

// Makes the parent folders as well, and fills the file with exactly n bytes. The stream is a
// temporary that closes at the end of its statement, so the full size is on disk before the caller
// measures it.
void WriteBytes(const fs::path& file, std::size_t n) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(n, 'x');
}

class CleanupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The services hold their state statically, so it is reset here as well as in TearDown: a test
    // neither inherits nor leaves numbers behind.
    shell::SystemDirectories::ResetForTests();
    CleanupStatsService::ResetForTests();
    // The callback keeps the address of this fixture and appends to lines_, so it may only run
    // while the fixture lives.
    CleanupStatsService::OnProgress([this](const std::string& line) { lines_.push_back(line); });
    ::setenv("XDG_DATA_HOME", root_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    CleanupStatsService::ResetForTests();
    shell::SystemDirectories::ResetForTests();
  }
  // Writes the total past the service, in whatever registry type a case asks for. A failed ASSERT
  // returns from this helper alone; the calling test carries on.
  static void StoreTotal(const reg::RegistryValue& value) {
    auto key = reg::CreateKey(reg::Hive::CurrentUser, CleanupStatsService::kStatsKey, reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue(CleanupStatsService::kTotalValue, value), reg::RegistryStatus::Ok);
  }
  // Reads the raw value with its type, so a test can tell a QWORD from a DWORD of the same number.
  // A missing key and a missing value both give nullopt.
  static std::optional<reg::RegistryValue> StoredTotal() {
    auto key = reg::OpenKey(reg::Hive::CurrentUser, CleanupStatsService::kStatsKey, reg::KeyAccess::Read);
    if (!key.ok()) return std::nullopt;
    auto v = key.value().GetValue(CleanupStatsService::kTotalValue);
    return v.ok() ? std::optional(v.value()) : std::nullopt;
  }

  // Built before SetUp and destroyed after TearDown, so both resets run while the temporary root
  // still exists.
  testing::TempMachineRoot root_;
  std::vector<std::string> lines_;
};

// Each case plants one stored form, reads it, then adds 50. The DWORD 0xFFFFFFFF reads as -1, so
// the sum is 49; text that is no number and binary data count as 0.
TEST_F(CleanupTest, TheStoredTotalIsReadInEveryFormAndAddedTo) {
  struct Case {
    std::optional<reg::RegistryValue> stored;
    std::int64_t read;
    std::int64_t after50;
  } cases[] = {
      {std::nullopt, 0, 50},
      {reg::RegistryValue::DWord(100), 100, 150},
      {reg::RegistryValue::DWord(0xFFFFFFFFu), -1, 49},  // a DWORD reads as signed
      {reg::RegistryValue::QWord(1000), 1000, 1050},
      {reg::RegistryValue::String(" 100 "), 100, 150},  // a text total is kept, not dropped
      {reg::RegistryValue::String("lots"), 0, 50},
      {reg::RegistryValue::Binary({1, 2}), 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    // The case without a value deletes the whole key, which tests a first run rather than an empty
    // value.
    if (c.stored) {
      StoreTotal(*c.stored);
    } else {
      (void)reg::RootKey(reg::Hive::CurrentUser).DeleteTree(CleanupStatsService::kStatsKey);
    }
    // The store was just changed behind the service, so this holds only if the total is read again
    // and not remembered from the case before.
    EXPECT_EQ(CleanupStatsService::AllTimeBytes(), c.read);
    CleanupStatsService::RecordFreed(50);
    // Whatever form was found, the new total is written back as a QWORD.
    EXPECT_EQ(StoredTotal(), reg::RegistryValue::QWord(static_cast<std::uint64_t>(c.after50)));
  }
  // Zero and negative amounts are ignored. Seven cases of 50 make 350; counting the -5 would give
  // 345.
  CleanupStatsService::RecordFreed(0);
  CleanupStatsService::RecordFreed(-5);
  EXPECT_EQ(CleanupStatsService::SessionBytes(), 50 * 7);
}

// Eight threads of 25 records of 3 bytes make 600. Reading, adding and writing the total must be
// one step, or two threads would start from the same number and one addition would vanish.
TEST_F(CleanupTest, ConcurrentRecordsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) CleanupStatsService::RecordFreed(3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CleanupStatsService::SessionBytes(), 600);
  EXPECT_EQ(CleanupStatsService::AllTimeBytes(), 600);
}

TEST_F(CleanupTest, DirectorySizes) {
  const auto dir = root_.path() / "sized";
  WriteBytes(dir / "a", 10);
  // Hidden files and subfolders count too: 10 + 5 = 15.
  WriteBytes(dir / "sub" / ".hidden", 5);
  // The link leads to a parent of the measured folder, so following it would come round to the
  // same files again.
  fs::create_directory_symlink(root_.path(), dir / "loop");  // never followed
  EXPECT_EQ(CleanupStatsService::TryComputeDirectorySize(dir), 15);
  // An absent folder measures 0 and is no failure.
  EXPECT_EQ(CleanupStatsService::TryComputeDirectorySize(root_.path() / "absent"), 0);
}

TEST_F(CleanupTest, TheEngineReportsThroughTheStatistics) {
  const auto temp = shell::SystemDirectories::Temp();
  WriteBytes(temp / "Junk" / "a.tmp", 2048);
  tweaks::DeleteDirectoryAction action;
  // The variable is left for the engine to expand; the expected line below uses the real folder.
  action.Path = "%TEMP%/Junk";
  tweaks::TweakExecutor::ExecuteDeleteDirectory(action, features::EngineServices());
  // Stops the test before lines_[2] could be read past the end.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2], "Freed 2.00 KB from " + (temp / "Junk").string());
  EXPECT_EQ(CleanupStatsService::SessionBytes(), 2048);
  EXPECT_EQ(CleanupStatsService::AllTimeBytes(), 2048);
}

// Two files match, 100 + 20 = 120 bytes. The extension is compared ignoring case and as a whole,
// so setup.LOG counts while trace.log1 and a.logx stay.
TEST_F(CleanupTest, ClearLogFiles) {
  const auto windows = shell::SystemDirectories::Windows();
  WriteBytes(windows / "Logs" / "CBS" / "CBS.log", 100);
  WriteBytes(windows / "Logs" / "CBS" / "old" / "setup.LOG", 20);
  WriteBytes(windows / "Logs" / "CBS" / "trace.log1", 7);
  WriteBytes(windows / "Logs" / "CBS" / "a.logx", 7);
  fs::create_directories(windows / "Panther");
  WriteBytes(root_.path() / "elsewhere" / "keep.log", 9);
  // Panther holds nothing but this link; the 9 bytes behind it must be neither counted nor
  // deleted.
  fs::create_directory_symlink(root_.path() / "elsewhere", windows / "Panther" / "link");
  // The preview counts what the sweep then deletes, and deletes nothing itself.
  EXPECT_EQ(CleanupService::PreviewLogFiles(), (CleanupPreview{2, 120}));
  EXPECT_TRUE(fs::exists(windows / "Logs" / "CBS" / "CBS.log"));
  EXPECT_TRUE(lines_.empty());
  CleanupService::ClearLogFiles();
  EXPECT_EQ(lines_, (std::vector<std::string>{"Clearing logs in " + (windows / "Logs" / "CBS").string() + kEllipsis,
                                              "Clearing logs in " + (windows / "Panther").string() + kEllipsis,
                                              "Log cleanup complete \xE2\x80\x94 freed 120 B."}));
  EXPECT_TRUE(fs::exists(windows / "Logs" / "CBS" / "trace.log1"));
  EXPECT_TRUE(fs::exists(windows / "Logs" / "CBS" / "a.logx"));
  EXPECT_TRUE(fs::exists(root_.path() / "elsewhere" / "keep.log"));
  EXPECT_EQ(CleanupStatsService::AllTimeBytes(), 120);

  lines_.clear();
  // A second sweep finds nothing, reports 0 B and leaves the stored total at 120.
  CleanupService::ClearLogFiles();
  EXPECT_EQ(lines_.back(), "Log cleanup complete \xE2\x80\x94 freed 0 B.");
  EXPECT_EQ(CleanupStatsService::AllTimeBytes(), 120);
}

// The first call meets no bin folder at all and still reports all three steps with 0 B.
TEST_F(CleanupTest, EmptyRecycleBin) {
  CleanupService::EmptyRecycleBin();
  EXPECT_EQ(lines_, (std::vector<std::string>{"Querying Recycle Bin size" + kEllipsis,
                                              "Emptying Recycle Bin (0 B)" + kEllipsis, "Freed 0 B."}));
  lines_.clear();
  // Contents are 1536 + 512 = 2048 bytes. The 10 bytes under info describe a deleted item and are
  // not part of the size.
  WriteBytes(root_.path() / "Trash" / "files" / "big.bin", 1536);
  WriteBytes(root_.path() / "Trash" / "files" / "dir" / "x", 512);
  WriteBytes(root_.path() / "Trash" / "info" / "big.bin.trashinfo", 10);
  EXPECT_EQ(CleanupService::QueryRecycleBinSize(), 2048);
  // Two items (a file and a folder), as the user sees them in the bin.
  EXPECT_EQ(CleanupService::PreviewRecycleBin(), (CleanupPreview{2, 2048}));
  EXPECT_TRUE(fs::exists(root_.path() / "Trash" / "files" / "big.bin"));
  CleanupService::EmptyRecycleBin();
  EXPECT_EQ(lines_, (std::vector<std::string>{"Querying Recycle Bin size" + kEllipsis,
                                              "Emptying Recycle Bin (2.00 KB)" + kEllipsis, "Freed 2.00 KB."}));
  EXPECT_EQ(CleanupStatsService::AllTimeBytes(), 2048);
  // The files folder itself must survive the emptying, since is_empty throws for a path that does
  // not exist.
  EXPECT_TRUE(fs::is_empty(root_.path() / "Trash" / "files"));
  EXPECT_EQ(CleanupService::PreviewRecycleBin(), (CleanupPreview{0, 0}));
}

}  // namespace
}  // namespace vexil::features
