#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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

  for (const std::string& bad : {std::string(), std::string("line\nbreak"), std::string("tab\tname")}) {
    EXPECT_FALSE(platform::CredentialWrite(bad, shorter)) << bad;
    EXPECT_FALSE(platform::CredentialRead(bad).has_value()) << bad;
  }
  EXPECT_TRUE(platform::CredentialDelete(target));
  EXPECT_FALSE(platform::CredentialRead(target).has_value());
  EXPECT_FALSE(platform::CredentialDelete(target));
}

#ifndef _WIN32
std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A key that opens none of the entries sealed with it: cut short, changed at the right length,
// or deleted while entries remain. The first use sets it aside with them, makes a new key, and
// leaves one notice that the saved login is gone.
TEST(CredentialStoreTest, AKeyThatOpensNoEntryIsSetAsideAndReplacedAndNoticedOnce) {
  const std::vector<std::uint8_t> token{'t', 'o', 'k'}, fresh{'n', 'e', 'w'};
  const struct {
    const char* name;
    void (*damage)(const std::filesystem::path& key);
  } kinds[] = {
      {"cut short", [](const std::filesystem::path& key) { std::filesystem::resize_file(key, 5); }},
      {"changed", [](const std::filesystem::path& key) {
         std::string bytes = Bytes(key);
         bytes[7] = static_cast<char>(bytes[7] ^ 1);
         std::ofstream(key, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"deleted", [](const std::filesystem::path& key) { std::filesystem::remove(key); }},
  };
  for (const auto& kind : kinds) {
    for (bool readFirst : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (readFirst ? ", read first" : ", written first"));
      vexil::testing::TempMachineRoot root;
      ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:RefreshToken", token));
      ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:Other", token));
      const auto dir = platform::CredentialFolder();
      kind.damage(dir / "credentials.key");
      const bool keyLeft = std::filesystem::exists(dir / "credentials.key");
      const std::string damagedKey = Bytes(dir / "credentials.key");
      const std::string sealed = Bytes(dir / "credentials");
      EXPECT_FALSE(platform::TakeCredentialKeyNotice());

      if (readFirst) {
        EXPECT_FALSE(platform::CredentialRead("TarvoVexil:RefreshToken").has_value());
      }
      ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:AnonymousMode", fresh));
      auto read = platform::CredentialRead("TarvoVexil:AnonymousMode");
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(std::vector<std::uint8_t>(read->data(), read->data() + read->size()), fresh);
      EXPECT_FALSE(platform::CredentialRead("TarvoVexil:RefreshToken").has_value());

      EXPECT_EQ(std::filesystem::file_size(dir / "credentials.key"), 32u);
      EXPECT_EQ(std::filesystem::exists(dir / "credentials.key.damaged"), keyLeft);
      if (keyLeft) {
        EXPECT_EQ(Bytes(dir / "credentials.key.damaged"), damagedKey);
      }
      EXPECT_EQ(Bytes(dir / "credentials.damaged"), sealed);
      EXPECT_TRUE(platform::TakeCredentialKeyNotice());
      EXPECT_FALSE(platform::TakeCredentialKeyNotice());
    }
  }
}

// An entry damaged alone costs only that entry; a store that is no store file is set aside,
// and a second one never overwrites the first.
TEST(CredentialStoreTest, DamagedStoresAreSetAsideWithoutOverwritingEachOther) {
  vexil::testing::TempMachineRoot root;
  const std::vector<std::uint8_t> token{'t', 'o', 'k'};
  ASSERT_TRUE(platform::CredentialWrite("A", token));
  ASSERT_TRUE(platform::CredentialWrite("B", token));
  const auto dir = platform::CredentialFolder();
  std::string text = Bytes(dir / "credentials");
  text[text.find("A\t") + 6] ^= 1;  // inside A's seal
  std::ofstream(dir / "credentials", std::ios::binary | std::ios::trunc) << text;
  EXPECT_FALSE(platform::CredentialRead("A").has_value());
  EXPECT_TRUE(platform::CredentialRead("B").has_value());
  EXPECT_FALSE(platform::TakeCredentialKeyNotice());

  std::vector<std::string> garbage;
  for (const char* g : {"not a store, the first one, long enough to tell apart", "second"}) {
    std::ofstream(dir / "credentials", std::ios::binary | std::ios::trunc) << g;
    garbage.emplace_back(g);
    ASSERT_TRUE(platform::CredentialWrite("C", token));
  }
  EXPECT_EQ(Bytes(dir / "credentials.unreadable"), garbage[0]);
  EXPECT_EQ(Bytes(dir / "credentials.unreadable-1"), garbage[1]);
  EXPECT_TRUE(platform::CredentialRead("C").has_value());
}
#endif

}  // namespace
