#pragma once
// The Recycle Bin of the current user, over all drives.
//
// Here it is the user's desktop trash ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash): the deleted files under "files" and their records under "info".

#include <cstdint>
#include <optional>
#include <string>

namespace vexil::platform {

struct RecycleBinInfo {
  std::int64_t Size = 0;      // bytes held
  std::int64_t NumItems = 0;  // items held
};

// What the bin holds; none when it cannot be read.
[[nodiscard]] std::optional<RecycleBinInfo> QueryRecycleBin() noexcept;

// Empties the bin without asking, without a progress window and without a sound. Gives the
// reason when something could not be removed, none when it is empty now (an empty or
// absent bin included).
[[nodiscard]] std::optional<std::string> EmptyRecycleBin() noexcept;

}  // namespace vexil::platform
