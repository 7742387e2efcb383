/*
 * Checks the crypto wrappers against known answers, by round trips and with input they must
 * refuse. Hashing, AES-GCM, Base64 and RSA-OAEP are covered in turn, each with its size limits.
 * Operations that can fail return an empty result instead of throwing, so the tests first assert
 * that a result exists and only then look inside. The RSA tests read their PEM keys from fixture
 * files.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace vexil::platform::crypto {
namespace {

TEST(Crypto, Sha256KnownAnswer) {
  EXPECT_EQ(ToHex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, AesGcmKnownAnswerAndRoundTrip) {
  // AES-256-GCM, zero key and nonce, one zero block.
  const std::vector<std::uint8_t> key(32), nonce(12), plain(16);
  auto sealed = AesGcmSeal(key, nonce, plain);
  ASSERT_TRUE(sealed);
  // The result is the ciphertext followed by the tag: 16 bytes of each here, so 64 hex digits.
  EXPECT_EQ(ToHex(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = AesGcmOpen(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), plain);

  // The key's size picks the cipher: AES-128-GCM with a zero key, nonce and block.
  const std::vector<std::uint8_t> key128(16);
  auto sealed128 = AesGcmSeal(key128, nonce, plain);
  ASSERT_TRUE(sealed128);
  EXPECT_EQ(ToHex(*sealed128), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_TRUE(AesGcmOpen(key128, nonce, *sealed128));
  // 24 bytes is the third valid AES key size; 31 matches none of 16, 24 and 32 and is refused, not
  // padded or cut.
  EXPECT_TRUE(AesGcmSeal(std::vector<std::uint8_t>(24), nonce, plain));
  EXPECT_FALSE(AesGcmSeal(std::vector<std::uint8_t>(31), nonce, plain));

  // The empty plaintext seals to a bare tag and opens to nothing.
  auto empty = AesGcmSeal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kGcmTagSize);
  auto openedEmpty = AesGcmOpen(key, nonce, *empty);
  ASSERT_TRUE(openedEmpty);
  // A present but empty buffer means the tag was verified; a failed open has no buffer at all.
  EXPECT_TRUE(openedEmpty->empty());
}

TEST(Crypto, AesGcmRejectsEveryTamperedInput) {
  std::vector<std::uint8_t> key(32, 7), nonce(12, 9);
  const std::string text = "{\"error\":null,\"message\":\"x\"}";
  const auto sealed = *AesGcmSeal(key, nonce, Bytes(text));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, nonce, data;
  };
  // Takes the vector by value, so each case damages its own copy and the originals stay usable for
  // the others.
  auto flip = [](std::vector<std::uint8_t> v, std::size_t i) {
    v[i] ^= 1;
    return v;
  };
  // Index 0 falls in the ciphertext and the last index in the tag, because the tag comes last. The
  // 16-byte key is a valid AES-128 key, so that case must fail on the tag and not on the key's
  // size.
  const Case cases[] = {
      {"ciphertext byte", key, nonce, flip(sealed, 0)},
      {"tag byte", key, nonce, flip(sealed, sealed.size() - 1)},
      {"other key", flip(key, 0), nonce, sealed},
      {"other nonce", key, flip(nonce, 11), sealed},
      {"truncated", key, nonce, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", key, nonce, std::vector<std::uint8_t>(15)},
      {"short key", std::vector<std::uint8_t>(16), nonce, sealed},
      {"long nonce", key, std::vector<std::uint8_t>(16), sealed},
  };
  for (const auto& c : cases) EXPECT_FALSE(AesGcmOpen(c.key, c.nonce, c.data)) << c.name;
}

TEST(Crypto, Base64EncodesAndDecodesStrictly) {
  // The first five cover each padding length. In the last, ff fe fd splits into the 6-bit values
  // 63, 63, 59 and 61, giving "//79", which uses the standard alphabet's slash where the URL-safe
  // one has an underscore.
  const std::pair<std::string, std::string> pairs[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, encoded] : pairs) {
    EXPECT_EQ(Base64Encode(Bytes(plain)), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(back->view(), plain);
  }
  // Also what a lenient decoder lets through: white space or '-' filling a whole group at
  // either end, '=' inside the text, a byte outside ASCII.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "Zm-_", "=Zm9", "Zg==Zg==", "    Zm9v", "Zm9v    ",
                          "Zm9v\r\n\r\n", "Zm9v----", "Zm=v", "QQ=A", "Zm9\xc3"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Crypto, RsaOaepRoundTripWithThePemFixtures) {
  auto pub = RsaPublicKey::FromPem(testing::ReadFixture("test_server_key.pub.pem"));
  auto priv = RsaPrivateKey::FromPem(testing::ReadFixture("test_server_key.pem"));
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(pub->Bits(), 4096);
  const std::vector<std::uint8_t> secret(32, 0x5a);
  auto wrapped = pub->EncryptOaepSha256(secret);
  ASSERT_TRUE(wrapped);
  // A wrapped secret is always as long as the modulus: 4096 bits are 512 bytes, whatever the
  // secret's length.
  EXPECT_EQ(wrapped->size(), 512u);
  auto unwrapped = priv->DecryptOaepSha256(*wrapped);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(std::vector<std::uint8_t>(unwrapped->span().begin(), unwrapped->span().end()), secret);
  // OAEP is randomised: the same secret never wraps the same way twice.
  EXPECT_NE(*pub->EncryptOaepSha256(secret), *wrapped);
  // Too long for one 4096-bit OAEP-SHA-256 block (512 - 66 bytes at most).
  EXPECT_FALSE(pub->EncryptOaepSha256(std::vector<std::uint8_t>(447)));
  // The public half is derived from the private key and must match the fixture byte for byte, line
  // breaks included.
  EXPECT_EQ(priv->PublicPem(), testing::ReadFixture("test_server_key.pub.pem"));
}

TEST(Crypto, OnlyRsaPublicKeysImport) {
  std::string crlf;
  for (char c : testing::ReadFixture("test_server_key.pub.pem")) {
    // Puts a carriage return before each line feed, as a file saved with Windows line ends would
    // have.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(RsaPublicKey::FromPem(crlf));
  EXPECT_TRUE(RsaPublicKey::FromPem(testing::ReadFixture("pkcs1_rsa.pub.pem")));  // still an RSA public key
  // A private key is refused even though it contains the public numbers, and so is a public key of
  // another algorithm.
  for (const char* name : {"test_server_key.pem", "ec_key.pub.pem"}) {
    EXPECT_FALSE(RsaPublicKey::FromPem(testing::ReadFixture(name))) << name;
  }
  EXPECT_FALSE(RsaPublicKey::FromPem(""));
  // The armour and the Base64 are valid here, but the text decodes to three zero bytes, which are
  // no key structure.
  EXPECT_FALSE(RsaPublicKey::FromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
}

}  // namespace
}  // namespace vexil::platform::crypto
