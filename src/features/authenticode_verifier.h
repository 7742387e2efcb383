#pragma once
// The signer test for executables that are about to be run: is the file's embedded
// signature trusted, and does its signer's certificate name the expected publisher?

#include <string>
#include <string_view>

namespace vexil::features {

class AuthenticodeVerifier {
public:
  // True only when the file is trusted and its signer certificate's subject contains the
  // expected signer (ordinal, ignoring letter case). False for an empty expected signer,
  // a missing or unsigned file, a changed file, an untrusted chain or another publisher.
  // Never throws.
  [[nodiscard]] static bool IsSignedBy(const std::string& path, std::string_view expectedSigner) noexcept;

  // True when the trust provider accepts the file's signature. Never throws.
  [[nodiscard]] static bool IsTrusted(const std::string& path) noexcept;
};

}  // namespace vexil::features
