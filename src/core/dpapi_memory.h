#pragma once
// Protection of secrets held in memory (the session's catalog key) for the current user.
// It sits with the shared services because the session store keeps the key through it.

#include <cstdint>
#include <span>

#include "util/error.h"
#include "util/secure_buffer.h"

namespace vexil::shell {

VEXIL_DECLARE_ERROR(CryptographicError, Error);

class DpapiMemory {
public:
  // Protects (true) or unprotects (false) the bytes. Throws CryptographicError
  // "DPAPI protect failed (<n>)." or "DPAPI unprotect failed (<n>).".
  [[nodiscard]] static SecureBuffer Transform(std::span<const std::uint8_t> data, bool protect);
};

}  // namespace vexil::shell
