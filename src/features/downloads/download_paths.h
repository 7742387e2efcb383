#pragma once
// The rules for names that come from the server and become files below one of our folders
// (program ids, file names, the executable inside an archive, extraction targets, archive
// entries, companion files). A name is taken only when it stays inside its folder on every
// system the program runs on, so it is judged by the strictest one's rules: no root, no
// drive, no "..", no ":" (drives and alternate streams), no characters a Windows file name
// cannot hold, no device names, no trailing dot or space (which Windows drops, so that two
// names would reach one file), and no leading dot (our own working names start with one).

#include <filesystem>
#include <optional>
#include <string_view>

namespace vexil::features {

// One name without any separator.
[[nodiscard]] bool IsSafeFileName(std::string_view name) noexcept;

// A relative path of safe names joined by "/" or "\" (both count as separators), without
// empty parts.
[[nodiscard]] bool IsSafeRelativePath(std::string_view path) noexcept;

// An archive entry's name: a safe relative path, except that its parts may start with a dot
// (".gitignore") and may be "." (the folder itself: "./bin/x.exe" is "bin/x.exe"), with one
// final separator for a folder. ".." and empty parts stay refused.
[[nodiscard]] bool IsSafeArchiveEntry(std::string_view name) noexcept;

// `base` joined with a safe relative path, part by part; none for an unsafe path.
[[nodiscard]] std::optional<std::filesystem::path> JoinSafe(const std::filesystem::path& base,
                                                             std::string_view relative) noexcept;

}  // namespace vexil::features
