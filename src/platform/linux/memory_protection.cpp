/*
 * Encrypts bytes held in memory with AES-GCM under one random key that is never stored, so a
 * sealed buffer cannot be opened after a restart. Both directions fetch the same key and return no
 * value when it could not be made.
 */
#include "platform/memory_protection.h"

#include "platform/crypto.h"

namespace vexil::platform {
namespace {

// The per-process key, made on first use and wiped at exit.
struct ProcessKey {
  std::array<std::uint8_t, crypto::kAesKeySize> bytes{};
  bool ok = false;
  ProcessKey() { ok = crypto::RandomBytes(bytes); }
  ~ProcessKey() { SecureWipe(bytes.data(), bytes.size()); }
};

const ProcessKey& Key() {
  static const ProcessKey key;
  return key;
}

}  // namespace

// Layout: nonce, then ciphertext and tag.
std::optional<std::vector<std::uint8_t>> ProtectMemory(std::span<const std::uint8_t> plain) {
  const auto& key = Key();
  if (!key.ok) return std::nullopt;
  std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
  if (!crypto::RandomBytes(nonce)) return std::nullopt;
  auto sealed = crypto::AesGcmSeal(key.bytes, nonce, plain);
  if (!sealed) return std::nullopt;
  // Opening cuts the nonce off the front by its fixed size, so it must go first.
  sealed->insert(sealed->begin(), nonce.begin(), nonce.end());
  return sealed;
}

std::optional<SecureBuffer> UnprotectMemory(std::span<const std::uint8_t> sealed) {
  const auto& key = Key();
  // A sealed empty input is exactly nonce plus tag long; anything shorter would put the cuts below
  // out of range.
  if (!key.ok || sealed.size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return std::nullopt;
  return crypto::AesGcmOpen(key.bytes, sealed.first(crypto::kGcmNonceSize), sealed.subspan(crypto::kGcmNonceSize));
}

}  // namespace vexil::platform
