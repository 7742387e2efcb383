#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/temp_machine_root.h"
#include "platform/credentials.h"

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>
#endif

namespace {

namespace platform = vexil::platform;

TEST(CredentialStoreTest, BlobsKeepEveryByteAndBadTargetsAreRefused) {
  vexil::testing::TempMachineRoot root;
  std::vector<std::uint8_t> blob;
  for (int i = 0; i < 256; ++i) blob.push_back(static_cast<std::uint8_t>(255 - i));
  const std::string target = "Tarvo Vexil/test \xC3\xA4";  // a non-ASCII target name too

  ASSERT_TRUE(platform::CredentialWrite(target, blob));
  auto read = platform::CredentialRead(target);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(read->data(), read->data() + read->size()), blob);

#ifdef _WIN32
  // The system's own entry: a generic credential whose blob is exactly the bytes written.
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(::CredReadW(L"Tarvo Vexil/test \u00e4", CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(cred->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::vector<std::uint8_t>(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize), blob);
  ::CredFree(cred);
#endif

  const std::vector<std::uint8_t> shorter{1, 2, 3};
  ASSERT_TRUE(platform::CredentialWrite(target, shorter));
  read = platform::CredentialRead(target);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 3u);

  for (const std::string bad : {std::string(), std::string("line\nbreak"), std::string("tab\tname")}) {
    EXPECT_FALSE(platform::CredentialWrite(bad, shorter)) << bad;
    EXPECT_FALSE(platform::CredentialRead(bad).has_value()) << bad;
  }
  EXPECT_TRUE(platform::CredentialDelete(target));
  EXPECT_FALSE(platform::CredentialRead(target).has_value());
  EXPECT_FALSE(platform::CredentialDelete(target));
}

}  // namespace
