#pragma once
// Local paths as this machine writes them, and the expansion of %VARIABLE% references.
//
// Paths from the catalog are written for the target system (backslashes, %LOCALAPPDATA%);
// these functions read them the way this machine must: both separators are accepted, and
// the variables that name the well-known folders (platform/known_folders.h) expand to them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::platform::paths {

// A path from its UTF-8 text, and a path's UTF-8 text. The program's texts and file system paths
// meet only through these: on Windows, a narrow text handed to std::filesystem is read in the
// code page, and a path's string() is written in it.
[[nodiscard]] std::filesystem::path ToPath(std::string_view text);
[[nodiscard]] std::string PathText(const std::filesystem::path& path);

// The separator this machine writes between folder names.
[[nodiscard]] char Separator() noexcept;

// Whether two path texts name the same file regardless of letter case on this machine.
[[nodiscard]] bool IgnoresCase() noexcept;

// Replaces each %NAME% whose variable is set by its value; unknown names and a lone "%"
// stay as written. The names of the well-known folders (SystemRoot, windir, ProgramData,
// ALLUSERSPROFILE, LOCALAPPDATA, TEMP, TMP) are matched without regard to case.
[[nodiscard]] std::string ExpandEnvironmentVariables(std::string_view text);

// Whether the text is a fully qualified path on a local drive: not relative, not drive-
// relative, not a network or device path (two leading separators).
[[nodiscard]] bool IsLocalAbsolutePath(std::string_view text) noexcept;

// The absolute form of a local absolute path: separators made uniform, "." and ".."
// resolved without consulting the file system, no trailing separator (a root keeps its
// own). None when the text holds a character no path may hold.
[[nodiscard]] std::optional<std::string> NormalizeFullPath(std::string_view text);

// The path with each short (8.3) name of its existing parts written out in full, as the
// system reads it ("C:\PROGRA~3\X" is "C:\ProgramData\X"); the text as given where it has
// none, or this machine makes none.
[[nodiscard]] std::string LongPathName(std::string_view text);

}  // namespace vexil::platform::paths
