// The clean install with stand-ins: the extractor the download host serves unpacks the
// layout a signed test package names, and the layout's setup.exe records how it was run and
// answers with the exit code the test asks for.
#include <gtest/gtest.h>

#include "platform/paths.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "backend/support/fixtures.h"
#include "common/signing.h"
#include "core/http_helper.h"
#include "features/nvidia/nvidia_driver_service.h"
#include "platform/crypto.h"
#include "support/nvidia_world.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;
using Service = NvidiaDriverService;
using testing::ReadFileText;
using testing::WriteFileText;

// Name, device id and Windows driver version. The last five digits of that version, 56094, are
// NVIDIA's 560.94, which is older than the 566.36 the tests serve.
const std::vector<std::string> kRtx4070 = {"NVIDIA GeForce RTX 4070", "PCI\\VEN_10DE&DEV_2786", "32.0.15.6094"};

// The script finds its control files next to itself, in the driver folder. It logs its four
// arguments, then reads the text between "LAYOUT=" and the next ";" out of the package's bytes and
// copies that folder to the one named after -o. The copy happens whatever the exit code is. The
// hang uses exec, so the sleep takes over the script's process and ending that process leaves no
// child behind.
const std::string kExtractor = R"(#!/bin/sh
# Stand-in extractor: x <package> -o<folder> -y
dir=$(dirname "$0")
printf '%s|%s|%s|%s\n' "$1" "$2" "$3" "$4" >> "$dir/extractor-calls"
if [ -f "$dir/extractor-hang" ]; then : > "$dir/extractor-started"; exec sleep 600; fi
code=0; [ -f "$dir/extractor-exit" ] && code=$(cat "$dir/extractor-exit")
layout=$(grep -ao 'LAYOUT=[^;]*;' "$2" | head -n 1 | sed 's/^LAYOUT=//; s/;$//')
[ -n "$layout" ] && cp -R -p "$layout/." "${3#-o}/"
exit "$code"
)";

// The records go to the parent of the working directory, so setup must be started inside the
// package folder. They lie outside it because a successful install deletes that folder. Writing to
// a temporary name and renaming makes setup-call appear complete or not at all. With setup-hang
// present the script waits until setup-release exists.
const std::string kSetup = R"(#!/bin/sh
d=$(dirname "$PWD")
{ echo "$PWD"; echo "$*"; ls -1 "$PWD" | LC_ALL=C sort; } > "$d/setup-call.tmp"
mv "$d/setup-call.tmp" "$d/setup-call"
if [ -f "$d/setup-hang" ]; then while [ ! -f "$d/setup-release" ]; do sleep 0.05; done; fi
code=0; [ -f "$d/setup-exit" ] && code=$(cat "$d/setup-exit")
exit "$code"
)";

// The defaulted comparison lets the tests compare single events and whole lists. Percent is -1 in
// phases that have no percentage.
struct Event {
  std::string Phase;
  int Percent;
  bool operator==(const Event&) const = default;
};

class NvidiaInstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    world_.Adapters({kRtx4070});
    world_.ServeExtractor(kExtractor);
    // The full layout holds more than an install keeps: PhysX, NvTelemetry and extra.txt are there
    // to be removed. The other two layouts each lack one thing an install needs.
    Layout("full", {"Display.Driver/", "HDAudio/", "PhysX/", "NvTelemetry/", "NVI2/", "EULA.txt", "extra.txt"}, true);
    Layout("nodriver", {"Tool/"}, true);
    Layout("nosetup", {"Display.Driver/"}, false);
    UseDownload("full");
  }
  // The limit is static in the service and would otherwise carry over into the next test of the
  // same process.
  void TearDown() override { Service::SetSetupTimeoutForTests(std::nullopt); }

  fs::path Layouts() const { return world_.Root() / "layouts"; }
  void Layout(const std::string& name, const std::vector<std::string>& entries, bool withSetup) const {
    const auto dir = Layouts() / name;
    fs::create_directories(dir);
    for (const auto& e : entries) {
      if (e.back() == '/') fs::create_directories(dir / e);
      else WriteFileText(dir / e, "x");
    }
    // Has to be well-formed, since patching a broken setup.cfg throws. The placeholder entry gives
    // the patch something to remove.
    WriteFileText(dir / "setup.cfg", "<setup><manifest><file name=\"${{EulaHtmlFile}}\"/><file name=\"a\"/></manifest></setup>");
    if (withSetup) {
      WriteFileText(dir / "setup.exe", kSetup);
      // The extractor copies with cp -p, which carries this mode along, so the unpacked setup.exe
      // can be started.
      fs::permissions(dir / "setup.exe", fs::perms::owner_all);
    }
  }
  // Puts the layout's full path into a small PE image and signs it as the given publisher. The ";"
  // ends the path for the extractor's search, so the path itself must not contain one.
  std::string Package(const std::string& layout, const std::string& publisher = "Nvidia") const {
    return testing::SigningKit::Get().Sign(testing::SigningKit::MakePe("LAYOUT=" + (Layouts() / layout).string() + ";"),
                                           publisher);
  }
  void UseDownload(const std::string& layout, const std::string& publisher = "Nvidia",
                   const std::string& version = "566.36") const {
    // The file is served first because its address goes into the driver reply. The version appears
    // in both the file name and the reply.
    const auto url = world_.Server().ServeFile(version + "-desktop-win10-win11-64bit-international-dch-whql.exe",
                                               Package(layout, publisher));
    world_.DriverReply(testing::NvidiaWorld::DriverReplyJson(version, url));
    world_.ProductList(testing::NvidiaWorld::ProductListXml({{"GeForce RTX 4070", "1015"}}));
  }
  fs::path Dir() const { return world_.DriverRoot(); }
  // Both scripts look in this folder: the extractor because it lies there, setup because it is the
  // parent of its working directory.
  void Control(const std::string& name, const std::string& content = "") const { WriteFileText(Dir() / name, content); }
  std::vector<std::string> SetupCall() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(Dir() / "setup-call"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Records each event before handing it on. By default HD audio is the one optional component
  // chosen.
  DriverInstallResult Install(std::optional<std::string> file = std::nullopt, bool hd = true, bool physx = false,
                              bool app = false, std::function<void(const Event&)> onEvent = {}) {
    return Service::DownloadAndInstall(hd, physx, app, file, [this, onEvent](const std::string& phase, int percent) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back({phase, percent});
      }
      // Called after the lock is released, so a callback may use Events() or cancel the install;
      // std::mutex must not be locked twice by one thread.
      if (onEvent) onEvent({phase, percent});
    });
  }
  // Returns a copy made under the lock, since an install may be reporting from another thread.
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Counts by a part of the file name that the served packages share, so lookups and the
  // extractor's own download do not count.
  std::size_t PackageDownloads() const {
    std::size_t n = 0;
    for (const auto& r : world_.Server().Requests())
      if (r.value("endpoint", "").find("-desktop-") != std::string::npos) ++n;
    return n;
  }

  testing::NvidiaWorld world_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(NvidiaInstallTest, DownloadDebloatAndSetup) {
  const auto result = Install(std::nullopt, true, false, false);
  EXPECT_EQ(result, (DriverInstallResult{"Driver 566.36 installed clean", true, false}));
  const auto events = Events();
  // Guards the index below: with fewer than three events, size() - 3 would wrap round to a huge
  // number. How many percentages a download reports is not fixed, so just the last three events
  // are compared exactly.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], (Event{"downloading", 100}));
  EXPECT_EQ(events[events.size() - 2], (Event{"extracting", -1}));
  EXPECT_EQ(events.back(), (Event{"installing", -1}));
  for (std::size_t i = 0; i + 2 < events.size(); ++i) EXPECT_EQ(events[i].Phase, "downloading");

  const auto call = SetupCall();
  // The listing starts at the third line, and begin() + 2 would run past the end of a shorter
  // record.
  ASSERT_GE(call.size(), 2u);
  EXPECT_EQ(call[0], (Dir() / "package").string());
  EXPECT_EQ(call[1], "-i /noreboot");
  // What setup saw: the core entries present and HD audio; the rest was removed.
  EXPECT_EQ(std::vector<std::string>(call.begin() + 2, call.end()),
            (std::vector<std::string>{"Display.Driver", "EULA.txt", "HDAudio", "NVI2", "setup.cfg", "setup.exe"}));
  // Comparing the whole log also proves that the extractor ran once.
  EXPECT_EQ(ReadFileText(Dir() / "extractor-calls"),
            "x|" + (Dir() / "driver-566.36.exe").string() + "|-o" + (Dir() / "package").string() + "|-y\n");
  EXPECT_FALSE(fs::exists(Dir() / "package"));
  EXPECT_FALSE(fs::exists(Dir() / "driver-566.36.exe")) << "a package that installed is not kept";
}

// The reference server's own driver package, the one a local run installs: its extractor
// unpacks it and its setup program is started as NVIDIA's is.
TEST(ReferenceDriverPackage, InstallsThroughTheServersOwnExtractor) {
  testing::NvidiaWorld world;
  world.Adapters({kRtx4070});
  const auto records = world.Root() / "stand-in-records";
  fs::create_directories(records);
  // Names the folder where the reference setup program leaves its record, which is read at the end
  // of the test.
  testing::ScopedEnv standIns("VEXIL_STANDIN_DIR", records.string());
  auto settings = nlohmann::json::parse(ReadFileText(world.Root() / "settings.json"));
  const auto extractor = ReadFileText(fs::path(VEXIL_SOURCE_DIR) / "tools/reference-server/fixtures/7zr.exe");
  // The service refuses an extractor whose hash is not the expected one, so the settings must hold
  // the hash of the very file the reference server hands out.
  settings["extractorSha256"] = platform::crypto::ToHex(platform::crypto::Sha256(extractor));
  WriteFileText(world.Root() / "settings.json", settings.dump());
  const auto result = Service::DownloadAndInstall(true, false, false, std::nullopt, [](const std::string&, int) {});
  EXPECT_EQ(result, (DriverInstallResult{"Driver 566.36 installed clean", true, false}));
  EXPECT_EQ(ReadFileText(records / "nvidia-setup-calls.txt"), "-i /noreboot\n");
}

TEST_F(NvidiaInstallTest, SetupExitCodes) {
  struct Case {
    std::string code;
    DriverInstallResult result;
  };
  // Code 0 is success and 1 is success with a reboot still due. Other codes are failures that name
  // the code, as 2 and 255 show.
  for (const auto& c : std::vector<Case>{{"0", {"Driver 566.36 installed clean", true, false}},
                                         {"1", {"Driver 566.36 installed clean", true, true}},
                                         {"2", {"NVIDIA's installer exited with code 2.", false, false}},
                                         {"255", {"NVIDIA's installer exited with code 255.", false, false}}}) {
    Control("setup-exit", c.code);
    EXPECT_EQ(Install(), c.result) << c.code;
    EXPECT_EQ(fs::exists(Dir() / "package"), !c.result.Success) << "a failed setup keeps the work folder";
  }
  // The package of the failed install is reused: one "downloading" 100, no second download.
  const auto downloads = PackageDownloads();
  ClearEvents();
  Control("setup-exit", "0");
  EXPECT_TRUE(Install().Success);
  EXPECT_EQ(PackageDownloads(), downloads);
  // A reused package reports a single 100, so the page still sees the download phase finish before
  // extraction starts.
  EXPECT_EQ(Events(), (std::vector<Event>{{"downloading", 100}, {"extracting", -1}, {"installing", -1}}));
}

TEST_F(NvidiaInstallTest, ANotebookPackageIsNeverADesktopOne) {
  // A failed setup keeps the downloaded package, which puts a desktop file on disk that the
  // notebook install might wrongly pick up.
  Control("setup-exit", "2");
  (void)Install();
  EXPECT_TRUE(fs::exists(Dir() / "driver-566.36.exe"));
  world_.Battery(true);
  Service::ResetForTests();  // the next install looks the driver up again, now as a notebook
  const auto downloads = PackageDownloads();
  (void)Install();
  EXPECT_TRUE(fs::exists(Dir() / "driver-566.36-notebook.exe"));
  // The address served is the same as before. What separates the two packages is the "-notebook"
  // in the stored file's name.
  EXPECT_EQ(PackageDownloads(), downloads + 1) << "downloaded, not reused";
}

TEST_F(NvidiaInstallTest, ImportedPackages) {
  // The name says 566.14 while the server offers 566.36, so the version in the success message
  // shows whether it came from the chosen file.
  const auto chosen = world_.Root() / "Downloads" / "566.14-desktop-win10-win11-64bit-international-dch-whql.exe";
  fs::create_directories(chosen.parent_path());
  EXPECT_EQ(Install(chosen.string()), (DriverInstallResult{"The selected file no longer exists.", false, false}));
  // Each of these packages is signed, but none counts as NVIDIA's, and all three get the same
  // message.
  for (const std::string publisher : {"Other", "LookAlike", "Untrusted"}) {
    WriteFileText(chosen, Package("full", publisher));
    EXPECT_EQ(Install(chosen.string()).Message,
              "That file isn't signed by NVIDIA Corporation, so it can't be imported. Use an official NVIDIA driver package.")
        << publisher;
  }
  WriteFileText(chosen, "MZ not signed");
  EXPECT_FALSE(Install(chosen.string()).Success);

  WriteFileText(chosen, Package("full"));
  ClearEvents();
  EXPECT_EQ(Install(chosen.string()), (DriverInstallResult{"Driver 566.14 installed clean", true, false}));
  EXPECT_EQ(Events().front(), (Event{"downloading", 100}));
  // Everything after the choice works on the copy in the protected folder.
  EXPECT_NE(ReadFileText(Dir() / "extractor-calls").find("|" + (Dir() / "imported-package.exe").string() + "|"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(chosen)) << "the user's file stays";
  EXPECT_FALSE(fs::exists(Dir() / "imported-package.exe"));

  // Without a version in the file name the message leaves the number out; the install itself goes
  // ahead.
  const auto unnamed = world_.Root() / "Downloads" / "driver.exe";
  WriteFileText(unnamed, Package("full"));
  EXPECT_EQ(Install(unnamed.string()).Message, "Driver installed clean");

  // A user's folder named in letters beyond ASCII is the folder the dialog named.
  for (const char* user : {"J\u00fcrgen", "\u7530\u4e2d", "Ren\u00e9"}) {
    SCOPED_TRACE(user);
    // The user's name stands in the folder and again at the start of the file name, so the version
    // has to be found behind letters beyond ASCII: 566.14 in "René-566.14-desktop".
    const auto file = world_.Root() / platform::paths::ToPath(user) / "Downloads" /
                      platform::paths::ToPath(std::string(user) + "-566.14-desktop-win10-win11-64bit-international-dch-whql.exe");
    WriteFileText(file, Package("full"));
    // PathText turns the path back into text, the reverse of the ToPath calls above, so Install
    // gets the name in the form the user's folder was given.
    EXPECT_EQ(Install(platform::paths::PathText(file)), (DriverInstallResult{"Driver 566.14 installed clean", true, false}));
  }
}

TEST_F(NvidiaInstallTest, PackagesThatAreRefused) {
  UseDownload("full", "Other");
  const auto refused = Install();
  EXPECT_FALSE(refused.Success);
  EXPECT_NE(refused.Message.find("signature check"), std::string::npos) << refused.Message;
  // A download that fails the signature check must not stay, or the next install could find it and
  // reuse it.
  EXPECT_FALSE(fs::exists(Dir() / "driver-566.36.exe"));

  UseDownload("nodriver");
  EXPECT_EQ(Install(), (DriverInstallResult{"That package doesn't contain a display driver — it doesn't look like an NVIDIA "
                                            "driver package.",
                                            false, false}));
  EXPECT_FALSE(fs::exists(Dir() / "package"));

  // A package left in the folder is reused without a download, so the old file has to go first or
  // the install would unpack the "nodriver" layout again.
  fs::remove(Dir() / "driver-566.36.exe");
  UseDownload("nosetup");
  // A missing setup.exe arrives as an exception, whereas a missing display driver comes back as a
  // result with a message. The work folder is removed in both cases.
  try {
    (void)Install();
    ADD_FAILURE() << "installed without setup.exe";
  } catch (const DriverInstallError& e) {
    EXPECT_STREQ(e.what(), "The extracted driver package is missing setup.exe.");
  }
  EXPECT_FALSE(fs::exists(Dir() / "package"));
}

TEST_F(NvidiaInstallTest, TheExtractorIsVerified) {
  Control("extractor-exit", "2");
  try {
    (void)Install();
    ADD_FAILURE();
  } catch (const DriverInstallError& e) {
    EXPECT_STREQ(e.what(), "Driver extraction failed (7zr exit code 2).");
  }
  EXPECT_FALSE(fs::exists(Dir() / "package"));
  fs::remove(Dir() / "extractor-exit");
  Control("extractor-exit", "1");  // a warning
  EXPECT_TRUE(Install().Success);

  // A changed extractor is fetched again; a download that does not match is refused.
  WriteFileText(Dir() / "7zr.exe", "#!/bin/sh\nexit 0\n");
  // The replaced script would run and exit with 0, so a check that the file merely exists or
  // starts would not notice. The hash does, and the right extractor is fetched over it.
  EXPECT_TRUE(Service::EnsureSevenZip({}) == Dir() / "7zr.exe");
  EXPECT_EQ(ReadFileText(Dir() / "7zr.exe"), kExtractor);
  WriteFileText(Dir() / "7zr.exe", "changed");
  // Serves changed bytes without making them the expected ones. The local copy was spoiled just
  // before, which forces the download that must then be refused.
  world_.ServeExtractor(kExtractor + "# tampered\n", /*trust=*/false);
  try {
    (void)Install();
    ADD_FAILURE();
  } catch (const DriverInstallError& e) {
    EXPECT_STREQ(e.what(), "The extraction tool failed integrity verification.");
  }
  EXPECT_FALSE(fs::exists(Dir() / "7zr.exe.partial"));
}

TEST_F(NvidiaInstallTest, CancelDuringDownloadOrExtraction) {
  // A large package; the cancel comes with the download's first percentage.
  const auto big = testing::SigningKit::Get().Sign(
      testing::SigningKit::MakePe("LAYOUT=" + (Layouts() / "full").string() + ";" + std::string(4 << 20, 'p')), "Nvidia");
  // The 4 MiB of padding come after the ";", so the layout path stays readable while the download
  // is long enough to report a percentage before its end.
  world_.DriverReply(testing::NvidiaWorld::DriverReplyJson(
      "566.36", world_.Server().ServeFile("566.36-desktop-win10-win11-64bit-international-dch-whql.exe", big)));
  // The cancel is made from inside the progress callback, so CancelInstall has to return without
  // waiting for the install to end.
  EXPECT_THROW((void)Install(std::nullopt, true, false, false, [](const Event&) { Service::CancelInstall(); }),
               OperationCanceledError);
  EXPECT_FALSE(fs::exists(Dir() / "driver-566.36.exe.partial"));
  EXPECT_FALSE(fs::exists(Dir() / "driver-566.36.exe"));

  // The extractor hangs until the cancel ends it (and the second install is turned away).
  Control("extractor-hang");
  auto running = std::async(std::launch::async, [this] { return Install(); });
  // Waits up to 30,000 times 10 ms, five minutes, for the extractor's marker. Cancelling before it
  // appears would test the download again instead of the extraction.
  for (int i = 0; i < 30000 && !fs::exists(Dir() / "extractor-started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(Dir() / "extractor-started"));
  // Calls the service directly with an empty callback, so the refused attempt adds nothing to the
  // recorded events.
  EXPECT_EQ(Service::DownloadAndInstall(true, false, false, std::nullopt, {}),
            (DriverInstallResult{"A driver installation is already in progress.", false, false}));
  Service::CancelInstall();
  // The exception was thrown on the other thread; get() raises it again here.
  EXPECT_THROW((void)running.get(), OperationCanceledError);
  EXPECT_FALSE(fs::exists(Dir() / "package"));
  EXPECT_TRUE(fs::exists(Dir() / "driver-566.36.exe")) << "a finished download is kept for the next install";
  Service::CancelInstall();  // none runs: nothing happens
}

TEST_F(NvidiaInstallTest, ACancelOnceSetupRunsHasNoEffect) {
  // Exit code 1 makes the outcome recognisable: a result with a reboot due can come from setup
  // having run to its end despite the cancel.
  Control("setup-exit", "1");
  const auto result = Install(std::nullopt, true, false, false, [](const Event& e) {
    if (e.Phase == "installing") Service::CancelInstall();
  });
  EXPECT_EQ(result, (DriverInstallResult{"Driver 566.36 installed clean", true, true}));
}

TEST_F(NvidiaInstallTest, ANetworkTimeOutIsAFailureNotACancel) {
  (void)Service::Check(std::nullopt, false);
  // The driver was looked up by the Check before this, so the short limit and the stalled answer
  // fall on the package download.
  shell::HttpHelper::SetStallTimeoutForTests(std::chrono::milliseconds(300));
  world_.Server().QueueDownloadFaults(nlohmann::json::parse(R"([{"kind":"stall"}])"));
  try {
    (void)Install();
    // The cancel type is caught first on purpose: if the time-out were ever derived from it, the
    // error would land here and fail the test.
    ADD_FAILURE();
  } catch (const OperationCanceledError&) {
    ADD_FAILURE() << "reported as a cancel";
  } catch (const shell::HttpTimeoutError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  shell::HttpHelper::SetStallTimeoutForTests(std::nullopt);
  EXPECT_FALSE(fs::exists(Dir() / "driver-566.36.exe.partial"));
}

TEST_F(NvidiaInstallTest, ARefusedPackageDownloadFailsInWordsAndLeavesNothing) {
  (void)Service::Check(std::nullopt, false);
  // One refused answer is queued for the package itself. The message must name the status, and
  // neither the partial nor the finished file may remain.
  world_.Server().QueueDownloadFaults(nlohmann::json::parse(R"([{"status":404}])"));
  try {
    (void)Install();
    ADD_FAILURE();
  } catch (const DriverInstallError& e) {
    EXPECT_STREQ(e.what(), "The driver couldn't be downloaded from NVIDIA (the server answered 404). Try again later.");
  }
  EXPECT_FALSE(fs::exists(Dir() / "driver-566.36.exe.partial"));
  EXPECT_FALSE(fs::exists(Dir() / "driver-566.36.exe"));
}

TEST_F(NvidiaInstallTest, ASetupThatOutlastsItsTimeOutBlocksTheNextInstall) {
  // Setup now waits for a release file that does not exist yet, so it is certain to outlast the
  // 200 ms limit.
  Control("setup-hang");
  Service::SetSetupTimeoutForTests(std::chrono::milliseconds(200));
  const auto first = Install();
  EXPECT_FALSE(first.Success);
  EXPECT_NE(first.Message.find("didn't finish"), std::string::npos) << first.Message;
  // The first setup was left running when its time ran out. A second one beside it is refused
  // until that process has ended.
  const auto retry = Install();
  EXPECT_EQ(retry.Message,
            "NVIDIA's installer from the last install is still running. Let it finish (or close it), then try again.");
  // The waiting script looks for this file every 0.05 seconds. setup-hang stays in place, but with
  // the release file there later setups pass straight through.
  Control("setup-release");
  Service::SetSetupTimeoutForTests(std::nullopt);
  DriverInstallResult later;
  // The old setup needs a moment to exit, and attempts until then may still be turned away, so the
  // install is repeated until one succeeds.
  for (int i = 0; i < 30000; ++i) {  // the limit only ends a hung run
    later = Install();
    if (later.Success) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(later.Success) << later.Message;
}

TEST(NvidiaFileNames, VersionsFromPackageNames) {
  // A version is three digits, a dot and two digits, found anywhere in the name. "56.36" has too
  // few digits before the dot. In "v1234.567" no match can start at the 1, because a 4 follows 123
  // instead of a dot, so it starts at the 2 and gives 234.56, leaving the 7 over.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"566.36-desktop-win10-win11-64bit-international-dch-whql.exe", "566.36"},
           {"C:/x/552.44-notebook.exe", "552.44"},
           {"driver.exe", std::nullopt},
           {"56.36.exe", std::nullopt},
           {"v1234.567.exe", "234.56"}}) {
    EXPECT_EQ(Service::TryReadVersionFromFileName(name), version) << name;
  }
}

}  // namespace
}  // namespace vexil::features
