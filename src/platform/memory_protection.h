#pragma once
// In-memory protection of secrets: bytes sealed under a key that lives only in this process,
// so a secret kept for later is never held in the clear between uses.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/secure_buffer.h"

namespace vexil::platform {

// Seals bytes for this process. Fails (none) only when the random source fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ProtectMemory(std::span<const std::uint8_t> plain);

// Opens what ProtectMemory sealed in this process; none for anything else.
[[nodiscard]] std::optional<SecureBuffer> UnprotectMemory(std::span<const std::uint8_t> sealed);

}  // namespace vexil::platform
