/*
 * Checks which files AuthenticodeVerifier accepts as signed by a given publisher. SigningKit
 * builds small PE files and signs them under different identities, and the fixture makes the kit
 * trusted in the test's machine root before each test. Acceptance needs two independent things: a
 * signature that verifies up to a trusted root, and a signer subject that contains the wanted
 * name. The tests break one at a time and also read the lower-level trust status, to show which of
 * them caused the refusal.
 */
#include <gtest/gtest.h>

#include "features/authenticode_verifier.h"
#include "platform/trust.h"
#include "support/signing.h"
#include "support/startup_world.h"

namespace vexil::testing {
namespace {

using features::AuthenticodeVerifier;
namespace trust = platform::trust;

class AuthenticodeVerifierTest : public ::testing::Test {
protected:
  // Runs after world_ is constructed, so the machine root already exists when the kit's trust is
  // put into it.
  void SetUp() override { SigningKit::Get().TrustInMachineRoot(); }

  // Returns the path as a string because IsSignedBy takes one; a second write under the same name
  // would replace the first file.
  std::string Write(const std::string& name, const std::string& bytes) {
    const auto file = world_.Root() / "files" / name;
    WriteFileText(file, bytes);
    return file.string();
  }

  StartupWorld world_;
  const SigningKit& kit_ = SigningKit::Get();
};

TEST_F(AuthenticodeVerifierTest, SignerMatchesAsCaseInsensitiveSubstringOfSubject) {
  const auto microsoft = Write("ms.exe", kit_.Sign(SigningKit::MakePe("hello"), "Microsoft"));
  const auto nvidia = Write("nv.exe", kit_.Sign(SigningKit::MakePe("hello"), "Nvidia"));
  const auto other = Write("other.exe", kit_.Sign(SigningKit::MakePe("hello"), "Other"));
  struct Case {
    std::string file;
    std::string signer;
    bool expected;
  } cases[] = {
      {microsoft, "Microsoft Corporation", true},
      {microsoft, "microsoft corporation", true},
      {microsoft, "Microsoft", true},
      {microsoft, "Redmond", true},
      {microsoft, "", false},
      {microsoft, "NVIDIA Corporation", false},
      {nvidia, "nvidia corporation", true},
      {other, "Microsoft Corporation", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthenticodeVerifier::IsSignedBy(c.file, c.signer), c.expected) << c.file << " / " << c.signer;
  }
  // Another publisher's file is trusted; only the name test refuses it.
  EXPECT_TRUE(AuthenticodeVerifier::IsTrusted(other));
  // The full subject explains the matches above: "Redmond" is accepted because the search covers
  // the whole subject, here its L= part, and not just the CN.
  EXPECT_EQ(trust::SignerSubject(microsoft).value_or(""),
            "CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, ST=Washington, C=US");
}

TEST_F(AuthenticodeVerifierTest, UntrustedFilesAreRefusedWithTheirReason) {
  const std::string signedPe = kit_.Sign(SigningKit::MakePe("stand-in-action=install"), "Microsoft");
  std::string changed = signedPe;
  // Swaps one letter for another, so the length and layout stay as signed and the digest is what
  // no longer fits.
  changed[changed.find("install")] = 'I';  // content changed after signing
  std::string changedHeader = signedPe;
  // 0x40 is where the PE header starts in these files; 4 signature bytes, 20 of COFF header and 2
  // of optional header magic lead to offset 90 (0x5A). XOR with 1 flips a single bit, so the byte
  // is sure to differ.
  changedHeader[0x40 + 4 + 20 + 2] ^= 1;  // linker version byte inside the hashed header
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t status;
  } cases[] = {
      {"unsigned", SigningKit::MakePe("stand-in-action=install"), trust::kNoSignature},
      {"changed-body", changed, trust::kBadDigest},
      {"changed-header", changedHeader, trust::kBadDigest},
      {"appended", signedPe + "payload appended after the signature", trust::kBadDigest},
      {"self-signed", kit_.Sign(SigningKit::MakePe("x"), "Untrusted"), trust::kUntrustedRoot},
      {"not-pe", "#!/bin/sh\necho hi\n", trust::kSubjectFormUnknown},
      {"truncated", signedPe.substr(0, 0x150), trust::kSubjectFormUnknown},
  };
  for (const auto& c : cases) {
    const auto file = Write(c.name + ".exe", c.bytes);
    // The exact status is compared, so a file refused for a different reason than the one its case
    // is built for fails the test.
    EXPECT_EQ(trust::VerifyEmbeddedSignature(file), c.status) << c.name;
    EXPECT_FALSE(AuthenticodeVerifier::IsSignedBy(file, "Microsoft Corporation")) << c.name;
  }
  // Stands outside the table because the loop writes a file for each of its cases.
  EXPECT_EQ(trust::VerifyEmbeddedSignature(world_.Root() / "missing.exe"), trust::kFileNotFound);
  EXPECT_FALSE(AuthenticodeVerifier::IsSignedBy((world_.Root() / "missing.exe").string(), "Microsoft"));
  // The self-signed file still names Microsoft: only the chain test refuses it.
  EXPECT_NE(trust::SignerSubject(world_.Root() / "files" / "self-signed.exe").value_or("").find("Microsoft"),
            std::string::npos);
}

TEST_F(AuthenticodeVerifierTest, TrustComesFromTheMachineRootsStore) {
  const auto file = Write("ms.exe", kit_.Sign(SigningKit::MakePe("hello"), "Microsoft"));
  // Acceptance is asserted first, so the refusal of the same unchanged file below can come only
  // from removing the roots file. It also means that a result remembered from this call would fail
  // the later checks.
  ASSERT_TRUE(AuthenticodeVerifier::IsSignedBy(file, "Microsoft Corporation"));
  std::filesystem::remove(trust::CodeSigningRootsFile());
  EXPECT_EQ(trust::VerifyEmbeddedSignature(file), trust::kUntrustedRoot);
  EXPECT_FALSE(AuthenticodeVerifier::IsSignedBy(file, "Microsoft Corporation"));
}

}  // namespace
}  // namespace vexil::testing
