/*
 * Checks when a program file counts as signed by a named publisher, and which status explains a
 * refusal. The signing kit signs small PE images under differently built certificates, and SetUp
 * puts the kit's root into the temporary machine root that the verifier consults. Each test writes
 * such bytes to a file, then asks VerifyEmbeddedSignature for the status, or IsSignedBy for the
 * status and the name together. Changing one thing at a time, be it the certificate, the bytes or
 * the root store, shows which part of the decision refused the file.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "features/downloads/authenticode_verifier.h"
#include "platform/paths.h"
#include "platform/trust.h"
#include "tweaks/process_helper.h"
#include "common/environment.h"
#include "common/signing.h"
#include "common/temp_machine_root.h"

namespace vexil::testing {
namespace {

using features::AuthenticodeVerifier;
namespace trust = platform::trust;

// The machine root is new for each test, so a test may delete the roots file without affecting the
// next; the kit is reached through its shared instance.
class AuthenticodeVerifierTest : public ::testing::Test {
protected:
  // Runs after root_ is built, so the kit's root lands in the temporary machine and not in the
  // real one.
  void SetUp() override { SigningKit::Get().TrustInMachineRoot(); }

  // Puts the bytes under "files" in the temporary root and returns the path as a string, which is
  // the form IsSignedBy takes. Writing the same name twice would replace the file.
  std::string Write(const std::string& name, const std::string& bytes) {
    const auto file = root_.path() / "files" / name;
    WriteFileText(file, bytes);
    return file.string();
  }

  TempMachineRoot root_;
  const SigningKit& kit_ = SigningKit::Get();
};

TEST_F(AuthenticodeVerifierTest, SignerIsTheOrganisationOrCommonNameExactlyIgnoringCase) {
  // Each file signs the same image, so only the certificate can make the answers differ.
  const auto microsoft = Write("ms.exe", kit_.Sign(SigningKit::MakePe("hello"), "Microsoft"));
  const auto nvidia = Write("nv.exe", kit_.Sign(SigningKit::MakePe("hello"), "Nvidia"));
  const auto other = Write("other.exe", kit_.Sign(SigningKit::MakePe("hello"), "Other"));
  const auto lookAlike = Write("lookalike.exe", kit_.Sign(SigningKit::MakePe("hello"), "LookAlike"));
  const auto split = Write("split.exe", kit_.Sign(SigningKit::MakePe("hello"), "Split"));
  const auto twoNames = Write("twonames.exe", kit_.Sign(SigningKit::MakePe("hello"), "TwoNames"));
  const auto twoOrgs = Write("twoorgs.exe", kit_.Sign(SigningKit::MakePe("hello"), "TwoOrgs"));
  const auto cnOnly = Write("cn-only.exe", kit_.Sign(SigningKit::MakePe("hello"), "CnOnly"));
  struct Case {
    std::string file;
    std::string signer;
    bool expected;
  } cases[] = {
      {microsoft, "Microsoft Corporation", true},
      {microsoft, "microsoft corporation", true},
      {microsoft, "MICROSOFT CORPORATION", true},
      {microsoft, "", false},
      // Parts of a name, other subject parts and padded names are not the signer.
      {microsoft, "Microsoft", false},
      {microsoft, "Corporation", false},
      {microsoft, "Redmond", false},
      {microsoft, "US", false},
      {microsoft, " Microsoft Corporation", false},
      {microsoft, "CN=Microsoft Corporation", false},
      {microsoft, "NVIDIA Corporation", false},
      {nvidia, "nvidia corporation", true},
      {other, "Microsoft Corporation", false},
      // Its organisation starts with, and its common name ends with, a real publisher's name.
      {lookAlike, "Microsoft Corporation", false},
      {lookAlike, "NVIDIA Corporation", false},
      {lookAlike, "Microsoft Corporation Imitations Ltd", true},
      // The organisation decides; the common name counts only without one.
      {split, "Tarvo Test Org", true},
      {split, "tarvo test signer", false},
      {split, "Tarvo Test", false},
      {cnOnly, "tarvo reference publisher", true},
      {cnOnly, "Tarvo Reference", false},
      // A second name of the deciding kind makes the subject name nobody.
      {twoNames, "Tarvo Reference Publisher", false},
      {twoNames, "Evil Corp", false},
      {twoOrgs, "Tarvo Test Org", false},
      {twoOrgs, "Evil Corp", false},
  };
  // The name is compared whole, ignoring letter case. For the split certificate the organisation
  // "Tarvo Test Org" matches and the common name "Tarvo Test Signer" does not; for the one with
  // only a common name, that name matches.
  for (const auto& c : cases) {
    EXPECT_EQ(AuthenticodeVerifier::IsSignedBy(c.file, c.signer), c.expected) << c.file << " / " << c.signer;
  }
  // Another publisher's file is trusted; only the name test refuses it.
  EXPECT_TRUE(tweaks::ProcessHelper::IsTrusted(platform::paths::ToPath(other)));
  trust::SignerName names;
  // This overload also hands out the names it found. Both kinds are listed even though the
  // organisation alone decides for this certificate.
  EXPECT_EQ(trust::VerifyEmbeddedSignature(split, names), trust::kTrusted);
  EXPECT_EQ(names.Organizations, std::vector<std::string>{"Tarvo Test Org"});
  EXPECT_EQ(names.CommonNames, std::vector<std::string>{"Tarvo Test Signer"});
  // The full subject text runs from the common name to the country. A missing subject becomes an
  // empty string and fails the comparison instead of throwing.
  EXPECT_EQ(trust::SignerSubject(microsoft).value_or(""),
            "CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, ST=Washington, C=US");
}

// Pairs each kind of damage or wrong certificate with its exact status, then checks that neither
// of two publisher names is accepted for it.
TEST_F(AuthenticodeVerifierTest, UntrustedFilesAreRefusedWithTheirReason) {
  const std::string signedPe = kit_.Sign(SigningKit::MakePe("stand-in-action=install"), "Microsoft");
  std::string changed = signedPe;
  // One letter is replaced by another, so length and layout stay the same and only the digest can
  // notice.
  changed[changed.find("install")] = 'I';  // content changed after signing
  std::string changedHeader = signedPe;
  // The PE header of this image starts at 0x40. Skipping 4 signature bytes, the 20-byte file
  // header and the 2-byte magic gives offset 90, and flipping one bit there always changes the
  // value.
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
      {"no-usage", kit_.Sign(SigningKit::MakePe("x"), "NoUsage"), trust::kWrongUsage},
      {"web-issuer-chain", kit_.Sign(SigningKit::MakePe("x"), "WebIssued"), trust::kWrongUsage},
      {"not-pe", "#!/bin/sh\necho hi\n", trust::kSubjectFormUnknown},
      {"truncated", signedPe.substr(0, 0x150), trust::kSubjectFormUnknown},
  };
  for (const auto& c : cases) {
    const auto file = Write(c.name + ".exe", c.bytes);
    EXPECT_EQ(trust::VerifyEmbeddedSignature(file), c.status) << c.name;
    // The first name is the one the Microsoft certificate carries, so for the damaged copies of
    // the signed image the refusal comes from the status and not from a wrong name.
    EXPECT_FALSE(AuthenticodeVerifier::IsSignedBy(file, "Microsoft Corporation")) << c.name;
    EXPECT_FALSE(AuthenticodeVerifier::IsSignedBy(file, "Tarvo Test Org")) << c.name;
  }
  // A missing file has a status of its own and is answered with false, not with an exception.
  EXPECT_EQ(trust::VerifyEmbeddedSignature(root_.path() / "missing.exe"), trust::kFileNotFound);
  EXPECT_FALSE(AuthenticodeVerifier::IsSignedBy((root_.path() / "missing.exe").string(), "Microsoft"));
  // An untrusted file gives no signer name, so nothing can match it.
  trust::SignerName names;
  // Uses the file that the loop above wrote for its "self-signed" case.
  EXPECT_EQ(trust::VerifyEmbeddedSignature(root_.path() / "files" / "self-signed.exe", names), trust::kUntrustedRoot);
  EXPECT_TRUE(names.Organizations.empty() && names.CommonNames.empty());
  // The self-signed file still names Microsoft: only the chain test refuses it.
  EXPECT_NE(trust::SignerSubject(root_.path() / "files" / "self-signed.exe").value_or("").find("Microsoft"),
            std::string::npos);
}

TEST_F(AuthenticodeVerifierTest, TrustComesFromTheMachineRootsStore) {
  const auto file = Write("ms.exe", kit_.Sign(SigningKit::MakePe("hello"), "Microsoft"));
  // Shows that the file passes first, so the later refusals can only come from the changed store.
  ASSERT_TRUE(AuthenticodeVerifier::IsSignedBy(file, "Microsoft Corporation"));
  std::filesystem::remove(trust::CodeSigningRootsFile());
  // The file has not changed since it passed, so this also shows that an earlier good result is
  // not reused.
  EXPECT_EQ(trust::VerifyEmbeddedSignature(file), trust::kUntrustedRoot);
  EXPECT_FALSE(AuthenticodeVerifier::IsSignedBy(file, "Microsoft Corporation"));
  // The system's store of web-server roots vouches for no program, even one holding ours.
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied before the variable is set, because the pointer from getenv may no longer be valid
  // afterwards.
  const std::string saved = old ? old : "";
  SetVariable("SSL_CERT_FILE", kit_.RootPem.string());
  const auto status = trust::VerifyEmbeddedSignature(file);
  // The environment belongs to the whole process, so it is put back before the result is judged. A
  // variable that was set but empty is treated like one that was not set.
  if (saved.empty()) UnsetVariable("SSL_CERT_FILE");
  else SetVariable("SSL_CERT_FILE", saved);
  EXPECT_EQ(status, trust::kUntrustedRoot);
}

}  // namespace
}  // namespace vexil::testing
