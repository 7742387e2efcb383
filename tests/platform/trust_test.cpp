#include "platform/trust.h"

#include <gtest/gtest.h>

#include "common/signing.h"
#include "common/temp_machine_root.h"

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

}  // namespace
}  // namespace vexil::testing
