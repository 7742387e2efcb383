/*
 * Passes the bytes to the platform's user-data call and moves the resulting buffer to the caller,
 * or throws CryptographicError with the error code when there is none.
 */
#include "core/dpapi_memory.h"

#include <string>

#include "platform/credentials.h"

namespace vexil::shell {

SecureBuffer DpapiMemory::Transform(std::span<const std::uint8_t> data, bool protect) {
  auto result = platform::TransformUserData(data, protect);
  if (!result.Data) {
    throw CryptographicError(std::string("DPAPI ") + (protect ? "protect" : "unprotect") + " failed (" +
                             std::to_string(result.ErrorCode) + ").");
  }
  return std::move(*result.Data);
}

}  // namespace vexil::shell
