#pragma once
// The system's own half of the updater: waiting for a process and swapping program files. The
// feed, the package, the checks and the order of the swap are common/update_kit.cpp.
#include <filesystem>
#include <string_view>

namespace vexil::platform::update_kit {

// Returns once process `pid` has ended (at once when there is none).
void WaitForProcessExit(int pid);

// Writes `bytes` to `file` as a program that runs like `like` does, flushed to disk; leaves no
// file behind when it fails.
[[nodiscard]] bool WriteProgramFile(const std::filesystem::path& file, std::string_view bytes,
                                    const std::filesystem::path& like);

// Gives the existing file `target` the second name `alias`; false where that cannot be done.
[[nodiscard]] bool LinkSecondName(const std::filesystem::path& target, const std::filesystem::path& alias);

// Puts `from` in place of `to` in one step.
[[nodiscard]] bool MoveOver(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vexil::platform::update_kit
