#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <vector>

#include "util/hex_text.h"

namespace vexil::platform::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

bool FitsInt(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

// OAEP with SHA-256 for both the digest and MGF1, and the empty label.
bool SetOaepSha256(EVP_PKEY_CTX* ctx) noexcept {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// The library's exit-time clean-up has to run after the shared thread pool has joined its
// threads: a thread that ends after it keeps its error queue and random generator for good,
// and a task still running at exit would call a library already torn down. Exit handlers run
// in the reverse order of their registration, so the library is started (and registers its
// handler) while the program itself starts, before anything can make the pool. (Loading the
// configuration is what every first call does anyway; with no option the call does nothing.)
[[maybe_unused]] const bool kLibraryStarted = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest Sha256(std::string_view text) noexcept { return Sha256(Bytes(text)); }

std::optional<Sha256Digest> Sha256File(const std::filesystem::path& file) noexcept {
  try {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> block(256 * 1024);
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      const auto n = in.gcount();
      if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    if (!in.eof()) return std::nullopt;
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::string ToHex(std::span<const std::uint8_t> bytes) { return util::HexText(bytes); }

bool RandomBytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return true;
  return FitsInt(out.size()) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::string> RandomHex(std::size_t bytes) noexcept {
  try {
    std::vector<std::uint8_t> random(bytes);
    if (!RandomBytes(random)) return std::nullopt;
    return ToHex(random);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<SecureBuffer> RandomSecret(std::size_t size) noexcept {
  try {
    SecureBuffer buffer(size);
    if (!RandomBytes(buffer.span())) return std::nullopt;
    return buffer;
  } catch (...) {
    return std::nullopt;
  }
}

// AES-GCM of the key's size: 16, 24 or 32 bytes; none for any other size.
static const EVP_CIPHER* GcmFor(std::size_t keySize) noexcept {
  switch (keySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

std::optional<std::vector<std::uint8_t>> AesGcmSeal(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> plain) noexcept {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (!cipher || nonce.size() != kGcmNonceSize || !FitsInt(plain.size())) return std::nullopt;
  try {
    std::vector<std::uint8_t> out(plain.size() + kGcmTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plain.size()) != 1) {
      SecureWipe(out.data(), out.size());
      return std::nullopt;
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<SecureBuffer> AesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> sealed) noexcept {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (!cipher || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize || !FitsInt(sealed.size())) {
    return std::nullopt;
  }
  try {
    const std::size_t n = sealed.size() - kGcmTagSize;
    SecureBuffer plain(n);
    // The tag control takes a non-const pointer.
    std::array<std::uint8_t, kGcmTagSize> tag{};
    std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
      return std::nullopt;  // plain is wiped on the way out
    }
    return plain;
  } catch (...) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// RSA

struct RsaPublicKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

struct RsaPrivateKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;
RsaPublicKey::~RsaPublicKey() = default;

std::optional<RsaPublicKey> RsaPublicKey::FromPem(std::string_view pem) noexcept {
  if (pem.empty() || !FitsInt(pem.size())) return std::nullopt;
  try {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::nullopt;
    // PEM_read_bio_PUBKEY reads only the "PUBLIC KEY" label (SubjectPublicKeyInfo).
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->key = key;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    return RsaPublicKey(std::move(impl));
  } catch (...) {
    return std::nullopt;
  }
}

int RsaPublicKey::Bits() const noexcept { return impl_ ? EVP_PKEY_get_bits(impl_->key) : 0; }

std::optional<std::vector<std::uint8_t>> RsaPublicKey::EncryptOaepSha256(
    std::span<const std::uint8_t> plain) const noexcept {
  if (!impl_) return std::nullopt;
  try {
    PkeyCtx ctx(EVP_PKEY_CTX_new(impl_->key, nullptr), EVP_PKEY_CTX_free);
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetOaepSha256(ctx.get()) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) <= 0) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) <= 0) return std::nullopt;
    out.resize(len);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

std::optional<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) noexcept {
  if (pem.empty() || !FitsInt(pem.size())) return std::nullopt;
  try {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->key = key;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    return RsaPrivateKey(std::move(impl));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RsaPrivateKey> RsaPrivateKey::Generate(int bits) noexcept {
  try {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!key) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->key = key;
    return RsaPrivateKey(std::move(impl));
  } catch (...) {
    return std::nullopt;
  }
}

std::string RsaPrivateKey::PublicPem() const {
  if (!impl_) return {};
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->key) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::optional<SecureBuffer> RsaPrivateKey::DecryptOaepSha256(std::span<const std::uint8_t> sealed) const noexcept {
  if (!impl_) return std::nullopt;
  try {
    PkeyCtx ctx(EVP_PKEY_CTX_new(impl_->key, nullptr), EVP_PKEY_CTX_free);
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaepSha256(ctx.get()) ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, sealed.data(), sealed.size()) <= 0) {
      return std::nullopt;
    }
    SecureBuffer out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, sealed.data(), sealed.size()) <= 0) return std::nullopt;
    out.resize(len);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

// The library's block functions take int lengths: longer inputs go in whole groups.
constexpr std::size_t kEncodeChunk = std::size_t{3} << 28;  // bytes, a multiple of 3
constexpr std::size_t kDecodeChunk = std::size_t{1} << 30;  // characters, a multiple of 4

bool InAlphabet(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t o = 0;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kEncodeChunk);
    // Writes a terminating NUL after its text: at out[size()] at most, which a string allows.
    o += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o), bytes.data(), static_cast<int>(n)));
    bytes = bytes.subspan(n);
  }
  return out;
}

std::optional<SecureBuffer> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // The library reads '=' anywhere as zero bits, and drops white space and line ends around a
  // block: padding is checked here, and each block it gets starts and ends inside the alphabet,
  // so that only its check of every character is left, which refuses all but the alphabet.
  const std::string_view body = text.substr(0, text.size() - pad);
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  SecureBuffer out(text.size() / 4 * 3);
  std::size_t o = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view block = rest.substr(0, kDecodeChunk);
    rest.remove_prefix(block.size());
    if (!InAlphabet(block.front()) || !(InAlphabet(block.back()) || block.back() == '=')) return std::nullopt;
    const int n = EVP_DecodeBlock(out.data() + o, reinterpret_cast<const unsigned char*>(block.data()),
                                  static_cast<int>(block.size()));
    if (n != static_cast<int>(block.size() / 4 * 3)) return std::nullopt;
    o += static_cast<std::size_t>(n);
  }
  out.resize(out.size() - pad);  // the padding decoded as zero bytes
  return out;
}

}  // namespace vexil::platform::crypto
