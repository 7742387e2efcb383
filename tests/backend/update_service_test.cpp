// Self-update against the reference server's feed: the check, the forced flag, the download
// with its events, the package tests, the apply, and the three messages as the page sees them.
#include "backend/update_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/login_forced_flag.h"
#include "common/bridge_harness.h"
#include "common/signing.h"
#include "core/system_directories.h"
#include "core/system_work.h"
#include "platform/crypto.h"
#include "platform/trust.h"
#include "shell/update_handlers.h"
#include "support/login_fixture.h"

namespace vexil::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

// What the shared service raised, as "state Ready" / "progress 40".
std::mutex g_eventsMutex;
// Shared by the whole process, because the callbacks that fill it outlive a single test. Both the
// callbacks and the readers below take g_eventsMutex, and SetUp clears the list so a test sees
// just its own events.
std::vector<std::string> g_events;

// Runs the real shared UpdateService against the login world's server. The service is one object
// per process, so what a test leaves in it (state, exit hook, target) would reach the next one;
// SetUp and TearDown both reset it.
class UpdateServiceTest : public testing::LoginWorld {
protected:
  void SetUp() override {
    LoginWorld::SetUp();
    static std::once_flag once;
    // Registered once per process, since the fixture is built anew for each test while the service
    // stays. The callbacks capture nothing of the fixture, so they remain valid after the test
    // that registered them is gone.
    std::call_once(once, [] {
      UpdateService::Shared().OnStateChanged([](DownloadState s) {
        std::lock_guard lock(g_eventsMutex);
        g_events.push_back("state " + std::string(NameOf(s)));
      });
      UpdateService::Shared().OnProgressChanged([](int p) {
        std::lock_guard lock(g_eventsMutex);
        g_events.push_back("progress " + std::to_string(p));
      });
    });
    // The state is reset before the events are cleared at the end of SetUp, so anything the reset
    // might raise does not count as an event of the test.
    service().ResetForTesting();
    // A successful apply ends the process; here the exit code is recorded instead and the test
    // goes on. The hook captures this, so TearDown has to take it out before the fixture is
    // destroyed.
    service().SetExitForTesting([this](int code) { exits_.push_back(code); });
    // A successful apply leaves the gate closed, and SystemWork::Begin then throws. Without this
    // reset the tests that run after such an apply could not begin any work.
    shell::SystemWork::ResetForTests();
    // The server's packages are signed under its test authority.
    fs::create_directories(platform::trust::CodeSigningRootsFile().parent_path());
    // Two PEM texts are joined in one file because the tests use two signers: the server signs
    // what Publish releases, and SigningKit signs the packages built by hand. With one root
    // absent, that half of the packages would fail as unsigned.
    WriteFileText(platform::trust::CodeSigningRootsFile(),
                  ReadFileText(server_.CaCertPath()) + ReadFileText(testing::SigningKit::Get().RootPem));
    ClearEvents();
  }
  // Undoes the hooks before the base class takes its world down. The exit hook holds a pointer to
  // this fixture and the shared service lives on, so the hook must not stay behind.
  void TearDown() override {
    service().SetExitForTesting({});
    service().SetTargetForTesting(std::nullopt);
    service().ResetForTesting();
    LoginWorld::TearDown();
  }
  static UpdateService& service() { return UpdateService::Shared(); }
  // Returns a copy made under the lock, so a caller can walk it without holding the mutex while
  // further events arrive.
  static std::vector<std::string> Events() {
    std::lock_guard lock(g_eventsMutex);
    return g_events;
  }
  // Tests call this just before the step they want to observe; whatever came earlier is dropped.
  static void ClearEvents() {
    std::lock_guard lock(g_eventsMutex);
    g_events.clear();
  }
  // The states raised since the last clear, without progress.
  static std::vector<std::string> States() {
    std::vector<std::string> out;
    // rfind with position 0 matches at the start alone, so it is a prefix test. "state " has six
    // characters, which is why substr(6) turns "state Ready" into "Ready", while "progress 40" is
    // passed over.
    for (const auto& e : Events())
      if (e.rfind("state ", 0) == 0) out.push_back(e.substr(6));
    return out;
  }
  // Publishes a small program as a release of the server's feed.
  json Publish(const std::string& version, const std::string& program = "#!/bin/sh\necho new\n") {
    // The version is part of the file name, so two releases published in one test do not overwrite
    // each other's program.
    const auto file = root_.path() / ("program-" + version);
    WriteFileText(file, program);
    // The returned record describes the release; the apply tests read its "fileName" and "sha256"
    // to know what the service should have stored and passed on.
    return server_.PublishRelease(version, file.string());
  }
  // A feed of our own, served as "/files/<name>/releases.json", with its packages beside it.
  void UseOwnFeed(const std::string& name, const std::string& releases,
                  const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // Feed and packages share one directory name, so a test that picks a new name for each case
    // cannot be answered with files of the case before.
    server_.ServeFile(name + "/releases.json", releases);
    for (const auto& [file, bytes] : files) server_.ServeFile(name + "/" + file, bytes);
    // emplace destroys the ScopedEnv held so far before it builds the new one, so feed_ holds the
    // variable once at a time. The new address takes effect at the next Check.
    feed_.emplace("VEXIL_UPDATE_FEED", server_.DownloadHost() + "/files/" + name + "/");
  }
  static std::string Packed(const std::string& program) {
    // The length 8 is given because the text contains two zero bytes; built from the plain
    // literal, the string would end after the six characters of VXPKG1.
    std::string header("VXPKG1\0\0", 8);
    // Appends the program's size as eight bytes, lowest first. The 19-byte program
    // "#!/bin/sh\necho new\n" gives 0x13 followed by seven zero bytes, which makes the header 16
    // bytes long.
    for (int i = 0; i < 8; ++i) header += static_cast<char>((program.size() >> (8 * i)) & 0xFF);
    return testing::SigningKit::MakePe(header + program);
  }
  // Builds one release of the feed. Size and hash are computed from the bytes passed in, which
  // need not be the bytes served; the failing cases rely on that to make feed and package
  // disagree.
  static std::string Entry(const std::string& version, const std::string& file, const std::string& bytes) {
    std::string hex = platform::crypto::ToHex(platform::crypto::Sha256(std::string_view(bytes)));
    return json{{"version", version}, {"fileName", file}, {"size", bytes.size()}, {"sha256", hex}}.dump();
  }
  // The same bytes with the last one changed.
  static std::string Changed(std::string bytes) {
    // Flipping the lowest bit keeps the length and changes the hash, so only the hash comparison
    // can tell the two apart. The input must not be empty, as back() has no meaning on an empty
    // string.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    return bytes;
  }
  // The directory where the service keeps a downloaded package. Tests look here to see that a
  // failed download left nothing, and to spoil a good one before the apply.
  static fs::path Packages() { return shell::SystemDirectories::ProtectedData() / "updates"; }
  std::vector<nlohmann::json> PolicyReads() { return RequestsTo("/update-policy"); }

  // The publisher that the server's own packages are accepted under. A test may set the variable
  // again in an inner scope for packages signed by somebody else.
  testing::ScopedEnv publisher_{"VEXIL_UPDATE_PUBLISHER", "Tarvo Reference Publisher"};
  // An optional, so that a test can replace the feed address midway with emplace. server_ comes
  // from the base class and therefore exists already when this initializer runs.
  std::optional<testing::ScopedEnv> feed_{std::in_place, "VEXIL_UPDATE_FEED", server_.DownloadHost() + "/vexil/"};
  // Exit codes in the order the service asked for them; an empty list means the program would
  // still be running.
  std::vector<int> exits_;
};

// The check and the download over the server's feed, one row per feed.
TEST_F(UpdateServiceTest, CheckAndDownloadOverTheFeed) {
  // The running version is 2026.714.3, so 2026.714.3 and 2026.700.9 offer nothing.
  // 2026.714.4-beta.2 counts as newer because 4 is above 3, even with its pre-release tail. The
  // newest release stands neither first nor last in its row, so the result cannot come from the
  // position alone.
  const struct {
    const char* name;
    std::vector<const char*> releases;
    const char* result;
    std::optional<std::string> latest;
    const char* download;
    std::vector<std::string> states;
  } cases[] = {
      {"no release", {}, "UpToDate", std::nullopt, "Failed", {"Failed"}},
      {"only the running version and older", {"2026.714.3", "2026.700.9"}, "UpToDate", std::nullopt, "Failed", {"Failed"}},
      {"the newest of two newer releases", {"2026.799.0", "2026.800.0", "2026.714.3"}, "UpdateAvailableOptional",
       "2026.800.0", "Ready", {"Downloading", "Ready"}},
      {"a pre-release above the running version", {"2026.714.4-beta.2"}, "UpdateAvailableOptional", "2026.714.4-beta.2",
       "Ready", {"Downloading", "Ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and service are both reset before the row publishes its releases, so a version
    // offered in one row is not found again in the next.
    server_.Reset();
    service().ResetForTesting();
    for (const auto* v : c.releases) Publish(v);
    ClearEvents();
    EXPECT_EQ(NameOf(service().Check()), c.result);
    EXPECT_EQ(service().LatestVersion(), c.latest);
    EXPECT_FALSE(service().IsForced());
    // Without a newer release the download fails at once: the expected states hold "Failed" alone,
    // with no "Downloading" before it.
    EXPECT_EQ(NameOf(service().Download()), c.download);
    EXPECT_EQ(States(), c.states);
    if (c.latest) {
      // The last event is "state Ready", so the one before it must be the final progress. With
      // fewer than two events the index wraps to a huge number and at() throws, which fails the
      // test instead of reading outside the list.
      EXPECT_EQ(Events().at(Events().size() - 2), "progress 100");
      // Downloaded once: a second request answers at once and raises nothing.
      ClearEvents();
      EXPECT_EQ(service().Download(), DownloadState::Ready);
      EXPECT_TRUE(Events().empty());
    } else {
      for (const auto& e : Events()) EXPECT_EQ(e.rfind("progress", 0), std::string::npos) << e;
    }
  }
}

TEST_F(UpdateServiceTest, AFailedDownloadIsRetriedFromNothing) {
  Publish("2026.800.0");
  ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
  // One fault is used up by each download: the first attempt gets the 503, the second a changed
  // body, and the third is served untouched.
  server_.QueueDownloadFaults(json::array({{{"status", 503}}, {{"kind", "tampered"}}}));
  EXPECT_EQ(service().Download(), DownloadState::Failed);
  EXPECT_NE(service().LastError().value_or("").find("503"), std::string::npos) << *service().LastError();
  EXPECT_EQ(service().Download(), DownloadState::HashMismatch);  // arrived changed
  EXPECT_NE(service().LastError().value_or("").find("SHA-256"), std::string::npos) << *service().LastError();
  // True both when the directory was never created and when it exists but is empty.
  EXPECT_FALSE(fs::exists(Packages()) && !fs::is_empty(Packages()));  // nothing half-checked is kept
  ClearEvents();
  EXPECT_EQ(service().Download(), DownloadState::Ready);
  const auto events = Events();
  // Stops the test here if events are too few, since the lines below index into the list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "state Downloading");
  EXPECT_EQ(events[1], "progress 0");  // the earlier attempt had got to 100
  EXPECT_EQ(events.back(), "state Ready");
}

// A body cut on the way failed to arrive, whether or not the host said how long it was; only
// a body that came whole and differs from the feed arrived changed.
TEST_F(UpdateServiceTest, ACutDownloadFailsAndOnlyAChangedOneIsAnIntegrityFailure) {
  Publish("2026.800.0");
  ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
  const struct {
    const char* fault;
    DownloadState state;
    const char* reason;
  } cases[] = {
      {"short", DownloadState::Failed, "The update download failed"},
      {"short-unsized", DownloadState::Failed, "ended before the whole package arrived"},
      {"tampered", DownloadState::HashMismatch, "SHA-256"},
  };
  // The service is not reset and the feed not checked again between rows. Each failure must leave
  // the found release in place, so that the next Download starts over, up to the good one after
  // the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // One fault per row, taken by the single Download of that row, so the download after the loop
    // meets none.
    server_.QueueDownloadFaults(json::array({{{"kind", c.fault}}}));
    EXPECT_EQ(service().Download(), c.state);
    EXPECT_NE(service().LastError().value_or("").find(c.reason), std::string::npos) << service().LastError().value_or("");
    EXPECT_FALSE(fs::exists(Packages()) && !fs::is_empty(Packages()));
  }
  EXPECT_EQ(service().Download(), DownloadState::Ready);
}

TEST_F(UpdateServiceTest, PackagesThatFailTheirChecksAreNeverReady) {
  const std::string program = "#!/bin/sh\necho new\n";
  // Correctly signed under the trusted test root, but not by the publisher the fixture sets. It
  // therefore serves both as the wrong-publisher case and, once the variable is changed, as the
  // good package.
  const auto good = testing::SigningKit::Get().Sign(Packed(program), "Other");
  // For a package of N bytes, declaring good + "x" makes the feed say N+1, so a complete body is
  // one byte short. Cutting the last byte makes it say N-1, so the body is one too long. A
  // publisher of nullopt leaves the fixture's value in force.
  const struct {
    const char* name;
    std::string bytes;
    std::string declared;  // the bytes the feed's size and hash describe
    std::optional<std::string> publisher;
    const char* reason;
    DownloadState state;
  } cases[] = {
      {"unsigned", Packed(program), Packed(program), std::nullopt, "not signed by the update publisher",
       DownloadState::Failed},
      {"signed by another publisher", good, good, std::nullopt, "not signed by the update publisher",
       DownloadState::Failed},
      // A package that arrived changed is an integrity failure, which the page names as such.
      {"a whole body shorter than the feed's size", good, good + "x", "Other Publisher Oy", "size",
       DownloadState::HashMismatch},
      {"a body longer than the feed's size", good, good.substr(0, good.size() - 1), "Other Publisher Oy", "larger",
       DownloadState::HashMismatch},
      {"the feed's size but another hash", good, Changed(good), "Other Publisher Oy", "SHA-256",
       DownloadState::HashMismatch},
      {"no update publisher set", good, good, "", "not signed by the update publisher", DownloadState::Failed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().ResetForTesting();
    // Declared inside the loop, so the override ends with its row and the next one starts from the
    // fixture's publisher again.
    std::optional<testing::ScopedEnv> publisher;
    if (c.publisher) publisher.emplace("VEXIL_UPDATE_PUBLISHER", *c.publisher);
    // A new name per row, "signed-1", "signed-2" and so on, although the package is called p.pkg
    // throughout.
    const std::string name = "signed-" + std::to_string(++n);
    UseOwnFeed(name, R"({"releases":[)" + Entry("2026.800.0", "p.pkg", c.declared) + "]}", {{"p.pkg", c.bytes}});
    ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
    ClearEvents();
    EXPECT_EQ(service().Download(), c.state);
    EXPECT_EQ(service().State(), c.state);
    // A rejected package still passes through "Downloading" and then raises its final state once;
    // "Ready" must not appear in between.
    EXPECT_EQ(States(), (std::vector<std::string>{"Downloading", std::string(NameOf(c.state))}));
    EXPECT_NE(service().LastError().value_or("").find(c.reason), std::string::npos) << service().LastError().value_or("");
    EXPECT_FALSE(fs::exists(Packages() / "p.pkg"));
  }
  // The same package with its publisher set is taken.
  service().ResetForTesting();
  // Spelled in lower case, while the rows above use capitals: the package has to be accepted under
  // this spelling too.
  testing::ScopedEnv publisher("VEXIL_UPDATE_PUBLISHER", "other publisher oy");
  UseOwnFeed("signed-ok", R"({"releases":[)" + Entry("2026.800.0", "p.pkg", good) + "]}", {{"p.pkg", good}});
  ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
  EXPECT_EQ(service().Download(), DownloadState::Ready);
}

// A hostile or broken feed fails the check with its reason and changes nothing.
TEST_F(UpdateServiceTest, ABadFeedFailsTheCheckAndKeepsWhatWasFound) {
  Publish("2026.800.0");
  ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
  // A well-formed hash of 64 hex digits, so the rows that use it can fail only for the field they
  // are about.
  const std::string sha(64, 'a');
  // Each release that names a version names 2026.900.0, above the 2026.800.0 found before. If a
  // broken entry were taken after all, LatestVersion would show it.
  const struct {
    const char* name;
    std::string feed;
    const char* reason;
  } cases[] = {
      {"a path in the file name",
       R"({"releases":[{"version":"2026.900.0","fileName":"../../tarvo-vexil","size":1,"sha256":")" + sha + R"("}]})",
       "not a plain file name"},
      {"a negative size", R"({"releases":[{"version":"2026.900.0","fileName":"p","size":-5,"sha256":")" + sha + R"("}]})",
       "negative"},
      {"a short hash", R"({"releases":[{"version":"2026.900.0","fileName":"p","size":5,"sha256":"abc"}]})", "SHA-256"},
      {"a missing version", R"({"releases":[{"fileName":"p","size":5,"sha256":")" + sha + R"("}]})", "\"version\" is missing"},
      {"not JSON", "<html>", "not JSON"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseOwnFeed("bad-" + std::to_string(++n), c.feed);
    // A feed that arrives but cannot be read gives the same result as one that does not arrive;
    // LastError is what tells them apart.
    EXPECT_EQ(service().Check(), UpdateCheckResult::NetworkError);
    EXPECT_NE(service().LastError().value_or("").find(c.reason), std::string::npos) << service().LastError().value_or("");
    EXPECT_EQ(service().LatestVersion(), "2026.800.0");
    EXPECT_EQ(service().State(), DownloadState::Idle);
  }
  // An unreachable feed is the same; the forced flag of that check is still kept.
  feed_.emplace("VEXIL_UPDATE_FEED", server_.DownloadHost() + "/files/nothing-here/");
  // QueueFaults changes an API reply, here that of the update policy, whereas QueueDownloadFaults
  // above changes a package body. The policy is read although the feed is not found.
  server_.QueueFaults(json::array({{{"merge", {{"isForced", true}}}}}));
  EXPECT_EQ(service().Check(), UpdateCheckResult::NetworkError);
  EXPECT_TRUE(service().IsForced());
  EXPECT_EQ(service().LatestVersion(), "2026.800.0");
}

TEST_F(UpdateServiceTest, TheForcedFlagComesFromTheLoginOrThePolicy) {
  Publish("2026.800.0");
  // With login unset the policy decides, and a policy that fails or cannot be read counts as not
  // forced. In the two login rows the policy would answer the opposite, so a wrong source would
  // change the result. A null policyFault means the server answers normally.
  const struct {
    const char* name;
    std::optional<bool> login;
    json policyFault;
    const char* result;
    bool policyRead;
  } cases[] = {
      {"the policy says not forced", std::nullopt, nullptr, "UpdateAvailableOptional", true},
      {"the policy forces it", std::nullopt, {{"merge", {{"isForced", true}}}}, "UpdateAvailableForced", true},
      {"the policy answers 500", std::nullopt, {{"status", 500}}, "UpdateAvailableOptional", true},
      {"the policy is not JSON", std::nullopt, {{"messageText", "oops"}}, "UpdateAvailableOptional", true},
      {"a bare policy is no reply record", std::nullopt, {{"messageText", R"({"isForced":true})"}},
       "UpdateAvailableOptional", true},
      {"the login forced it", true, {{"merge", {{"isForced", false}}}}, "UpdateAvailableForced", false},
      {"the login did not force it", false, {{"merge", {{"isForced", true}}}}, "UpdateAvailableOptional", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is shared by the process, so it is cleared before a row may set it; unset and false
    // are different cases here.
    LoginForcedFlag::ResetForTesting();
    if (c.login) LoginForcedFlag::Set(*c.login);
    // The reset also empties the recorded requests, which lets the count below be exactly one per
    // row, and it drops the releases, so the version is published again.
    server_.Reset();
    Publish("2026.800.0");
    if (!c.policyFault.is_null()) server_.QueueFaults(json::array({c.policyFault}));
    EXPECT_EQ(NameOf(service().Check()), c.result);
    const auto reads = PolicyReads();
    EXPECT_EQ(reads.size(), c.policyRead ? 1u : 0u);
    // A plain read: neither the API's authorisation nor a session token.
    for (const auto& r : reads) EXPECT_FALSE(r["headers"].contains("authorization")) << r;
  }
  // Leaves no login answer behind, as a flag still set would keep later tests from reading the
  // policy.
  LoginForcedFlag::ResetForTesting();
}

// The apply installs what was downloaded and checked, and only when nothing else changes the
// PC; the updater is started with that package.
TEST_F(UpdateServiceTest, ApplyHandsTheCheckedDownloadToTheUpdater) {
  // The stand-in for this program records how the updater was started.
  const auto target = root_.path() / "app" / "tarvo-vexil";
  fs::create_directories(target.parent_path());
  // The arguments appear under their name only once written whole.
  WriteFileText(target,
                "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/updater-args.part\" && "
                "mv \"$d/updater-args.part\" \"$d/updater-args\"\n");
  // The service starts this script as a program, so it needs the right to execute.
  fs::permissions(target, fs::perms::owner_all);
  service().SetTargetForTesting(target.string());

  // nullopt means there is no text to show, both when there was nothing to apply and when the
  // apply went through. The exits_ checks further down tell the two apart.
  EXPECT_EQ(service().ApplyAndRestart(), std::nullopt);  // nothing downloaded: no effect
  const auto first = Publish("2026.800.0");
  ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
  ASSERT_EQ(service().Download(), DownloadState::Ready);
  // A newer release appears after the download. Check reports it, yet the package on disk stays
  // the one for 2026.800.0, and that version must reach the updater.
  Publish("2026.900.0");
  ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
  EXPECT_EQ(service().LatestVersion(), "2026.900.0");
  EXPECT_EQ(service().Download(), DownloadState::Ready);  // keeps the release downloaded before

  {
    // The running work is held until the end of this block. Meanwhile the apply refuses with its
    // text and keeps the state at Ready, so the same download can be applied once the work is
    // over.
    auto work = shell::SystemWork::Begin();
    EXPECT_EQ(service().ApplyAndRestart(), std::string(update_texts::kWorkRunning));
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(service().State(), DownloadState::Ready);
  }
  EXPECT_EQ(service().ApplyAndRestart(), std::nullopt);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_THROW((void)shell::SystemWork::Begin(), InvalidOperationError);  // nothing new starts now
  const auto argsFile = target.parent_path() / "updater-args";
  // The updater is a process of its own and may start late, so the test polls: 12000 rounds of 5
  // ms give it up to 60 seconds. The rename in the script means an existing file is a complete
  // one.
  for (int i = 0; i < 12000 && !fs::exists(argsFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto args = ReadFileText(argsFile);
  EXPECT_NE(args.find("--updatekit-apply\n"), std::string::npos) << args;
  EXPECT_NE(args.find((Packages() / first["fileName"].get<std::string>()).string()), std::string::npos) << args;
  EXPECT_NE(args.find(first["sha256"].get<std::string>()), std::string::npos) << args;
  // The script writes one argument per line, so this matches "restart" and the version as whole,
  // neighbouring arguments. It is the downloaded 2026.800.0, not the 2026.900.0 found later.
  EXPECT_NE(args.find("\nrestart\n2026.800.0\n"), std::string::npos) << args;
}

// The package on disk is verified again at the apply, not just after the download. The target is a
// path where no program exists, as the updater must not be started here.
TEST_F(UpdateServiceTest, AnApplyWithoutItsPackageFailsInsteadOfEnding) {
  service().SetTargetForTesting((root_.path() / "never-started").string());
  const auto release = Publish("2026.800.0");
  ASSERT_EQ(service().Check(), UpdateCheckResult::UpdateAvailableOptional);
  ASSERT_EQ(service().Download(), DownloadState::Ready);
  // The second round depends on the Download at the end of the first, which puts the package back
  // before it is overwritten.
  for (const auto& change : {"removed", "changed"}) {
    SCOPED_TRACE(change);
    const auto package = Packages() / release["fileName"].get<std::string>();
    if (std::string(change) == "removed") {
      fs::remove(package);
    } else {
      WriteFileText(package, "something else");
    }
    ClearEvents();
    EXPECT_EQ(service().ApplyAndRestart(), std::string(update_texts::kNotDownloaded));
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(States(), std::vector<std::string>{"Failed"});
    // The work begun here ends at once, as its result is discarded.
    EXPECT_NO_THROW((void)shell::SystemWork::Begin());  // the gate is open again
    EXPECT_EQ(service().Download(), DownloadState::Ready);  // a new download starts over
  }
}

// The three messages and the two events as the page receives them.
TEST_F(UpdateServiceTest, MessagesAndEventsOnTheBridge) {
  testing::BridgeHarness harness;
  shell::RegisterUpdateHandlers(harness.bridge());
  auto call = [&](const std::string& type) {
    // ordered_json keeps the keys in the order the handler wrote them; the plain json type would
    // sort them by name, and the exact texts below would not match.
    return nlohmann::ordered_json::parse(harness.Call(type).Text)["payload"]["payload"].dump();
  };
  // With nothing newer found, "latestVersion" is left out instead of being sent as null.
  EXPECT_EQ(call("checkForUpdate"), R"({"result":"UpToDate","currentVersion":"2026.714.3","isForced":false})");
  EXPECT_EQ(call("installUpdate"), R"({"state":"Failed"})");
  EXPECT_EQ(harness.Sent("updateState"), std::vector<std::string>{R"({"type":"updateState","payload":{"state":"Failed"}})"});
  EXPECT_TRUE(harness.Sent("updateProgress").empty());
  EXPECT_EQ(call("applyUpdateAndRestart"), R"({"ok":false})");

  Publish("2026.800.0");
  EXPECT_EQ(call("checkForUpdate"),
            R"({"result":"UpdateAvailableOptional","currentVersion":"2026.714.3","latestVersion":"2026.800.0","isForced":false})");
  EXPECT_EQ(call("installUpdate"), R"({"state":"Ready"})");
  const auto states = harness.Sent("updateState");
  // Sent keeps what came earlier in the test: the "Failed" of the first installUpdate, then
  // "Downloading" and "Ready".
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2], R"({"type":"updateState","payload":{"state":"Ready"}})");
  const auto progress = harness.Events("updateProgress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().dump(), R"({"percent":100})");
  // A percentage is sent only when it differs from the one before, so the page gets no repeats.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_NE(progress[i], progress[i - 1]);
  // A failed feed keeps the version found before.
  feed_.emplace("VEXIL_UPDATE_FEED", server_.DownloadHost() + "/files/nothing-here/");
  EXPECT_EQ(call("checkForUpdate"),
            R"({"result":"NetworkError","currentVersion":"2026.714.3","latestVersion":"2026.800.0","isForced":false})");
  // The harness is local while the update service is shared, so the link between them is cut
  // before the bridge is destroyed.
  shell::ForgetUpdateEventsForTests();
}

}  // namespace
}  // namespace vexil::backend
