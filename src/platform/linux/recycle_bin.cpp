/*
 * Measures and empties the user's trash folder. Emptying ends with a fresh query, so items that
 * survive a deletion without an error are still reported.
 */
#include "platform/recycle_bin.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/file_tree.h"

namespace vexil::platform {
namespace {

// An empty variable counts as unset; with neither set, the folder is "/.local/share/Trash".
std::filesystem::path TrashFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::filesystem::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".local" / "share" / "Trash";
}

}  // namespace

std::optional<RecycleBinInfo> QueryRecycleBin() noexcept {
  try {
    const auto files = TrashFolder() / "files";
    // No folder yet means an empty bin, not a failure.
    if (!files::Exists(files)) return RecycleBinInfo{};
    const auto size = files::MeasureTree(files);
    if (!size.Bytes) return std::nullopt;
    RecycleBinInfo info;
    info.Size = *size.Bytes;
    std::error_code ec;
    // Counts top-level items only: a trashed folder of 100 files is one item, though Size covers
    // them all.
    for (std::filesystem::directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) ++info.NumItems;
    return info;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> EmptyRecycleBin() noexcept {
  try {
    const auto trash = TrashFolder();
    for (const char* part : {"files", "info"}) {
      const auto folder = trash / part;
      if (!files::Exists(folder)) continue;
      // Stopping here when "files" fails keeps the "info" records of what remains.
      if (auto outcome = files::DeleteContents(folder, true); outcome.Error) return outcome.Error;
    }
    if (auto left = QueryRecycleBin(); left && left->NumItems > 0) return std::string("some items could not be removed");
    return std::nullopt;
  } catch (...) {
    return std::string("out of memory");
  }
}

}  // namespace vexil::platform
