// The update kit: versions, the feed's entries, the package form, and the updater's swap of
// a real executable in a temporary folder with its failure paths.
#include "platform/update_kit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/signing.h"
#include "common/temp_machine_root.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vexil::platform::update_kit {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::WriteFileText;

std::string Packed(const std::string& program) {
  std::string header("VXPKG1\0\0", 8);
  for (int i = 0; i < 8; ++i) header += static_cast<char>((static_cast<std::uint64_t>(program.size()) >> (8 * i)) & 0xFF);
  return testing::SigningKit::MakePe(header + program);
}

std::string Sha(const std::string& bytes) {
  std::string hex = crypto::ToHex(crypto::Sha256(std::string_view(bytes)));
  for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

TEST(UpdateKitVersions, ParseNormaliseAndOrder) {
  const struct {
    const char* text;
    const char* normal;  // nullptr: not a version
  } parses[] = {{"2026.714.3", "2026.714.3"}, {"v1.2.3", "1.2.3"},      {"1.2.3+build.7", "1.2.3"},
                {"1.2.3-beta.1", "1.2.3-beta.1"}, {"1.2", nullptr},      {"1.2.3.4", nullptr},
                {"1.2.x", nullptr},           {"1.2.3-", nullptr},       {"1.2.3-a..b", nullptr},
                {"", nullptr},                {"-1.2.3", nullptr},       {"99999999999999999999.0.0", nullptr}};
  for (const auto& p : parses) {
    auto v = SemanticVersion::Parse(p.text);
    if (!p.normal) {
      EXPECT_FALSE(v) << p.text;
    } else {
      ASSERT_TRUE(v) << p.text;
      EXPECT_EQ(v->ToString(), p.normal);
    }
  }
  // Each is older than the next.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "2026.714.3", "2026.800.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    const auto a = *SemanticVersion::Parse(order[i]), b = *SemanticVersion::Parse(order[i + 1]);
    EXPECT_LT(a.Compare(b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(b.Compare(a), 0) << order[i + 1] << " > " << order[i];
    EXPECT_EQ(a.Compare(a), 0);
  }
}

TEST(UpdateKitFeed, EveryBadEntryFailsTheWholeFeedWithItsReason) {
  const std::string good = R"({"version":"2026.800.0","fileName":"p.pkg","size":10,"sha256":")" +
                           std::string(64, 'A') + R"("})";
  const auto feed = ParseReleaseFeed(R"({"releases":[)" + good + "]}");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Sha256, std::string(64, 'a'));
  EXPECT_EQ(feed[0].Size, 10u);
  EXPECT_TRUE(ParseReleaseFeed(R"({"releases":[]})").empty());

  auto entry = [&](const std::string& member, const std::string& value) {
    auto j = nlohmann::json::parse(good);
    if (value == "(absent)") {
      j.erase(member);
    } else {
      j[member] = nlohmann::json::parse(value);
    }
    return R"({"releases":[)" + good + "," + j.dump() + "]}";
  };
  const struct {
    std::string text;
    const char* reason;
  } bad[] = {
      {"not json", "The update feed is not JSON."},
      {"[]", "The update feed has no list of releases."},
      {R"({"releases":{}})", "The update feed has no list of releases."},
      {R"({"releases":[1]})", "Update feed entry 1: not an object."},
      {entry("fileName", R"("../tarvo-vexil")"), "Update feed entry 2: the file name is not a plain file name."},
      {entry("fileName", R"("sub/p.pkg")"), "Update feed entry 2: the file name is not a plain file name."},
      {entry("fileName", R"("C:\\p.pkg")"), "Update feed entry 2: the file name is not a plain file name."},
      {entry("fileName", R"("..")"), "Update feed entry 2: the file name is not a plain file name."},
      {entry("fileName", R"("")"), "Update feed entry 2: the file name is not a plain file name."},
      {entry("fileName", R"("a\u0000b")"), "Update feed entry 2: the file name is not a plain file name."},
      {entry("fileName", "(absent)"), "Update feed entry 2: \"fileName\" is missing."},
      {entry("size", "-1"), "Update feed entry 2: the size is negative."},
      {entry("size", "1.5"), "Update feed entry 2: the size is not a whole number."},
      {entry("size", R"("10")"), "Update feed entry 2: the size is not a whole number."},
      {entry("sha256", "\"" + std::string(63, 'a') + "\""), "Update feed entry 2: the SHA-256 is not 64 hexadecimal digits."},
      {entry("sha256", "\"" + std::string(64, 'g') + "\""), "Update feed entry 2: the SHA-256 is not 64 hexadecimal digits."},
      {entry("sha256", "(absent)"), "Update feed entry 2: \"sha256\" is missing."},
      {entry("version", R"("latest")"), "Update feed entry 2: the version \"latest\" is not a version number."},
      {entry("version", "7"), "Update feed entry 2: \"version\" is not a text."},
  };
  for (const auto& b : bad) {
    try {
      (void)ParseReleaseFeed(b.text);
      ADD_FAILURE() << "accepted: " << b.text;
    } catch (const UpdateKitError& e) {
      EXPECT_STREQ(e.what(), b.reason) << b.text;
    }
  }
}

TEST(UpdateKitPackage, TheProgramComesOutOnlyOfAWellFormedPackage) {
  const std::string program = std::string("\x7f" "ELF", 4) + std::string(3000, '\0') + "end";
  EXPECT_EQ(ReadPackagedProgramBytes(Packed(program)), program);
  auto packed = Packed(program);
  const std::string broken[] = {
      "",
      "MZ",
      testing::SigningKit::MakePe("no package here"),
      packed.substr(0, 0x210),                                                // cut inside the section
      [&] { auto p = packed; p[0x3C] = '\x7f'; p[0x3F] = '\x7f'; return p; }(),  // headers far outside
      [&] { auto p = packed; p[0x208 + 7] = '\x7f'; return p; }(),            // a length past the section
      Packed(""),
  };
  for (const auto& b : broken) EXPECT_THROW((void)ReadPackagedProgramBytes(b), UpdateKitError) << b.size();
}

// The updater's swap, on real programs in a temporary folder: copies of the stand-in program
// that record each start in "log" beside them.
class UpdaterSwapTest : public ::testing::Test {
protected:
  void SetUp() override { UseFolder("app"); }
  void UseFolder(const std::string& name) {
    dir_ = root_.path() / paths::ToPath(name);
    fs::create_directories(dir_);
    target_ = dir_ / kProgramName;
    Install(target_, Program("old"));
  }
  // A program that writes "<name> started <args>" at a start, "<name> hook <version>" at its
  // first start of an update and then exits with `hookExit`.
  static std::string Program(const std::string& name, int hookExit = 0) {
    return ReadFileText(VEXIL_STAND_IN_UPDATE_PROGRAM) + "\n#vexil-stand-in " + name + " " +
           std::to_string(hookExit) + "\n";
  }
  // Which stand-in a file is ("new 0\\n"), so that a failure does not print a whole program.
  static std::string Which(const std::string& bytes) {
    const auto at = bytes.rfind("#vexil-stand-in ");
    return at == std::string::npos ? bytes.substr(0, 64) : bytes.substr(at + 16);
  }
  static std::string Which(const fs::path& file) { return Which(ReadFileText(file)); }
  static void Install(const fs::path& file, const std::string& bytes) {
    WriteFileText(file, bytes);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // A process id that has ended already.
  static int EndedPid() {
    process::ProcessStartInfo info;
    info.FileName = VEXIL_STAND_IN_UPDATE_PROGRAM;
    auto p = process::Process::Start(info);
    EXPECT_TRUE(p && p->WaitForExit());
    return p->Id();
  }
  fs::path Package(const std::string& program) {
    const auto file = dir_.parent_path() / "release.pkg";
    WriteFileText(file, Packed(program));
    return file;
  }
  std::vector<std::string> ApplyArguments(const fs::path& package, const std::string& sha, bool restart) {
    return {std::string(kHookApply), std::to_string(EndedPid()), paths::PathText(package), sha,
            paths::PathText(target_), restart ? "restart" : "no-restart", "2026.800.0"};
  }
  int Apply(const fs::path& package, const std::string& sha, bool restart = false) {
    return RunApplyHook(ApplyArguments(package, sha, restart));
  }
  std::string Log() { return fs::exists(dir_ / "log") ? ReadFileText(dir_ / "log") : ""; }
  // Waits (bounded) for the log to hold a line that a started program writes.
  std::string LogOnceItHolds(const std::string& text) {
    for (int i = 0; i < 24000 && Log().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Log();
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != kProgramName && e.path().filename() != "log") out.push_back(paths::PathText(e.path().filename()));
    return out;
  }

#ifdef _WIN32
  static constexpr const char* kProgramName = "tarvo-vexil.exe";
  // Bytes no system starts: they hold no program header.
  static inline const std::string kUnrunnable = "not a program at all";
#else
  static constexpr const char* kProgramName = "tarvo-vexil";
  static inline const std::string kUnrunnable = std::string("\x7f" "ELF", 4) + "not really";
#endif
  testing::TempMachineRoot root_;
  fs::path dir_, target_;
};

TEST_F(UpdaterSwapTest, TheNewProgramReplacesTheOldOnceItStarts) {
  const auto program = Program("new");
  const auto package = Package(program);
  EXPECT_EQ(Apply(package, Sha(ReadFileText(package)), true), 0);
  EXPECT_EQ(Which(target_), Which(program));
  EXPECT_TRUE(ReadFileText(target_) == program);
  EXPECT_TRUE(fs::status(target_).permissions() != fs::perms::none &&
              (fs::status(target_).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(LogOnceItHolds("new started"), "new hook 2026.800.0\nnew started \n");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(fs::exists(package));  // the applied package is not kept
}

// The updater is the running program: it replaces the file it was started from, in folders
// whose names are not plain ASCII too (the arguments and paths keep their characters).
TEST_F(UpdaterSwapTest, TheRunningProgramReplacesItsOwnFile) {
  for (const std::string folder : {"app", "vx-\xC3\xA4", "vx-\xE6\xBC\xA2"}) {
    SCOPED_TRACE(folder);
    UseFolder(folder);
    const auto program = Program("new");
    const auto package = Package(program);
    process::ProcessStartInfo info;
    info.FileName = paths::PathText(target_);
    info.Arguments = ApplyArguments(package, Sha(ReadFileText(package)), false);
    auto updater = process::Process::Start(info);
    ASSERT_TRUE(updater);
    ASSERT_TRUE(updater->WaitForExit(std::chrono::minutes(5)));
    EXPECT_EQ(updater->ExitCode(), 0) << ReadFileText(root_.path() / "update-kit" / "updater.log");
    EXPECT_EQ(Which(target_), Which(program));
    EXPECT_TRUE(ReadFileText(target_) == program);
    EXPECT_EQ(Log(), "new hook 2026.800.0\n");
    EXPECT_FALSE(fs::exists(package));
    // The old program may keep its second name while it still runs; the next start removes it.
    RemoveSwapLeftovers(target_);
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(UpdaterSwapTest, FailuresLeaveTheOldProgramInPlace) {
  const struct {
    const char* name;
    std::string program;  // packed as the release
    bool wrongHash;
    int code;
    const char* log;  // what the programs wrote, the old one restarted at the end
  } cases[] = {
      {"the new program fails its first start", Program("new", 1), false, 4, "new hook 2026.800.0\nold started \n"},
      {"the new program cannot run at all", kUnrunnable, false, 4, "old started \n"},
      {"the package changed after its check", Program("new"), true, 3, "old started \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "log");
    const auto package = Package(c.program);
    const auto sha = c.wrongHash ? Sha("something else") : Sha(ReadFileText(package));
    EXPECT_EQ(Apply(package, sha, true), c.code);
    EXPECT_EQ(Which(target_), "old 0\n");
    EXPECT_EQ(LogOnceItHolds("old started"), c.log);
    for (const auto& left : Leftovers()) EXPECT_NE(left, std::string(kProgramName) + ".new");
    for (const auto& left : Leftovers()) EXPECT_NE(left, std::string(kProgramName) + ".old");
  }
  // A file that is no package at all, and arguments that are not the updater's.
  const auto notPackage = root_.path() / "plain.pkg";
  WriteFileText(notPackage, testing::SigningKit::MakePe("no package"));
  EXPECT_EQ(Apply(notPackage, Sha(ReadFileText(notPackage))), 3);
  EXPECT_EQ(RunApplyHook({std::string(kHookApply), "x", "a", "b", paths::PathText(target_), "restart", "1.0.0"}), 2);
  EXPECT_EQ(RunApplyHook({std::string(kHookApply)}), 2);
  EXPECT_EQ(Which(target_), "old 0\n");
}

// The updater killed while a broken release makes its trial start: the old program is still
// the program, and the next start removes what the swap left.
TEST_F(UpdaterSwapTest, AKillDuringTheTrialStartLeavesTheOldProgramInPlace) {
#ifdef _WIN32
  // The running program is the updater; the release's trial start sets one event once it runs
  // and waits on another, which the test sets after it has ended the updater alone.
  const auto tag = std::to_wstring(::GetCurrentProcessId());
  const std::wstring trialName = L"Local\\vexil-update-trial-" + tag, releaseName = L"Local\\vexil-update-release-" + tag;
  const auto trial = ::CreateEventW(nullptr, TRUE, FALSE, trialName.c_str());
  const auto release = ::CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
  ASSERT_TRUE(trial && release);
  const auto package = Package(ReadFileText(VEXIL_STAND_IN_UPDATE_PROGRAM) + "\n#vexil-stand-in new 1 wait " +
                               paths::PathText(trialName) + " " + paths::PathText(releaseName) + "\n");
  process::ProcessStartInfo info;
  info.FileName = paths::PathText(target_);
  info.Arguments = ApplyArguments(package, Sha(ReadFileText(package)), true);
  auto updater = process::Process::Start(info);
  ASSERT_TRUE(updater);
  ASSERT_EQ(::WaitForSingleObject(trial, 5 * 60 * 1000), WAIT_OBJECT_0);
  // The trial start, held so that the test can wait for it to end after the release.
  HANDLE trialStart = nullptr;
  for (const auto& p : process::EnumerateProcesses())
    if (p.ParentId == updater->Id()) trialStart = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(p.Id));
  ASSERT_TRUE(trialStart);
  ASSERT_TRUE(process::KillProcess(updater->Id()));
  ASSERT_TRUE(updater->WaitForExit(std::chrono::minutes(5)));
  ::SetEvent(release);
  EXPECT_EQ(::WaitForSingleObject(trialStart, 5 * 60 * 1000), WAIT_OBJECT_0);
  for (HANDLE h : {trialStart, trial, release}) ::CloseHandle(h);
  EXPECT_EQ(Which(target_), "old 0\n");
  EXPECT_EQ(Log(), "new hook 2026.800.0\n");  // the old program was not restarted by the updater
  RemoveSwapLeftovers(target_);
  EXPECT_TRUE(Leftovers().empty());
#else
  const auto fifo = root_.path() / "trial", release = root_.path() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The release fails every start; its trial start tells the test it is running (and its
  // id), then hangs on a pipe that nobody writes.
  const std::string broken = "#!/bin/sh\nif [ \"$1\" = --updatekit-updated ]; then echo trial $$ >\"" + fifo.string() +
                             "\"; read x <\"" + release.string() + "\"; exit 1; fi\nexit 1\n";
  const auto package = Package(broken);
  const auto sha = Sha(ReadFileText(package));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(Apply(package, sha, true));
  int trialPid = 0;
  {
    std::ifstream trial(fifo);  // opens once the trial start does
    std::string word;
    ASSERT_TRUE(trial >> word >> trialPid);
    EXPECT_EQ(word, "trial");
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The hung trial ends with the updater (a time limit only ends a run where it does not).
  auto running = [trialPid] {
    std::ifstream stat("/proc/" + std::to_string(trialPid) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z" && state != "X";
  };
  for (int i = 0; i < 6000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool ended = !running();
  if (!ended) {
    const int reader = ::open(release.c_str(), O_WRONLY | O_NONBLOCK);  // lets it end for the next test
    if (reader >= 0) ::close(reader);
  }
  EXPECT_TRUE(ended) << "the trial start outlived the updater that was killed";
  EXPECT_EQ(Which(target_), "old 0\n");
  RemoveSwapLeftovers(target_);
  EXPECT_TRUE(Leftovers().empty());
#endif
}

}  // namespace
}  // namespace vexil::platform::update_kit
