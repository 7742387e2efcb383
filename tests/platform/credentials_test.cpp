/*
 * Drives the credential store through write, read and delete, then damages its files by hand and
 * checks what survives. The first test runs on either platform; the rest work on the raw files
 * credentials and credentials.key in CredentialFolder(), so they are built off Windows only. They
 * write entries, alter the files, and expect the next store call to notice and mend. Each test
 * sets up a TempMachineRoot before its first store call. A pending notice is state shared between
 * calls, and TakeCredentialKeyNotice clears it by reading it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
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
  // Counts down from 255 to 0, so the blob holds each byte value once, including the zero that
  // text handling would lose.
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

  // Writes and reads alike refuse these names. In the store file used off Windows a tab ends the
  // name and a line break ends the entry, so either one inside a name would split its line
  // wrongly.
  for (const std::string& bad : {std::string(), std::string("line\nbreak"), std::string("tab\tname")}) {
    EXPECT_FALSE(platform::CredentialWrite(bad, shorter)) << bad;
    EXPECT_FALSE(platform::CredentialRead(bad).has_value()) << bad;
  }
  EXPECT_TRUE(platform::CredentialDelete(target));
  EXPECT_FALSE(platform::CredentialRead(target).has_value());
  EXPECT_FALSE(platform::CredentialDelete(target));
}

#ifndef _WIN32
// Returns the whole file untranslated, or an empty string when it can't be opened. The deleted key
// case below relies on that when it reads the missing file.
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
         // Flips the lowest bit of the eighth byte and leaves the length alone, so a length check
         // can't find this damage; only failing to open an entry can.
         bytes[7] = static_cast<char>(bytes[7] ^ 1);
         std::ofstream(key, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"deleted", [](const std::filesystem::path& key) { std::filesystem::remove(key); }},
  };
  for (const auto& kind : kinds) {
    // Either call may be the first to meet the bad key. With false, the write itself has to find
    // it before sealing anything new.
    for (bool readFirst : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (readFirst ? ", read first" : ", written first"));
      vexil::testing::TempMachineRoot root;
      ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:RefreshToken", token));
      ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:Other", token));
      const auto dir = platform::CredentialFolder();
      kind.damage(dir / "credentials.key");
      // Taken before any further store call, since the first one moves these files aside and puts
      // new ones in their place.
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
      // A deleted key leaves nothing to set aside, so credentials.key.damaged must exist only in
      // the other two cases.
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
// and none set aside ever overwrites another.
TEST(CredentialStoreTest, DamagedStoresAreSetAsideWithoutOverwritingEachOther) {
  vexil::testing::TempMachineRoot root;
  const std::vector<std::uint8_t> token{'t', 'o', 'k'};
  ASSERT_TRUE(platform::CredentialWrite("A", token));
  ASSERT_TRUE(platform::CredentialWrite("B", token));
  const auto dir = platform::CredentialFolder();
  std::string text = Bytes(dir / "credentials");
  // The name takes one byte and the tab one, so the seal starts at +2 and +6 is its fifth
  // character. B's line is untouched.
  text[text.find("A\t") + 6] ^= 1;  // inside A's seal
  std::ofstream(dir / "credentials", std::ios::binary | std::ios::trunc) << text;
  EXPECT_FALSE(platform::CredentialRead("A").has_value());
  EXPECT_TRUE(platform::CredentialRead("B").has_value());
  EXPECT_TRUE(platform::TakeCredentialKeyNotice());
  EXPECT_EQ(Bytes(dir / "credentials.unreadable"), text);

  std::vector<std::string> garbage;
  for (const char* g : {"not a store, the first one, long enough to tell apart", "second"}) {
    // Each round replaces the whole store, including the C saved in the round before. The write
    // that follows must set the garbage aside before it saves C.
    std::ofstream(dir / "credentials", std::ios::binary | std::ios::trunc) << g;
    garbage.emplace_back(g);
    ASSERT_TRUE(platform::CredentialWrite("C", token));
  }
  // The name credentials.unreadable is already taken by the damaged copy from above, so the two
  // later files get -1 and -2 in the order they came.
  EXPECT_EQ(Bytes(dir / "credentials.unreadable-1"), garbage[0]);
  EXPECT_EQ(Bytes(dir / "credentials.unreadable-2"), garbage[1]);
  EXPECT_TRUE(platform::CredentialRead("C").has_value());
}

std::vector<std::uint8_t> BlobOf(const std::string& text) { return {text.begin(), text.end()}; }

std::optional<std::string> ReadText(const std::string& target) {
  auto read = platform::CredentialRead(target);
  if (!read) return std::nullopt;
  return std::string(read->data(), read->data() + read->size());
}

void PutText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Damage to the file costs only the entries whose lines it hits: a damaged header or name keeps
// every entry (each seal holds its own name), a damaged seal or a line run into the next loses
// that entry alone. When a secret is lost the user is told once; the file as it was is kept
// beside the mended one.
TEST(CredentialStoreTest, DamageToTheFileKeepsEverySoundEntryAndTellsOnceWhenASecretIsLost) {
  constexpr int kEntries = 6;
  auto target = [](int i) { return "TarvoVexil:E" + std::to_string(i); };
  auto secret = [](int i) { return "secret number " + std::to_string(i); };
  std::string whole, key;
  std::vector<std::size_t> lineAt;  // where each entry's line starts (entries are kept in name order)
  {
    // Builds the sound store once. Its key is saved too, because the seals open only under the key
    // that made them, and each case below starts from this pair.
    vexil::testing::TempMachineRoot root;
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(platform::CredentialWrite(target(i), BlobOf(secret(i))));
    whole = Bytes(platform::CredentialFolder() / "credentials");
    key = Bytes(platform::CredentialFolder() / "credentials.key");
  }
  for (int i = 0; i < kEntries; ++i) lineAt.push_back(whole.find(target(i) + "\t"));
  const std::size_t header = whole.find('\n');
  // Flipping 0x04 turns a line feed (0x0A) into 0x0E, which ends no line, and the v of TarvoVexil
  // (0x76) into r (0x72), which gives the plausible but wrong name TarroVexil.
  auto flip = [&](std::size_t at) {
    std::string d = whole;
    d[at] = static_cast<char>(d[at] ^ 0x04);
    return d;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<int> lost;
  };
  std::vector<Case> cases = {
      {"header's first byte", flip(0), {}},
      {"header's version", flip(header - 1), {}},
      {"header's line end", flip(header), {}},
      {"header gone", whole.substr(header + 1), {}},
  };
  for (int i = 0; i < kEntries; ++i) {
    // With i = 0 the name TarvoVexil:E0 is 13 bytes and the tab one more, so the seal starts 14
    // bytes into the line.
    const std::size_t seal = lineAt[i] + target(i).size() + 1;
    cases.push_back({"name of entry " + std::to_string(i), flip(lineAt[i] + 3), {}});
    cases.push_back({"seal of entry " + std::to_string(i), flip(seal + 20), {i}});
    // The byte before the next entry's start is this entry's line feed. Without it two lines
    // become one, and entry i + 1 still has to be recovered from it. The last entry has no
    // follower and is left out.
    if (i + 1 < kEntries) cases.push_back({"line end of entry " + std::to_string(i), flip(lineAt[i + 1] - 1), {i}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexil::testing::TempMachineRoot root;
    const auto dir = platform::CredentialFolder();
    std::filesystem::create_directories(dir);
    PutText(dir / "credentials.key", key);
    PutText(dir / "credentials", c.bytes);
    // The first pass meets the damaged file, the second reads what the mending left; both must
    // give the same answers.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kEntries; ++i) {
        const bool lost = std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end();
        EXPECT_EQ(ReadText(target(i)), lost ? std::nullopt : std::optional(secret(i))) << target(i);
      }
    }
    // Damage to a header or a name loses no secret, so those cases must stay silent.
    EXPECT_EQ(platform::TakeCredentialKeyNotice(), !c.lost.empty());
    EXPECT_FALSE(platform::TakeCredentialKeyNotice());
    EXPECT_EQ(Bytes(dir / "credentials.unreadable"), c.bytes);
    EXPECT_EQ(Bytes(dir / "credentials").substr(0, header + 1), whole.substr(0, header + 1));
    ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:After", BlobOf("after")));
    EXPECT_EQ(ReadText("TarvoVexil:After"), "after");
    // The last entry is lost only in the case that damages its own seal. In the others it must
    // survive the write just made.
    EXPECT_EQ(ReadText(target(kEntries - 1)), c.lost == std::vector<int>{kEntries - 1} ? std::nullopt : std::optional(secret(kEntries - 1)));
    EXPECT_FALSE(platform::TakeCredentialKeyNotice());
  }
}

// Of two lines of one name, the one written last wins wherever in the file it stands, also
// against a line of the first format; a store of that format still reads, and takes writes.
TEST(CredentialStoreTest, TheNewestLineOfANameWinsAndTheFirstFormatStillReads) {
  const auto fixture = std::filesystem::path(VEXIL_TEST_DATA_DIR) / "platform" / "credentials-v1";
  const std::string v1 = Bytes(fixture / "credentials");
  // Runs to the end of the file, so it yields a single line only while this entry stays last in
  // the fixture.
  const std::string v1Line = v1.substr(v1.find("TarvoVexil:RefreshToken\t"));  // the last line
  struct Case {
    std::string name;
    bool fromFirstFormat;
    bool before;  // the older line put right after the header, else at the end
  };
  const Case cases[] = {
      {"an older line after the newer", false, false},
      {"an older line before the newer", false, true},
      {"a line of the first format after", true, false},
      {"a line of the first format before", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexil::testing::TempMachineRoot root;
    const auto dir = platform::CredentialFolder();
    std::filesystem::create_directories(dir);
    std::string older;
    if (c.fromFirstFormat) {
      for (const char* file : {"credentials", "credentials.key"}) std::filesystem::copy_file(fixture / file, dir / file);
      EXPECT_EQ(ReadText("TarvoVexil:RefreshToken"), "an old refresh token");
      EXPECT_EQ(ReadText("TarvoVexil:DeviceId"), "0f8fad5b-d9cb-469f-a165-70867728950e");
      older = v1Line;
    } else {
      ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:RefreshToken", BlobOf("an old refresh token")));
      const std::string text = Bytes(dir / "credentials");
      older = text.substr(text.find("TarvoVexil:RefreshToken\t"));
    }
    ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:RefreshToken", BlobOf("the newest token")));
    // Zeta sorts after RefreshToken, so an older line added at the end is parted from the newer
    // one by another entry.
    ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:Zeta", BlobOf("z")));
    std::string text = Bytes(dir / "credentials");
    text.insert(c.before ? text.find('\n') + 1 : text.size(), older);
    PutText(dir / "credentials", text);
    EXPECT_EQ(ReadText("TarvoVexil:RefreshToken"), "the newest token");
    ASSERT_TRUE(platform::CredentialWrite("TarvoVexil:Other", BlobOf("o")));
    EXPECT_EQ(ReadText("TarvoVexil:RefreshToken"), "the newest token");
    EXPECT_EQ(ReadText("TarvoVexil:Zeta"), "z");
    if (c.fromFirstFormat) EXPECT_EQ(ReadText("TarvoVexil:DeviceId"), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Two sound lines for one name aren't damage, so no notice is due.
    EXPECT_FALSE(platform::TakeCredentialKeyNotice());
  }
}
#endif

}  // namespace
