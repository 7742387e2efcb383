// Every walk and delete of a folder tree by the features leaves what a link inside leads to
// alone: a symbolic link here, a junction on the target system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/folder_link.h"
#include "common/temp_machine_root.h"
#include "features/cleanup/cleanup_service.h"
#include "features/downloads/download_service.h"
#include "features/nvidia/nvidia_driver_service.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since an ofstream does not make them. The stream is a
// temporary, so the file is closed and holds its full size when the statement ends.
void Write(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

TEST(FolderLinks, NoTreeWalkOrDeleteGoesThroughOne) {
  TempMachineRoot root;
  const auto precious = root.path() / "Precious";
  const auto tree = root.path() / "Tree";
  using features::DownloadService;
  struct Case {
    std::string label;
    std::function<void()> run;
  } cases[] = {
      {"log sweep", [&] { EXPECT_EQ(features::CleanupService::SweepLogs(tree), 7); }},
      {"driver package debloat",
       [&] {
         features::NvidiaDriverService::Debloat(tree, false, false, false, false);
         EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "NvTelemetry")));
       }},
      {"driver work folder", [&] { features::NvidiaDriverService::TryDeleteDirectory(tree); }},
      {"download folder", [&] { DownloadService::TryDeletePath(tree); }},
      {"executables of a tool folder",
       [&] {
         // The check accepts whatever path it is given, so the two links are in the result because
         // they are links and not because the check failed them.
         const auto failing = DownloadService::FailingExecutables(tree, [](const fs::path&) { return true; });
         EXPECT_EQ(failing, (std::vector<fs::path>{tree / "Display.Driver" / "deep", tree / "NvTelemetry"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all deletes a symbolic link itself and not its target, so rebuilding the tree between
    // cases leaves Precious standing.
    if (fs::exists(tree)) fs::remove_all(tree);
    // The sizes differ on purpose: the log sweep must return 7, the size of file.log, and a sweep
    // through NvTelemetry would add the 4096 of keep.log.
    Write(precious / "keep.log", 4096);
    Write(precious / "nested" / "keep2.log", 100);
    Write(tree / "Display.Driver" / "file.log", 7);
    // One link sits directly under the tree and the other one folder deeper, so both the first
    // level of a walk and its recursion meet one.
    VEXIL_MAKE_FOLDER_LINK_OR_SKIP(precious, tree / "NvTelemetry");
    VEXIL_MAKE_FOLDER_LINK_OR_SKIP(precious / "nested", tree / "Display.Driver" / "deep");
    c.run();
    EXPECT_TRUE(fs::exists(precious / "keep.log"));
    EXPECT_TRUE(fs::exists(precious / "nested" / "keep2.log"));
  }
}

}  // namespace
}  // namespace vexil::testing
