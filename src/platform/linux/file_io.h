#pragma once
// Small POSIX file helpers shared by the platform's stores (registry hives, credentials).

#include <filesystem>
#include <string>
#include <string_view>

namespace vexil::platform::linux_io {

// Writes all of data, retrying on interruption; false on any write error.
[[nodiscard]] bool WriteAll(int fd, std::string_view data) noexcept;

// Reads the whole file behind fd into out; false on any read error.
[[nodiscard]] bool ReadAll(int fd, std::string& out);

// Flushes a folder, so that a rename inside it survives a crash.
[[nodiscard]] bool FsyncFolder(const std::filesystem::path& dir) noexcept;

}  // namespace vexil::platform::linux_io
