#include "features/authenticode_verifier.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/trust.h"

namespace vexil::features {
namespace {

char FoldAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

// The publisher a certificate names: its one organisation, or without any its one common
// name. A subject with two of the deciding part names nobody, so no second name can ride
// along.
std::optional<std::string_view> Publisher(const platform::trust::SignerName& signer) noexcept {
  if (!signer.Organizations.empty()) {
    if (signer.Organizations.size() != 1) return std::nullopt;
    return signer.Organizations.front();
  }
  if (signer.CommonNames.size() != 1) return std::nullopt;
  return signer.CommonNames.front();
}

}  // namespace

bool AuthenticodeVerifier::IsTrusted(const std::string& path) noexcept {
  return platform::trust::VerifyEmbeddedSignature(platform::paths::ToPath(path)) == platform::trust::kTrusted;
}

bool AuthenticodeVerifier::IsSignedBy(const std::string& path, std::string_view expectedSigner) noexcept {
  if (expectedSigner.empty()) return false;
  // One pass verifies and names the signer, so the name is that of the verified signature.
  platform::trust::SignerName signer;
  if (platform::trust::VerifyEmbeddedSignature(platform::paths::ToPath(path), signer) != platform::trust::kTrusted) return false;
  const auto publisher = Publisher(signer);
  return publisher && EqualsIgnoringCase(*publisher, expectedSigner);
}

}  // namespace vexil::features
