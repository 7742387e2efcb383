/*
 * Exercises the credential store through its callers' view and through the files it leaves on
 * disk. Tests save, read and delete named entries under a temporary machine root, then look into
 * the user's folder for the store, its key and its lock. The folder follows the user name in the
 * environment, and the key and store there belong together: neither opens entries sealed with
 * another key. Later tests cover writers that race in threads or processes or are killed midway,
 * and the refresh token, anonymous mode and device id classes built on top. The device id is also
 * held in memory, so a test that changes the stored one must reset that copy first.
 */
#include "transport/credential_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "transport/anonymous_mode_storage.h"
#include "transport/device_id_storage.h"
#include "transport/refresh_token_storage.h"
#include "common/temp_machine_root.h"
#include "core/dpapi_memory.h"
#include "platform/credentials.h"
#include "platform/crypto.h"
#include "support/fixtures.h"

namespace vexil::backend {
namespace {

namespace fs = std::filesystem;

// Gives each test its own machine root and the user "alice". Both members are constructed before
// SetUp runs, so the first call into the store already sees the temporary root.
class CredentialStorageTest : public ::testing::Test {
protected:
  // The device id outlives a single test because it is kept in static state; without the reset on
  // both sides a test could be answered with an id made under an earlier root.
  void SetUp() override { DeviceIdStorage::ResetForTesting(); }
  void TearDown() override { DeviceIdStorage::ResetForTesting(); }
  testing::TempMachineRoot root_;
  testing::ScopedEnv user_{"VEXIL_USER_NAME", "alice"};
};

// Reads the raw bytes with no newline translation. A file that cannot be opened comes back as
// empty text, not as an error.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(CredentialStorageTest, ValuesSurviveAReopenAndStaySealedOnDisk) {
  const std::string token = "rt-\xc3\xa9\xf0\x9f\x94\x91-secret";  // non-ASCII and a surrogate pair
  ASSERT_TRUE(CredentialStorage::Save("RefreshToken", token));
  ASSERT_TRUE(CredentialStorage::Save("Other", "x"));
  ASSERT_TRUE(CredentialStorage::Save("Other", "y"));  // replaces
  EXPECT_EQ(CredentialStorage::Get("RefreshToken"), token);
  EXPECT_EQ(CredentialStorage::Get("Other"), "y");

  const fs::path dir = platform::CredentialFolder();
  EXPECT_EQ(dir, root_.path() / "users" / "alice" / ".config" / "tarvo-vexil");
  // The store and the key that seals it must both be readable and writable by the owner alone,
  // mode 0600.
  for (const char* name : {"credentials", "credentials.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const std::string onDisk = FileText(dir / "credentials");
  // Entry names stand in clear text, prefixed and followed by a tab; only the value is sealed. The
  // next two checks look for the plain ASCII pieces on either side of the token's non-ASCII
  // middle, which an unsealed value would show.
  EXPECT_NE(onDisk.find("TarvoVexil:RefreshToken\t"), std::string::npos);
  EXPECT_EQ(onDisk.find("secret"), std::string::npos);
  EXPECT_EQ(onDisk.find("rt-"), std::string::npos);
  // No temporary file is left beside the store.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find("XXXXXX"), std::string::npos);
    // The expected position depends on the name. The key and lock files start with "credentials.",
    // so 0 is right for them, while "credentials" has no dot and gives npos. A leftover such as
    // "credentials.tmp-Ab12Cd" would give 0 where npos is expected and fail.
    EXPECT_EQ(e.path().filename().string().find("credentials."), e.path().filename() == "credentials.key" ||
                                                                          e.path().filename() == "credentials.lock"
                                                                      ? 0u
                                                                      : std::string::npos);
  }
}

TEST_F(CredentialStorageTest, EmptyAbsentAndDeletedEntriesReadAsNone) {
  EXPECT_FALSE(CredentialStorage::Get("Missing"));
  EXPECT_FALSE(CredentialStorage::Delete("Missing"));
  // Saving an empty value succeeds, yet it reads back as no entry, so a caller cannot tell an
  // empty value from a missing one.
  ASSERT_TRUE(CredentialStorage::Save("Empty", ""));
  EXPECT_FALSE(CredentialStorage::Get("Empty"));
  ASSERT_TRUE(CredentialStorage::Save("Gone", "v"));
  EXPECT_TRUE(CredentialStorage::Delete("Gone"));
  EXPECT_FALSE(CredentialStorage::Get("Gone"));
  EXPECT_FALSE(CredentialStorage::Save("Bad", "\xc3"));  // truncated UTF-8
  EXPECT_FALSE(CredentialStorage::Save("Line\nBreak", "v"));
}

TEST_F(CredentialStorageTest, AnotherUserSeesNothingAndCannotOpenACopiedStore) {
  ASSERT_TRUE(CredentialStorage::Save("DeviceId", "11111111-2222-3333-4444-555555555555"));
  // Taken before the user changes, because CredentialFolder() answers for whoever the environment
  // names at the time of the call.
  const fs::path aliceDir = platform::CredentialFolder();
  testing::ScopedEnv bob("VEXIL_USER_NAME", "bob");
  EXPECT_FALSE(CredentialStorage::Get("DeviceId"));
  ASSERT_TRUE(CredentialStorage::Save("Unrelated", "b"));  // gives bob a key of his own
  // Bob's folder now holds alice's store beside bob's own key. The DeviceId entry is there by
  // name, but his key cannot open its value, so the read below gives none.
  fs::copy_file(aliceDir / "credentials", platform::CredentialFolder() / "credentials",
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(CredentialStorage::Get("DeviceId"));
  // A new device id for the other user.
  EXPECT_NE(DeviceIdStorage::Get().ToString(), "11111111-2222-3333-4444-555555555555");
}

TEST_F(CredentialStorageTest, AnUnreadableStoreIsSetAsideNotOverwritten) {
  ASSERT_TRUE(CredentialStorage::Save("A", "1"));
  const fs::path dir = platform::CredentialFolder();
  testing::WriteText(dir / "credentials", "not a store");
  EXPECT_FALSE(CredentialStorage::Get("A"));
  // Reading the garbage only reported nothing; it is the first write that must move it aside
  // before starting a new store.
  ASSERT_TRUE(CredentialStorage::Save("B", "2"));
  EXPECT_EQ(FileText(dir / "credentials.unreadable"), "not a store");
  EXPECT_EQ(CredentialStorage::Get("B"), "2");
  // A damaged key is set aside with the store it sealed, never deleted, and a new one is made.
  testing::WriteText(dir / "credentials.key", "short");
  EXPECT_TRUE(CredentialStorage::Save("C", "3"));
  EXPECT_EQ(FileText(dir / "credentials.key.damaged"), "short");
  EXPECT_NE(FileText(dir / "credentials.key"), "short");
  EXPECT_TRUE(fs::exists(dir / "credentials.damaged"));
  EXPECT_EQ(CredentialStorage::Get("C"), "3");
  // B was sealed with the damaged key and went aside with its store, so only C, written under the
  // new key, can be read.
  EXPECT_FALSE(CredentialStorage::Get("B"));
}

// Saves from several threads must not start from the same old store, or the later one would drop
// the other's entry. Four threads write ten distinct names each, and all 40 are read back after
// the joins.
TEST_F(CredentialStorageTest, ThreadsWritingDifferentEntriesLoseNone) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) (void)CredentialStorage::Save("T" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(CredentialStorage::Get("T" + std::to_string(t) + "-" + std::to_string(i)), "v");
  }
}

// Run as a child process by the next test: writes 40 entries with the prefix it is given.
TEST(CredentialWriterChild, DISABLED_WriteEntries) {
  const char* root = std::getenv("VEXIL_TEST_CHILD_ROOT");
  const char* prefix = std::getenv("VEXIL_TEST_CHILD_PREFIX");
  ASSERT_TRUE(root && prefix);
  // Points the child at the parent's root, so both writers work on one store. This test has no
  // fixture, so it must do this before the first Save.
  platform::SetMachineRoot(root);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(CredentialStorage::Save(std::string(prefix) + std::to_string(i), prefix));
}

// The same guarantee across processes, where a lock held only in memory would not help. The test
// binary starts itself twice with the disabled writer test selected.
TEST_F(CredentialStorageTest, TwoProcessesWritingDifferentEntriesLoseNone) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto child = [&](const char* prefix) {
    return "VEXIL_TEST_CHILD_ROOT='" + root_.path().string() + "' VEXIL_TEST_CHILD_PREFIX=" + prefix + " '" + self +
           "' --gtest_also_run_disabled_tests --gtest_filter=CredentialWriterChild.DISABLED_WriteEntries >/dev/null";
  };
  // Both writers run in the background at once. Waiting for each process id passes on its exit
  // status, so a failed Save in either child makes the script fail; a bare wait would return 0
  // regardless.
  const std::string script = child("p") + " & a=$!; " + child("q") + " & b=$!; wait $a && wait $b";
  testing::WriteText(root_.path() / "writers.sh", script);
  ASSERT_EQ(std::system(("bash '" + (root_.path() / "writers.sh").string() + "'").c_str()), 0);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(CredentialStorage::Get("p" + std::to_string(i)), "p") << i;
    EXPECT_EQ(CredentialStorage::Get("q" + std::to_string(i)), "q") << i;
  }
}

// Sorted because directory iteration has no defined order and the result is compared as a whole
// list.
std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// All that may remain in a healthy folder. Kept in sorted order to match FolderNames.
const std::vector<std::string> kStoreFiles = {"credentials", "credentials.key", "credentials.lock"};

TEST_F(CredentialStorageTest, LeftoverCopiesGoAtTheNextOpenAndTakeDeletedSecretsWithThem) {
  ASSERT_TRUE(CredentialStorage::Save("RefreshToken", "rt-old"));
  const fs::path dir = platform::CredentialFolder();
  // What a writer killed before its rename leaves: whole sealed copies of the store and key.
  for (const char* name : {"credentials.tmp-Ab12Cd", "credentials.q9Zx0w", "credentials.key.tmp-Zz99aa"}) {
    // Each leftover gets the store's bytes, even the one named after the key: they still hold the
    // sealed refresh token, so deleting the entry from the store alone would leave it on disk.
    fs::copy_file(dir / "credentials", dir / name);
  }
  EXPECT_TRUE(CredentialStorage::Delete("RefreshToken"));
  EXPECT_EQ(FolderNames(dir), kStoreFiles);

  // A read is an open too; names that only look alike stay.
  fs::copy_file(dir / "credentials", dir / "credentials.tmp-0a0a0a");
  testing::WriteText(dir / "credentials-notes", "mine");
  EXPECT_FALSE(CredentialStorage::Get("RefreshToken"));
  auto expected = kStoreFiles;
  // The hyphen sorts before the dot, so "credentials-notes" belongs between "credentials" and
  // "credentials.key".
  expected.insert(expected.begin() + 1, "credentials-notes");
  EXPECT_EQ(FolderNames(dir), expected);
}

TEST_F(CredentialStorageTest, NoTemporaryCopySurvivesAKilledWriterPastTheNextOpen) {
  ASSERT_TRUE(CredentialStorage::Save("Seed", "s"));
  const fs::path dir = platform::CredentialFolder();
  const std::string pad(128 * 1024, 'p');  // long writes: the kill mostly lands inside one
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      for (char i = 0;; ++i) {
        // The child leaves through _exit so that it does not run the exit handlers or flush the
        // buffers it copied from the parent.
        if (!CredentialStorage::Save("Pad", pad + i)) ::_exit(3);
        (void)!::write(fds[1], &i, 1);
      }
    }
    ::close(fds[1]);
    char c;
    // Blocks until the child's first Save is complete, so the kill falls in the stream of later
    // ones. If the child died before that, the read would return 0, since the parent has closed
    // its own write end.
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    // Waits 3, 10, 17, 24, 31 and 38 ms over the six rounds, to hit different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

    // This read is the next open that clears leftovers, so it must come before the folder is
    // listed. It also shows that the store was never left half written.
    EXPECT_EQ(CredentialStorage::Get("Seed"), "s");
    EXPECT_EQ(FolderNames(dir), kStoreFiles) << "round " << round;
  }
}

TEST_F(CredentialStorageTest, RefreshTokenVerifiedWriteAndConditionalDelete) {
  EXPECT_TRUE(RefreshTokenStorage::Save("tok-1"));
  EXPECT_FALSE(RefreshTokenStorage::Save(""));  // reads back as absent: never verified
  ASSERT_TRUE(RefreshTokenStorage::Save("tok-1"));
  RefreshTokenStorage::DeleteIf(std::string("tok-0"));  // rotated meanwhile: kept
  EXPECT_EQ(RefreshTokenStorage::Get(), "tok-1");
  // Having no token to compare with deletes nothing; it does not mean "delete whatever is there".
  RefreshTokenStorage::DeleteIf(std::nullopt);
  EXPECT_EQ(RefreshTokenStorage::Get(), "tok-1");
  RefreshTokenStorage::DeleteIf(std::string("tok-1"));
  EXPECT_FALSE(RefreshTokenStorage::Get());
}

TEST_F(CredentialStorageTest, AnonymousModeIsOnlyTheExactOne) {
  EXPECT_FALSE(AnonymousModeStorage::IsEnabled());
  AnonymousModeStorage::Enable();
  EXPECT_TRUE(AnonymousModeStorage::IsEnabled());
  // Values that a lenient number or boolean parser would take for on must all read as off.
  for (const char* v : {"true", "01", " 1", "1 "}) {
    ASSERT_TRUE(CredentialStorage::Save("AnonymousMode", v));
    EXPECT_FALSE(AnonymousModeStorage::IsEnabled()) << v;
  }
}

TEST_F(CredentialStorageTest, DeviceIdIsKeptAcceptedAsWrittenOrReplaced) {
  struct Case {
    const char* stored;
    const char* expected;  // nullptr: replaced by a new id
  };
  // The sixth entry drops leading zeros: 0xF8FAD5B is padded to 0f8fad5b and 0xE to 0e. Among the
  // refused ones, one has seven bytes in its inner list instead of eight, one ends in 11 digits
  // instead of 12, and the all-zero id is replaced although it is well formed.
  const Case cases[] = {
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0F8FAD5BD9CB469FA16570867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {" \t0f8fad5b-d9cb-469f-a165-70867728950e\r\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}}",
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {" { 0xF8FAD5B, 0XD9CB, 0x469F, { 0xA1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0xE } } ",
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"{0F8FAD5BD9CB469FA16570867728950E}", nullptr},  // braces only around the hyphenated form
      {"{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95}}", nullptr},
      {"0f8fad5b-d9cb-469f-a165-70867728950", nullptr},
      {"not a guid", nullptr},
      {"00000000-0000-0000-0000-000000000000", nullptr},
  };
  for (const auto& c : cases) {
    // Without this the id kept from the previous case would be returned and the new stored value
    // never read.
    DeviceIdStorage::ResetForTesting();
    ASSERT_TRUE(CredentialStorage::Save("DeviceId", c.stored));
    const std::string id = DeviceIdStorage::Get().ToString();
    if (c.expected) {
      EXPECT_EQ(id, c.expected);
      // An accepted id is normalised only in what Get returns; the stored text keeps its braces,
      // case and spaces.
      EXPECT_EQ(CredentialStorage::Get("DeviceId"), c.stored) << "accepted as written";
    } else {
      EXPECT_NE(id, "00000000-0000-0000-0000-000000000000");
      EXPECT_EQ(CredentialStorage::Get("DeviceId"), id) << c.stored;
    }
  }
}

TEST_F(CredentialStorageTest, ConcurrentFirstDeviceIdCallsAgreeOnOne) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the vector is never resized, so the captured
  // references stay valid.
  for (auto& id : ids) threads.emplace_back([&id] { id = DeviceIdStorage::Get().ToString(); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(CredentialStorage::Get("DeviceId"), ids[0]);
  DeviceIdStorage::ResetForTesting();
  EXPECT_EQ(DeviceIdStorage::Get().ToString(), ids[0]);  // the stored one, next run
}

TEST(DpapiMemory, ProtectsAndRejectsForeignBytes) {
  using shell::CryptographicError;
  using shell::DpapiMemory;
  const std::string secret = "catalog-key-bytes";
  // The flag picks the direction: true seals, false opens.
  const SecureBuffer sealed = DpapiMemory::Transform(platform::crypto::Bytes(secret), true);
  EXPECT_EQ(sealed.view().find(secret), std::string_view::npos);
  EXPECT_EQ(DpapiMemory::Transform(sealed.span(), false).view(), secret);
  try {
    (void)DpapiMemory::Transform(platform::crypto::Bytes(secret), false);
    FAIL() << "unprotected foreign bytes";
  } catch (const CryptographicError& e) {
    EXPECT_STREQ(e.what(), "DPAPI unprotect failed (13).");
  }
}

}  // namespace
}  // namespace vexil::backend
