#pragma once
// The two cleanup jobs built into the program: Windows log files and the Recycle Bin.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tweaks/tweak_actions.h"

namespace vexil::features {

// What a cleanup would delete: how many files or items, and their size in bytes.
struct CleanupPreview {
  std::int64_t Items = 0;
  std::int64_t Bytes = 0;
  bool operator==(const CleanupPreview&) const = default;
};

class CleanupService {
public:
  // What ClearLogFiles would delete now (the ".log" files it would sweep). Deletes nothing.
  [[nodiscard]] static CleanupPreview PreviewLogFiles() noexcept;
  // What EmptyRecycleBin would delete now (its items and size); none when the Recycle Bin
  // cannot be read.
  [[nodiscard]] static std::optional<CleanupPreview> PreviewRecycleBin() noexcept;
  // The folders the "deleteDirectory" actions of a list would empty now: each path expanded
  // and accepted by the cleanup rule as the run would, and present; in action order, each
  // once. A refused or absent folder is left out (the run deletes nothing there). Deletes
  // nothing.
  [[nodiscard]] static std::vector<std::string> PreviewFolders(const tweaks::TweakActionList& actions) noexcept;

  // Deletes the ".log" files below each log folder that exists, reporting one line per
  // folder and a closing line with the total, which is recorded as freed.
  static void ClearLogFiles();
  // Empties the Recycle Bin of all drives, reporting its size before and what was freed.
  static void EmptyRecycleBin();

  // The Windows log folders, in sweep order.
  [[nodiscard]] static std::vector<std::filesystem::path> LogDirectories();
  // Deletes every ".log" file (letter case ignored) in the folder and its subfolders, links
  // never followed; gives the bytes deleted. Files in use or refused are passed over.
  [[nodiscard]] static std::int64_t SweepLogs(const std::filesystem::path& folder) noexcept;
  // The Recycle Bin's size in bytes; 0 on any error.
  [[nodiscard]] static std::int64_t QueryRecycleBinSize() noexcept;
  [[nodiscard]] static std::string FormatBytes(std::int64_t bytes);
};

}  // namespace vexil::features
