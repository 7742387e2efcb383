#include "features/authenticode_verifier.h"

#include <algorithm>
#include <vector>

#include "platform/trust.h"

namespace vexil::features {
namespace {

char FoldAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

bool AnyEquals(const std::vector<std::string>& names, std::string_view expected) noexcept {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EqualsIgnoringCase(n, expected); });
}

}  // namespace

bool AuthenticodeVerifier::IsTrusted(const std::string& path) noexcept {
  return platform::trust::VerifyEmbeddedSignature(path) == platform::trust::kTrusted;
}

bool AuthenticodeVerifier::IsSignedBy(const std::string& path, std::string_view expectedSigner) noexcept {
  if (expectedSigner.empty()) return false;
  // One pass verifies and names the signer, so the name is that of the verified signature.
  platform::trust::SignerName signer;
  if (platform::trust::VerifyEmbeddedSignature(path, signer) != platform::trust::kTrusted) return false;
  return AnyEquals(signer.Organizations, expectedSigner) || AnyEquals(signer.CommonNames, expectedSigner);
}

}  // namespace vexil::features
