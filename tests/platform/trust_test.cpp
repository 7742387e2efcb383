#include "platform/common/system_trust.h"
#include "platform/trust.h"

#include <gtest/gtest.h>

#include "common/signing.h"
#include "common/temp_machine_root.h"
#include "common/wine.h"

namespace vexil::testing {
namespace {

namespace trust = platform::trust;

// Files no trust provider trusts get the reason of the reader that looked last; on Windows
// the system's provider is asked first and its refusal leaves the answer to our reader.
TEST(TrustTest, UntrustedFilesSayWhyAndNameNoSigner) {
  TempMachineRoot root;
  const auto folder = root.path() / "files";
  WriteFileText(folder / "unsigned.exe", SigningKit::MakePe("hello"));
  WriteFileText(folder / "text.exe", "not an executable");
  struct Case {
    const char* name;
    std::uint32_t status;
  } cases[] = {
      {"unsigned.exe", trust::kNoSignature},
      {"text.exe", trust::kSubjectFormUnknown},
      {"missing.exe", trust::kFileNotFound},
  };
  for (const auto& c : cases) {
    trust::SignerName signer{{"left"}, {"over"}};
    EXPECT_EQ(trust::VerifyEmbeddedSignature(folder / c.name, signer), c.status) << c.name;
    EXPECT_TRUE(signer.CommonNames.empty() && signer.Organizations.empty()) << c.name;
    EXPECT_EQ(trust::VerifyEmbeddedSignature(folder / c.name), c.status) << c.name;
  }
}

std::uint32_t Get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Grows the certificate table of a signed 64-bit PE (which ends the file) by `extra`, inside
// its one entry or after it. The image hash leaves the table out, so today's bytes hide there.
std::string GrowTable(std::string pe, const std::string& extra, bool insideEntry) {
  const std::size_t dirs = Get32(pe, 0x3C) + 24 + 112;
  const std::size_t security = dirs + 4 * 8;
  const std::uint32_t at = Get32(pe, security);
  const std::uint32_t size = Get32(pe, security + 4);
  EXPECT_EQ(at + size, pe.size());
  pe += extra;
  Put32(pe, security + 4, size + static_cast<std::uint32_t>(extra.size()));
  if (insideEntry) Put32(pe, at, Get32(pe, at) + static_cast<std::uint32_t>(extra.size()));
  return pe;
}

// A signature whose signer is an authority, or whose table carries more than the signature
// and its alignment, is not trusted, though every digest in it still matches.
TEST(TrustTest, SignaturesThatCarryMoreThanTheSignerAreRefused) {
  VEXIL_SKIP_UNDER_WINE("the signing kit's tools (openssl, osslsigncode) run only on the build's own system");
  TempMachineRoot root;
  const auto& kit = SigningKit::Get();
  kit.TrustInMachineRoot();
  const auto signedPe = kit.Sign(SigningKit::MakePe("payload"), "Split");
  std::string secondEntry("\x10\0\0\0\0\x02\x02\0planted!", 16);
  struct Case {
    const char* name;
    std::string file;
    std::uint32_t status;
  } cases[] = {
      {"as signed", signedPe, trust::kTrusted},
      {"signer that is an authority", kit.Sign(SigningKit::MakePe("payload"), "CaLeaf"), trust::kWrongUsage},
      {"bytes after the signature in its entry", GrowTable(signedPe, "planted-payload!", true), trust::kBadDigest},
      {"zeros beyond the alignment in its entry", GrowTable(signedPe, std::string(16, '\0'), true), trust::kBadDigest},
      {"a second entry", GrowTable(signedPe, secondEntry, false), trust::kBadDigest},
      {"bytes after the entry", GrowTable(signedPe, "planted!", false), trust::kBadDigest},
  };
  for (const auto& c : cases) {
    const auto file = root.path() / "files" / (std::string(c.name) + ".exe");
    WriteFileText(file, c.file);
    trust::SignerName signer;
    EXPECT_EQ(trust::VerifyEmbeddedSignature(file, signer), c.status) << c.name;
    EXPECT_EQ(trust::SignerSubject(file).has_value(), c.status == trust::kTrusted || c.status == trust::kWrongUsage)
        << c.name;
  }

  // The table rule holds also where the system's own provider accepts the file, as Windows
  // does unless the machine opts in to its padding check.
  trust::SetSystemVerifyForTesting([](const std::filesystem::path&) { return std::optional(trust::kTrusted); });
  struct Reset {
    ~Reset() { trust::SetSystemVerifyForTesting({}); }
  } reset;
  for (const auto& c : cases) {
    if (c.status == trust::kWrongUsage) continue;  // the system judges usages itself
    const auto file = root.path() / "files" / (std::string(c.name) + ".exe");
    EXPECT_EQ(trust::VerifyEmbeddedSignature(file), c.status) << c.name << ", trusted by the system";
  }
}

}  // namespace
}  // namespace vexil::testing
