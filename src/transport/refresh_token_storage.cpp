#include "transport/refresh_token_storage.h"

#include "transport/credential_storage.h"

namespace vexil::backend {

bool RefreshTokenStorage::Save(std::string_view token) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!CredentialStorage::Save(kEntry, token)) continue;
    const auto back = CredentialStorage::Get(kEntry);
    // An empty token reads back as absent; it can never be verified.
    if (back && *back == token) return true;
  }
  return false;
}

std::optional<std::string> RefreshTokenStorage::Get() noexcept { return CredentialStorage::Get(kEntry); }

void RefreshTokenStorage::DeleteIf(const std::optional<std::string>& token) noexcept {
  if (CredentialStorage::Get(kEntry) == token) CredentialStorage::Delete(kEntry);
}

}  // namespace vexil::backend
