/*
 * Sets up the surroundings of a download test and reads back what happened in them. The
 * constructor installs a shell script as the handler for Windows executables, and each start
 * leaves one file in the "launches" folder, which Launches polls and parses. Message boxes are
 * caught in memory under a mutex, while requests are read from the shared reference server. Hooks
 * and overrides are process-wide, so the destructor has to clear them.
 */
#include "download_world.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/signing.h"
#include "core/http_helper.h"
#include "core/native_dialog.h"
#include "core/system_directories.h"
#include "platform/trust.h"
#include "tweaks/power_plan_service.h"

namespace vexil::testing {

namespace fs = std::filesystem;

// standIns_ is built before this body runs, so Root() is usable for every path below.
DownloadWorld::DownloadWorld() {
  shell::SystemDirectories::ResetForTests();
  Server().Reset();
  WriteFileText(platform::trust::CodeSigningRootsFile(),
                ReadFileText(SigningKit::Get().RootPem) + ReadFileText(Server().CaCertPath()));
  // Windows executables run through this handler, which records its folder and arguments.
  const auto handler = Root() / "bin" / "exe-handler";
  // The record is written under a hidden name and then renamed, so Launches never reads a
  // half-written one. For example, ".l.Ab12Cd" becomes "launch-Ab12Cd".
  WriteFileText(handler, "#!/bin/sh\nrec=\"" + (Root() / "launches").string() +
                             "\"\nmkdir -p \"$rec\"\nt=$(mktemp \"$rec/.l.XXXXXX\")\n"
                             "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$t\"\n"
                             "mv \"$t\" \"$rec/launch-${t##*.l.}\"\n");
  fs::permissions(handler, fs::perms::owner_all);
  WriteFileText(Root() / "shell" / "exe-handler", handler.string() + "\n");
  shell::NativeDialog::SetBoxForTests([this](void*, std::string_view text, std::string_view caption, std::uint32_t) {
    std::lock_guard lock(mutex_);
    boxes_.push_back(std::string(caption) + ": " + std::string(text));
    return 1;
  });
}

DownloadWorld::~DownloadWorld() {
  tweaks::PowerPlanService::SetPlanFileSource({});
  // The hook holds this object's address, so it must go before mutex_ and boxes_ do.
  shell::NativeDialog::SetBoxForTests({});
  shell::HttpHelper::SetStallTimeoutForTests(std::nullopt);
  shell::HttpHelper::SetLeastRateWindowForTests(std::nullopt);
  shell::SystemDirectories::ResetForTests();
}

fs::path DownloadWorld::Programs() const { return shell::SystemDirectories::ProtectedData() / "programs"; }
fs::path DownloadWorld::Downloads() const { return shell::SystemDirectories::ProtectedData() / "downloads"; }

// Sleeps at most 12000 times 10 ms, or 120 seconds, then returns what there is, so callers check
// the size. Directory order is unspecified: do not take the result as start order.
std::vector<Launch> DownloadWorld::Launches(std::size_t count) const {
  const auto folder = Root() / "launches";
  std::vector<fs::path> files;
  for (int i = 0; i < 12000; ++i) {  // the limit only ends a hung run
    // Each pass lists the folder afresh; without this, one file would count again on every pass.
    files.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename().string().starts_with("launch-")) files.push_back(e.path());
    if (files.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<Launch> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    Launch launch;
    std::getline(in, launch.WorkingDirectory);
    for (std::string line; std::getline(in, line);) launch.Arguments.push_back(line);
    out.push_back(std::move(launch));
  }
  return out;
}

std::vector<std::string> DownloadWorld::Boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::vector<std::string> DownloadWorld::DownloadRequests() const {
  std::vector<std::string> out;
  for (const auto& entry : Server().Requests())
    if (entry.value("download", false)) out.push_back(entry.at("endpoint").get<std::string>());
  return out;
}

// A missing folder gives an empty list, and an error on the way ends the walk with the names found
// so far.
std::vector<std::string> DownloadWorld::Tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vexil::testing
