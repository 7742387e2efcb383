#include "features/authenticode_verifier.h"

#include <algorithm>

#include "platform/trust.h"

namespace vexil::features {
namespace {

char FoldAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(std::string_view text, std::string_view part) noexcept {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return FoldAscii(a) == FoldAscii(b); }) != text.end();
}

}  // namespace

bool AuthenticodeVerifier::IsTrusted(const std::string& path) noexcept {
  return platform::trust::VerifyEmbeddedSignature(path) == platform::trust::kTrusted;
}

bool AuthenticodeVerifier::IsSignedBy(const std::string& path, std::string_view expectedSigner) noexcept {
  if (expectedSigner.empty()) return false;
  if (!IsTrusted(path)) return false;
  auto subject = platform::trust::SignerSubject(path);
  return subject && ContainsIgnoringCase(*subject, expectedSigner);
}

}  // namespace vexil::features
