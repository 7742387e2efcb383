#pragma once
// The system's own half of files.h: the descriptors behind LockedAppendFile and
// AtomicTempFile. Moving and writing them is common/files.cpp.
#include <string_view>
#include <system_error>

namespace vexil::platform {

void CloseDescriptor(int fd) noexcept;
// Writes all of data; false with the system's error on any failure.
[[nodiscard]] bool WriteDescriptor(int fd, std::string_view data, std::error_code& error) noexcept;

}  // namespace vexil::platform
