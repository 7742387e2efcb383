#include "features/cleanup/cleanup_service.h"

#include <algorithm>
#include <system_error>

#include "core/system_directories.h"
#include "features/cleanup/cleanup_stats_service.h"
#include "platform/file_tree.h"
#include "platform/paths.h"
#include "platform/recycle_bin.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/tweak_executor.h"

namespace vexil::features {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kDash = "\xE2\x80\x94";

bool IsLogFile(std::string_view name) {
  return name.size() >= 4 && tweaks::text::EqualsIgnoringCase(name.substr(name.size() - 4), ".log");
}
}  // namespace

std::vector<std::string> CleanupService::PreviewFolders(const tweaks::TweakActionList& actions) noexcept {
  std::vector<std::string> folders;
  try {
    for (const auto& action : actions) {
      const auto* clean = dynamic_cast<const tweaks::DeleteDirectoryAction*>(action.get());
      if (!clean) continue;
      const auto target =
          tweaks::TweakExecutor::IsSafeCleanupTarget(platform::paths::ExpandEnvironmentVariables(clean->Path.value_or("")));
      if (!target.Accepted || !platform::files::Exists(platform::paths::ToPath(target.FullPath))) continue;
      if (std::find(folders.begin(), folders.end(), target.FullPath) == folders.end()) folders.push_back(target.FullPath);
    }
  } catch (const std::exception&) {
    // A path that cannot be read is one the run refuses too: what was resolved stands.
  }
  return folders;
}

std::string CleanupService::FormatBytes(std::int64_t bytes) { return tweaks::TweakExecutor::FormatBytes(bytes); }

std::vector<fs::path> CleanupService::LogDirectories() {
  const auto w = shell::SystemDirectories::Windows();
  const auto s = shell::SystemDirectories::System32();
  const auto l = w / "Logs";
  return {s / "LogFiles",     w / "SysWOW64" / "LogFiles", l / "CBS",       l / "DISM",
          l / "WindowsUpdate", l / "MoSetup",              l / "SetupDiag", l / "DPX",
          l / "NetSetup",     l / "waasmedic",             l / "SIH",       l / "Telephony",
          w / "Panther",      w / "inf",                   w / "debug",     w / "security" / "logs"};
}

namespace {
// Visits the ".log" files below the folder with their sizes, links never followed; `visit`
// returns whether the file counts (was deleted, or would be).
template <class Visit>
void ForEachLogFile(const fs::path& folder, Visit visit) noexcept {
  try {
    // A folder that cannot be listed is passed over with what is below it; the rest is visited.
    for (const auto& entry : platform::files::ListTree(folder, true).Entries) {
      if (entry.Kind != platform::files::EntryKind::File || !IsLogFile(platform::paths::PathText(entry.Path.filename())))
        continue;
      visit(entry.Path, entry.Size);
    }
  } catch (...) {
  }
}
}  // namespace

std::int64_t CleanupService::SweepLogs(const fs::path& folder) noexcept {
  // Deleted through the handles of the walk itself: a folder of the sweep that someone swaps
  // for a link after it was listed never carries a deletion elsewhere.
  const auto outcome = platform::files::DeleteMatchingFiles(folder, IsLogFile);
  return outcome.FreedBytes;
}

CleanupPreview CleanupService::PreviewLogFiles() noexcept {
  CleanupPreview preview;
  try {
    for (const auto& folder : LogDirectories()) {
      ForEachLogFile(folder, [&](const fs::path&, std::int64_t size) {
        ++preview.Items;
        preview.Bytes += size;
      });
    }
  } catch (...) {
  }
  return preview;
}

std::optional<CleanupPreview> CleanupService::PreviewRecycleBin() noexcept {
  const auto info = platform::QueryRecycleBin();
  if (!info) return std::nullopt;
  return CleanupPreview{info->NumItems, info->Size};
}

void CleanupService::ClearLogFiles() {
  std::int64_t total = 0;
  for (const auto& folder : LogDirectories()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    CleanupStatsService::EmitProgress("Clearing logs in " + platform::paths::PathText(folder) + std::string(kEllipsis));
    total += SweepLogs(folder);
  }
  CleanupStatsService::RecordFreed(total);
  CleanupStatsService::EmitProgress("Log cleanup complete " + std::string(kDash) + " freed " + FormatBytes(total) + ".");
}

std::int64_t CleanupService::QueryRecycleBinSize() noexcept {
  const auto info = platform::QueryRecycleBin();
  return info ? info->Size : 0;
}

void CleanupService::EmptyRecycleBin() {
  CleanupStatsService::EmitProgress("Querying Recycle Bin size" + std::string(kEllipsis));
  const auto before = QueryRecycleBinSize();
  CleanupStatsService::EmitProgress("Emptying Recycle Bin (" + FormatBytes(before) + ")" + std::string(kEllipsis));
  try {
    (void)platform::EmptyRecycleBin();  // a failure status is not an error: what was freed is measured
  } catch (const std::exception& e) {
    CleanupStatsService::EmitProgress(std::string("Error: ") + e.what());
  }
  const auto freed = before - QueryRecycleBinSize();
  CleanupStatsService::RecordFreed(freed);
  CleanupStatsService::EmitProgress("Freed " + FormatBytes(freed) + ".");
}

}  // namespace vexil::features
