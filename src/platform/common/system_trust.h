#pragma once
// The operating system's own trust provider, asked before the program's own reader of
// signatures (common/authenticode.cpp): a file the system trusts is trusted, and its signer is
// named from the same verification. A file the system does not trust (or a system with no
// provider) is then read by our reader against the machine root's code-signing roots.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/trust.h"

namespace vexil::platform::trust {

// kTrusted, with `names` (when given) filled from the verified signer, when the system trusts
// the file; none when it does not or cannot say. May throw.
[[nodiscard]] std::optional<std::uint32_t> SystemVerify(const std::filesystem::path& file, SignerName* names);

// Tests: the system's answer for every file in place of SystemVerify's (empty: the system's own).
void SetSystemVerifyForTesting(std::function<std::optional<std::uint32_t>(const std::filesystem::path&)> verify);

}  // namespace vexil::platform::trust
