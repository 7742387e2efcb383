#pragma once
// The cryptographic primitives of the system: SHA-256, AES-256-GCM, RSA-OAEP with SHA-256
// over PEM keys, a cryptographic random source and standard Base64.
//
// Every function reports failure by result and never throws. Secret outputs (plaintexts,
// random keys) come back in SecureBuffer so they are wiped when released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secure_buffer.h"

namespace vexil::platform::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest Sha256(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] Sha256Digest Sha256(std::string_view text) noexcept;
// The digest of a whole file, streamed; none when it cannot be read to its end.
[[nodiscard]] std::optional<Sha256Digest> Sha256File(const std::filesystem::path& file) noexcept;
// Lower-case hexadecimal form of a digest or any bytes.
[[nodiscard]] std::string ToHex(std::span<const std::uint8_t> bytes);

// Fills the span from the cryptographic random source; false when the source fails.
[[nodiscard]] bool RandomBytes(std::span<std::uint8_t> out) noexcept;
// `bytes` random bytes in ToHex's form (twice as many lower-case digits), for a name or token
// nobody can guess; none when the source fails.
[[nodiscard]] std::optional<std::string> RandomHex(std::size_t bytes) noexcept;
// A fresh secret of `size` random bytes, or none when the source fails.
[[nodiscard]] std::optional<SecureBuffer> RandomSecret(std::size_t size) noexcept;

// AES-GCM with a 12-byte nonce, no associated data and a 16-byte tag; the key's size picks
// AES-128, -192 or -256 (16, 24 or 32 bytes). The sealed form is the ciphertext followed by
// the tag. None for a key or nonce of any other size.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> AesGcmSeal(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> plain) noexcept;
// Opens what AesGcmSeal made. None when the data is shorter than a tag, the sizes are
// wrong or the tag does not match.
[[nodiscard]] std::optional<SecureBuffer> AesGcmOpen(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t> sealed) noexcept;

// An RSA public key, imported from PEM (SubjectPublicKeyInfo, "PUBLIC KEY").
class RsaPublicKey {
public:
  // None when the text is not a readable RSA public key.
  [[nodiscard]] static std::optional<RsaPublicKey> FromPem(std::string_view pem) noexcept;

  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;
  ~RsaPublicKey();

  [[nodiscard]] int Bits() const noexcept;
  // RSA-OAEP with SHA-256 and MGF1-SHA-256, empty label. None when the input is too long.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> EncryptOaepSha256(
      std::span<const std::uint8_t> plain) const noexcept;

  struct Impl;

private:
  explicit RsaPublicKey(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// An RSA private key (PKCS#8 or traditional PEM). Used by test tools and key set-up.
class RsaPrivateKey {
public:
  [[nodiscard]] static std::optional<RsaPrivateKey> FromPem(std::string_view pem) noexcept;
  // A fresh key pair; 4096 bits take seconds.
  [[nodiscard]] static std::optional<RsaPrivateKey> Generate(int bits) noexcept;

  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
  ~RsaPrivateKey();

  [[nodiscard]] std::string PublicPem() const;
  [[nodiscard]] std::optional<SecureBuffer> DecryptOaepSha256(std::span<const std::uint8_t> sealed) const noexcept;

  struct Impl;

private:
  explicit RsaPrivateKey(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// Standard Base64 with padding.
[[nodiscard]] std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Strict decoding: the standard alphabet, length a multiple of 4, padding only at the end.
// None for anything else; whitespace is not accepted. The bytes may be secret, so they come
// back in a wiping buffer.
[[nodiscard]] std::optional<SecureBuffer> Base64Decode(std::string_view text);

[[nodiscard]] inline std::span<const std::uint8_t> Bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vexil::platform::crypto
