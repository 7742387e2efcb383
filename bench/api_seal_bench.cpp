// Sealing one request and opening its reply through the transport, against the bare OpenSSL
// operations of the same sizes with the server key already loaded: two RSA-OAEP-SHA256 wraps,
// AES-256-GCM over the envelope and over the reply.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transport/api_helper.h"
#include "bench_ratio.h"

namespace {

namespace crypto = vexil::platform::crypto;
using vexil::backend::ApiHelper;
using vexil::backend::RequestEncryptor;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& PublicPem() {
  static const std::string pem = ReadFile(std::string(VEXIL_SOURCE_DIR) + "/tests/backend/fixtures/test_server_key.pub.pem");
  return pem;
}

// An inner request the size of an action-set request for a bulk apply (about 1 KiB).
std::string InnerRequest() {
  std::string ids;
  for (int i = 0; i < 40; ++i) ids += (i ? ",\"" : "\"") + std::string("network.tweak") + std::to_string(i) + "\"";
  return "{\"orderId\":\"order-7f3a\",\"tweakIds\":[" + ids + "]}";
}

// A reply's plaintext of about 4 KiB.
std::string ReplyPlain() {
  std::string message(4000, 'x');
  return "{\"message\":\"" + message + "\"}";
}

std::string SealedReply(std::span<const std::uint8_t> key, const std::string& plain) {
  std::vector<std::uint8_t> nonce(12, 1);
  auto data = crypto::AesGcmSeal(key, nonce, crypto::Bytes(plain));
  return "{\"nonce\":\"" + crypto::Base64Encode(nonce) + "\",\"data\":\"" + crypto::Base64Encode(*data) + "\"}";
}

// The transport seals a request and opens its reply, against the same work with OpenSSL alone,
// the key imported once beforehand: like the transport, each round draws a fresh key and
// nonce; the envelope is the inner text plus about 70 bytes. The two sides alternate in blocks
// (the side going first changing each block); the server's part of a round is not timed.
void BM_SealAndOpen(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(2000);
  constexpr int kBlock = 50;
  ::setenv("VEXIL_SERVER_PUBLIC_KEY", PublicPem().c_str(), 1);
  const std::string inner = InnerRequest();
  const std::string pem = PublicPem();
  const std::size_t envelopeSize = InnerRequest().size() * 12 / 10 + 70;  // escaped quotes
  const std::string plain = ReplyPlain();
  std::vector<std::uint8_t> envelope(envelopeSize, 'e'), out(envelopeSize + 16), replyOut(plain.size() + 16),
      opened(plain.size());
  unsigned char key[32], nonce[12], tag[16], wrapped[512];
  RAND_bytes(key, 32);
  RAND_bytes(nonce, 12);
  auto load = [&] {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
  };
  EVP_PKEY* pkey = load();
  auto gcm = [](bool enc, const unsigned char* k, const unsigned char* n, const std::uint8_t* in, int len,
                std::uint8_t* o, unsigned char* t) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l = 0;
    if (enc) {
      EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, n);
      EVP_EncryptUpdate(c, o, &l, in, len);
      EVP_EncryptFinal_ex(c, o + l, &l);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, t);
    } else {
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, n);
      EVP_DecryptUpdate(c, o, &l, in, len);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, t);
      EVP_DecryptFinal_ex(c, o + l, &l);
    }
    EVP_CIPHER_CTX_free(c);
  };
  // A reply sealed once, opened every round.
  unsigned char replyTag[16];
  unsigned char replyKey[32], replyNonce[12];
  RAND_bytes(replyKey, 32);
  RAND_bytes(replyNonce, 12);
  gcm(true, replyKey, replyNonce, reinterpret_cast<const std::uint8_t*>(plain.data()), static_cast<int>(plain.size()),
      replyOut.data(), replyTag);
  using Clock = std::chrono::steady_clock;
  auto ns = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); };
  std::size_t failures = 0;
  auto runCase = [&]() {
    const auto t0 = Clock::now();
    auto sealed = RequestEncryptor::Encrypt(inner);
    const auto t1 = Clock::now();
    const std::string body = SealedReply(sealed.Key.span(), plain);  // the server's part
    const auto t2 = Clock::now();
    auto reply = ApiHelper::OpenSealedResponse(body, sealed.Key.span());
    const auto t3 = Clock::now();
    failures += reply.Error.has_value();
    benchmark::DoNotOptimize(reply);
    return ns(t0, t1) + ns(t2, t3);
  };
  auto runFloor = [&]() {
    const auto t0 = Clock::now();
    RAND_bytes(key, 32);
    RAND_bytes(nonce, 12);
    gcm(true, key, nonce, envelope.data(), static_cast<int>(envelope.size()), out.data(), tag);
    for (int i = 0; i < 2; ++i) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
      EVP_PKEY_encrypt_init(ctx);
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
      std::size_t len = sizeof wrapped;
      EVP_PKEY_encrypt(ctx, wrapped, &len, i == 0 ? key : nonce, i == 0 ? 32 : 12);
      EVP_PKEY_CTX_free(ctx);
    }
    gcm(false, replyKey, replyNonce, replyOut.data(), static_cast<int>(plain.size()), opened.data(), replyTag);
    benchmark::DoNotOptimize(opened.data());
    return ns(t0, Clock::now());
  };
  for (int i = 0; i < 20; ++i) runCase(), runFloor();  // warm both sides
  for (auto _ : state) {
    vexil::bench::Alternation t;
    for (int done = 0, b = 0; done < kRounds; done += kBlock, ++b) {
      for (int side = 0; side < 2; ++side) {
        const bool caseNow = (side == 0) == (b % 2 == 0);
        for (int i = 0; i < kBlock; ++i) (caseNow ? t.CaseNs : t.FloorNs) += caseNow ? runCase() : runFloor();
      }
    }
    if (failures) return state.SkipWithError("a reply did not open");
    vexil::bench::Report(state, t, kRounds, "us");
  }
  EVP_PKEY_free(pkey);
}

}  // namespace

BENCHMARK(BM_SealAndOpen)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);

int main(int argc, char** argv) { return vexil::bench::RunWithRatios(argc, argv, {}); }
