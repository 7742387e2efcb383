#pragma once
// Measuring and emptying folder trees without ever following a link.
//
// A symbolic link (or, on the target system, a junction or other reparse point) is an entry
// of its own: measuring counts it as nothing and never descends through it, deleting
// removes the link itself and leaves what it points at alone. No operation throws.
//
// Every walk reaches its folder from the root of the path down, each part opened relative to
// the handle of the part above it, and a link at any part of the way is refused: another
// account that owns a folder on the way and swaps it for a link, whenever it does so, meets a
// refusal rather than carrying the walk elsewhere. Entries are deleted through the handle of
// the folder that holds them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::platform::files {

// Whether the path exists as anything (a link included), without following it.
[[nodiscard]] bool Exists(const std::filesystem::path& path) noexcept;

// Whether the path itself is a link (on the target system any reparse point, a junction
// included), whatever it points at.
[[nodiscard]] bool IsLink(const std::filesystem::path& path) noexcept;

enum class EntryKind { File, Folder, Link, Other };

struct TreeEntry {
  std::filesystem::path Path;  // the listed folder joined with the entry's names below it
  EntryKind Kind = EntryKind::Other;
  std::int64_t Size = 0;  // of a file
};

struct TreeListing {
  std::vector<TreeEntry> Entries;    // what could be read, each folder before what it holds
  std::optional<std::string> Error;  // the first folder that could not be opened or listed
};

// The entries of the folder and, when `recursive`, of every folder below it. A link is listed
// as a Link and never entered; the folder itself being a link is an Error with no entries.
[[nodiscard]] TreeListing ListTree(const std::filesystem::path& folder, bool recursive) noexcept;

struct TreeSize {
  std::optional<std::int64_t> Bytes;  // none when some folder of the tree cannot be listed
  std::string Error;                   // why, when Bytes is none
};

// The total length of the regular files in the folder and all its subfolders, hidden and
// system files included. A file whose length cannot be read is passed over; a folder that
// cannot be opened or listed (the top folder itself being a link included) makes the size
// unknown.
[[nodiscard]] TreeSize MeasureTree(const std::filesystem::path& folder) noexcept;

struct DeleteOutcome {
  std::optional<std::string> Error;     // the folder itself could not be opened or listed: nothing was deleted
  std::int64_t FreedBytes = 0;          // lengths of the files whose last link went
  std::int64_t NotDeleted = 0;          // entries that stayed because they could not be deleted
  std::vector<std::string> NotDeletedPaths;  // the first kNamedNotDeleted of them

  static constexpr std::size_t kNamedNotDeleted = 3;
};

// Deletes every entry directly inside the folder: files and links always, subfolders with
// everything below them only when `recursive`. An entry that cannot be deleted (a folder that
// cannot be opened or listed included) is counted and passed over, and the rest deleted;
// a folder that stays only because something in it did is not counted. The folder itself
// stays. A file counts as freed only when its last link goes: data that another link still
// holds stays on disk. Open files stay within a small bound whatever the depth of the tree.
[[nodiscard]] DeleteOutcome DeleteContents(const std::filesystem::path& folder, bool recursive) noexcept;

// Deletes the regular files in the folder and every folder below it whose name `match`
// accepts; folders, links and everything else stay. What cannot be deleted is counted as
// by DeleteContents; a subfolder that cannot be opened or listed is passed over.
[[nodiscard]] DeleteOutcome DeleteMatchingFiles(const std::filesystem::path& folder,
                                                const std::function<bool(std::string_view name)>& match) noexcept;

// Removes the folder and everything below it; a link (or a file) in its place goes itself,
// never what it leads to. A folder that is not there is no failure. None when all went, else
// why not; what could be deleted is deleted.
[[nodiscard]] std::optional<std::string> RemoveTree(const std::filesystem::path& folder) noexcept;

// Tests only: `step` is called with each path a walk is about to open or delete, on the
// walking thread, so that a test can change the tree at that very point. Empty: none.
void SetWalkStepForTesting(std::function<void(const std::filesystem::path& next)> step);

}  // namespace vexil::platform::files
