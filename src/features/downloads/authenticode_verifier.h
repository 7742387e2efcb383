#pragma once
// The signer test for executables that are about to be run: is the file's embedded
// signature trusted, and does the certificate that signed it name the expected publisher?
// Used before anything downloaded or chosen by the user is started (programs, tools, the
// driver package, the web-view installer); whether a signature is trusted whoever signed it
// is ProcessHelper::IsTrusted. No state; safe on any thread.

#include <string>
#include <string_view>

namespace vexil::features {

class AuthenticodeVerifier {
public:
  // True only when the file is trusted and the publisher of the certificate that signed it
  // equals the expected signer, ignoring ASCII letter case: the one organisation of its
  // subject, or, without any, its one common name (a subject with two of them names no
  // publisher). A
  // name that merely contains the expected signer ("Microsoft" against "Microsoft
  // Corporation", or a look-alike "Microsoft Corporation Ltd") does not match. False for an
  // empty expected signer, a missing, unsigned or changed file, or an untrusted chain.
  // Never throws.
  [[nodiscard]] static bool IsSignedBy(const std::string& path, std::string_view expectedSigner) noexcept;
};

}  // namespace vexil::features
