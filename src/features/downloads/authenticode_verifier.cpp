/*
 * Converts the path text to a filesystem path and leaves the whole signer decision to the
 * platform's trust check.
 */
#include "features/downloads/authenticode_verifier.h"

#include "platform/paths.h"
#include "platform/trust.h"

namespace vexil::features {

bool AuthenticodeVerifier::IsSignedBy(const std::string& path, std::string_view expectedSigner) noexcept {
  return platform::trust::IsSignedBy(platform::paths::ToPath(path), expectedSigner);
}

}  // namespace vexil::features
