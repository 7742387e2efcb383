#pragma once
// Small POSIX file helpers shared by the platform's stores (registry hives, credentials).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexil::platform::linux_io {

// Writes all of data, retrying on interruption; false on any write error.
[[nodiscard]] bool WriteAll(int fd, std::string_view data) noexcept;

// Reads `size` bytes from `offset` into out, fewer where the file ends first; false on any
// read error.
[[nodiscard]] bool PreadAll(int fd, std::uint64_t offset, std::size_t size, std::string& out);

// Writes all of data at `offset`, retrying on interruption; false on any write error.
[[nodiscard]] bool PwriteAll(int fd, std::uint64_t offset, std::string_view data) noexcept;

// Flushes a folder, so that a rename inside it survives a crash.
[[nodiscard]] bool FsyncFolder(const std::filesystem::path& dir) noexcept;

}  // namespace vexil::platform::linux_io
