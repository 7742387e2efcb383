/*
 * Runs the download service against a local test server and checks what was fetched, written,
 * started and shown. DownloadWorld supplies the folders and records the requests, launches and
 * message boxes. A test picks or serves a file, may queue faulty replies, calls the service
 * through Outcome, and compares the error text with the state left behind. Programs get a folder
 * each with a cache key and go through digest or signer tests; tools share the downloads folder
 * and are retried. Request counts are the proof of reuse, because a cached copy and a fresh one
 * look the same on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/signing.h"
#include "common/zip_fixture.h"
#include "core/http_helper.h"
#include "core/native_dialog.h"
#include "core/session_state.h"
#include "features/downloads/authenticode_verifier.h"
#include "features/downloads/catalogs.h"
#include "features/downloads/download_service.h"
#include "features/engine_services.h"
#include "features/downloads/zip_archive.h"
#include "support/download_world.h"
#include "support/stand_in_download_host.h"
#include "tweaks/power_plan_service.h"
#include "tweaks/tweak_actions.h"
#include "tweaks/tweak_executor.h"
#include "util/scope_exit.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
using features::DownloadService;
using features::kIntegrityFailedText;
using features::kSignatureFailedText;

// The name in the "CnOnly" certificate, and the signer asked for with the reference server's own
// programs.
constexpr const char* kPublisher = "Tarvo Reference Publisher";

// The outcome of one call: the error's message, or empty for success.
template <class F>
std::string Outcome(F&& call) {
  // Turns the exception into text, so success and failure can be compared in one expression and a
  // thread can run the call without an exception leaving it. Anything not derived from
  // std::exception still passes through.
  try {
    call();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Holds the world and the two downloads most tests repeat: a plain executable judged by its
// signer, and an archive that has a digest as well.
class DownloadServiceTest : public ::testing::Test {
protected:
  std::string Url(const std::string& path) const { return world_.Server().DownloadHost() + path; }
  // The digest of the server's own archive, read where the server keeps it.
  std::string ZipSha() const {
    // Computed from the file the server hands out, so it stays right when that archive is rebuilt.
    return DownloadService::ComputeSha256(fs::path(world_.Server().CaCertPath()).parent_path() / "downloads" /
                                          "programs" / "nvidiaProfileInspector.zip");
  }
  // The reference catalog's plain program, with a version of our choice.
  void Latmon(const std::string& version, const features::ProgressSink& download = {}) {
    // Passes no digest, which leaves the signer test to decide about both the fresh and the cached
    // copy.
    DownloadService::DownloadOrUseCached("latencyMon", Url("/programs/latmon.exe"), version, "latmon.exe", false,
                                         std::nullopt, std::nullopt, std::string(kPublisher), download);
  }
  void Inspector(const features::ProgressSink& download = {}, const features::ProgressSink& extraction = {}) {
    // Gives the archive's digest and the signer, and names the executable inside the archive that
    // is to be started.
    DownloadService::DownloadOrUseCached("inspector", Url("/programs/nvidiaProfileInspector.zip"), "2.4.0",
                                         "nvidiaProfileInspector.zip", true,
                                         "nvidiaProfileInspector/nvidiaProfileInspector.exe", ZipSha(),
                                         std::string(kPublisher), download, extraction);
  }

  DownloadWorld world_;
  const SigningKit& kit_ = SigningKit::Get();
};

// Follows one program through its cache: first fetch, reuse under the same key, and a new fetch
// when the key no longer matches.
TEST_F(DownloadServiceTest, ProgramIsVerifiedCachedByKeyAndStartedInItsFolder) {
  std::vector<double> reports;
  Latmon("7.0", [&](double f) { reports.push_back(f); });
  const auto folder = world_.Programs() / "latencyMon";
  EXPECT_EQ(DownloadWorld::Tree(folder), (std::vector<std::string>{".cache-key", "latmon.exe"}));
  // The key is the address and the version with a bar after each. No digest was given, so nothing
  // follows the last bar.
  EXPECT_EQ(ReadFileText(folder / ".cache-key"), Url("/programs/latmon.exe") + "|7.0|");
  // Guards back(), which is undefined on an empty vector.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0);
  auto launches = world_.Launches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].WorkingDirectory, folder.string());
  // The program is started by its full path and gets no further arguments.
  EXPECT_EQ(launches[0].Arguments, std::vector<std::string>{(folder / "latmon.exe").string()});

  // Same key: no download, one report of 1, started again. A key file with a line end still
  // matches.
  WriteFileText(folder / ".cache-key", Url("/programs/latmon.exe") + "|7.0|\r\n");
  reports.clear();
  Latmon("7.0", [&](double f) { reports.push_back(f); });
  EXPECT_EQ(reports, std::vector<double>{1.0});
  // Still the one request from the first call, so the second start used the cached file.
  EXPECT_EQ(world_.DownloadRequests().size(), 1u);
  EXPECT_EQ(world_.Launches(2).size(), 2u);

  // A key differing in letter case, or a new version, downloads afresh.
  WriteFileText(folder / ".cache-key", Url("/PROGRAMS/latmon.exe") + "|7.0|");
  // The planted key differs in letter case alone, which costs request 2; the version change costs
  // request 3.
  Latmon("7.0");
  Latmon("7.1");
  EXPECT_EQ(world_.DownloadRequests().size(), 3u);
  EXPECT_EQ(ReadFileText(folder / ".cache-key"), Url("/programs/latmon.exe") + "|7.1|");
  // No working files are left beside the program folder.
  EXPECT_EQ(DownloadWorld::Tree(world_.Programs()), (std::vector<std::string>{"latencyMon", "latencyMon/.cache-key",
                                                                               "latencyMon/latmon.exe"}));
}

TEST_F(DownloadServiceTest, ArchiveProgramIsUnpackedAndReportsBothPhases) {
  std::vector<double> downloads, extractions;
  Inspector([&](double f) { downloads.push_back(f); }, [&](double f) { extractions.push_back(f); });
  const auto folder = world_.Programs() / "inspector";
  // The archive itself is gone after unpacking. The digest file beside the key lets a later call
  // test the unpacked executable, which the archive's digest cannot do.
  EXPECT_EQ(DownloadWorld::Tree(folder),
            (std::vector<std::string>{".cache-key", ".cache-sha256", "nvidiaProfileInspector",
                                      "nvidiaProfileInspector/nvidiaProfileInspector.exe",
                                      "nvidiaProfileInspector/readme.txt"}));
  // The archive holds two files, so unpacking reports 1/2 and then 2/2.
  EXPECT_EQ(extractions, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(downloads.back(), 1.0);
  auto launches = world_.Launches(1);
  ASSERT_EQ(launches.size(), 1u);
  // The working directory is that of the inner executable, one level below the program's own
  // folder.
  EXPECT_EQ(launches[0].WorkingDirectory, (folder / "nvidiaProfileInspector").string());

  downloads.clear();
  extractions.clear();
  Inspector([&](double f) { downloads.push_back(f); }, [&](double f) { extractions.push_back(f); });
  // A cached archive program still finishes both progress reports with a single 1, so a caller
  // waiting for either phase to end is not left hanging.
  EXPECT_EQ(downloads, std::vector<double>{1.0});
  EXPECT_EQ(extractions, std::vector<double>{1.0});
  EXPECT_EQ(world_.DownloadRequests().size(), 1u);
}

// A matching key is not enough: the cached copy passes its digest or signer test again
// before it starts, and one that fails is replaced by a fresh download.
TEST_F(DownloadServiceTest, CachedCopyIsTestedAgainBeforeItStarts) {
  const std::string planted = SigningKit::MakePe("planted after the check");
  const std::string otherSigner = kit_.Sign(SigningKit::MakePe("other signer"), "Other");
  // The change function alters a good cached folder in one way; the loop below then expects that
  // copy to be given up.
  struct Case {
    std::string label;
    bool archive;
    std::function<void(const fs::path& folder)> change;
  } cases[] = {
      {"unsigned-executable", false, [&](const fs::path& f) { WriteFileText(f / "latmon.exe", planted); }},
      {"other-signer", false, [&](const fs::path& f) { WriteFileText(f / "latmon.exe", otherSigner); }},
      {"archive-executable", true,
       [&](const fs::path& f) { WriteFileText(f / "nvidiaProfileInspector" / "nvidiaProfileInspector.exe", planted); }},
      {"archive-digest-file-missing", true, [&](const fs::path& f) { fs::remove(f / ".cache-sha256"); }},
  };
  // What a rival who once held the folder leaves: a build of its choosing (signed by the
  // publisher, say an older one) with a digest file that matches it, in a folder it could
  // write, or still owns.
  const std::string chosen = kit_.Sign(SigningKit::MakePe("an older build"), "CnOnly");
  // The planted executable carries the right publisher, and the digest file agrees with it. File
  // tests alone would therefore accept it, which leaves the folder's permissions or owner as the
  // only sign.
  auto plantWithDigest = [&](const fs::path& f) {
    const auto exe = f / "nvidiaProfileInspector" / "nvidiaProfileInspector.exe";
    WriteFileText(exe, chosen);
    WriteFileText(f / ".cache-sha256", DownloadService::ComputeSha256(exe));
  };
  std::vector<Case> rivals = {
      {"archive-planted-in-a-folder-others-may-write", true, [&](const fs::path& f) {
         plantWithDigest(f);
         ::chmod(f.c_str(), 0777);
       }}};
  // Giving a folder to another account needs root rights, so this case is added only when the
  // tests run as root.
  if (::geteuid() == 0) {
    rivals.push_back({"archive-planted-in-a-folder-another-account-owns", true, [&](const fs::path& f) {
                        plantWithDigest(f);
                        EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                      }});
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), rivals.begin(), rivals.end());
  for (const auto& c : all) {
    const auto folder = world_.Programs() / (c.archive ? "inspector" : "latencyMon");
    const auto executable = c.archive ? folder / "nvidiaProfileInspector" / "nvidiaProfileInspector.exe"
                                      : folder / "latmon.exe";
    // Calls the download that belongs to the case, with the same arguments before and after the
    // change, so the key matches both times.
    auto run = [&] { c.archive ? Inspector() : Latmon("7.0"); };
    run();
    const auto good = ReadFileText(executable);
    // Counted after the first run, so it does not matter whether that run fetched or reused the
    // copy of an earlier case.
    const auto requests = world_.DownloadRequests().size();
    c.change(folder);
    run();
    // Exactly one more request: the changed copy was noticed, and the replacement was accepted at
    // once.
    EXPECT_EQ(world_.DownloadRequests().size(), requests + 1) << c.label;
    // The good bytes are back, so the planted file was replaced and not merely refused.
    EXPECT_EQ(ReadFileText(executable), good) << c.label;
  }
  // A planted copy without a signer but with the catalog digest: the digest decides.
  WriteFileText(world_.Root() / "latmon.exe", SigningKit::MakePe("digest only"));
  const auto url = world_.Server().ServeFile("digest-only.exe", ReadFileText(world_.Root() / "latmon.exe"));
  const auto sha = DownloadService::ComputeSha256(world_.Root() / "latmon.exe");
  // Gives a digest and no signer for an unsigned file, so a match on the digest is enough both to
  // accept it and to reuse it.
  auto digestOnly = [&] {
    DownloadService::DownloadOrUseCached("digestOnly", url, "1", "p.exe", false, std::nullopt, sha, std::nullopt);
  };
  digestOnly();
  const auto requests = world_.DownloadRequests().size();
  digestOnly();
  EXPECT_EQ(world_.DownloadRequests().size(), requests);  // unchanged: reused
  // The key stays right and only the bytes change, so it must be the digest that brings the new
  // request.
  WriteFileText(world_.Programs() / "digestOnly" / "p.exe", planted);
  digestOnly();
  EXPECT_EQ(world_.DownloadRequests().size(), requests + 1);
  EXPECT_EQ(DownloadService::ComputeSha256(world_.Programs() / "digestOnly" / "p.exe"), sha);
}

// Each bad reply fails the download with its text while the earlier cached copy stays as
// it was and no partial file is left.
TEST_F(DownloadServiceTest, BadRepliesFailAndKeepTheCachedCopy) {
  // Fills the cache with version 2.4.0; each failing call below asks for 2.5.0, so the key misses
  // and the server is really asked.
  Inspector();
  const auto folder = world_.Programs() / "inspector";
  const auto before = DownloadWorld::Tree(folder);
  const auto key = ReadFileText(folder / ".cache-key");
  struct Case {
    nlohmann::json fault;
    std::string message;
  } cases[] = {
      {{{"kind", "short"}}, "An error occurred while sending the request"},
      {{{"kind", "stall"}}, "The download stalled"},
      {{{"kind", "redirect-http"}}, "An error occurred while sending the request"},
      {{{"kind", "html"}}, std::string(kIntegrityFailedText)},
      {{{"kind", "tampered"}}, std::string(kIntegrityFailedText)},
      {{{"status", 503}}, "Response status code does not indicate success: 503"},
  };
  for (const auto& c : cases) {
    // Only one fault is queued for each call. A second attempt would get the good file, so a
    // failure here also shows that program downloads are not retried.
    world_.Server().QueueDownloadFaults(nlohmann::json::array({c.fault}));
    // Only the stall meets a short limit, so a slow reply on a loaded machine never reads as one.
    const bool stalls = c.fault.value("kind", "") == "stall";
    if (stalls) shell::HttpHelper::SetStallTimeoutForTests(std::chrono::milliseconds(500));
    const auto error = Outcome([&] {
      DownloadService::DownloadOrUseCached("inspector", Url("/programs/nvidiaProfileInspector.zip"), "2.5.0",
                                           "nvidiaProfileInspector.zip", true,
                                           "nvidiaProfileInspector/nvidiaProfileInspector.exe", ZipSha(),
                                           std::string(kPublisher));
    });
    // Put back before the checks, because the limit is static and would otherwise reach the next
    // case.
    if (stalls) shell::HttpHelper::SetStallTimeoutForTests(std::nullopt);
    // Searches for a part of the text, since the message may hold more than the expected words.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.fault.dump() << ": " << error;
    EXPECT_EQ(DownloadWorld::Tree(folder), before) << c.fault.dump();
    EXPECT_EQ(ReadFileText(folder / ".cache-key"), key) << c.fault.dump();
    // The listing has the entries of the program folder plus the folder itself, 5 + 1 = 6. A
    // leftover partial file or working folder would make it more.
    EXPECT_EQ(DownloadWorld::Tree(world_.Programs()).size(), before.size() + 1) << c.fault.dump();
  }
}

// Fixtures signed in the test; the program's signer test decides.
TEST_F(DownloadServiceTest, SignerTestRefusesEveryWrongExecutable) {
  const std::string pe = SigningKit::MakePe("stand-in program");
  std::string tampered = kit_.Sign(pe, "Split");
  // Changes one letter after signing and keeps the length, so the file is still a well-formed
  // image whose digest no longer fits.
  tampered[tampered.find("stand-in")] = 'S';
  struct Case {
    std::string label;
    std::string bytes;
    std::string signer;
    bool passes;
  } cases[] = {
      {"signed", kit_.Sign(pe, "Split"), "Tarvo Test Org", true},
      {"signed-lower-case", kit_.Sign(pe, "Split"), "tarvo test org", true},
      {"common-name-beside-organisation", kit_.Sign(pe, "Split"), "Tarvo Test Signer", false},
      {"second-common-name", kit_.Sign(pe, "TwoNames"), kPublisher, false},
      {"no-code-signing-usage", kit_.Sign(pe, "NoUsage"), "Tarvo Test Org", false},
      {"web-server-issuer", kit_.Sign(pe, "WebIssued"), "Tarvo Test Org", false},
      {"unsigned", pe, "Tarvo Test Org", false},
      {"other-publisher", kit_.Sign(pe, "Other"), "Tarvo Test Org", false},
      {"tampered", tampered, "Tarvo Test Org", false},
      {"look-alike", kit_.Sign(pe, "LookAlike"), "Microsoft Corporation", false},
      {"untrusted-root", kit_.Sign(pe, "Untrusted"), "Microsoft Corporation", false},
      {"part-of-name", kit_.Sign(pe, "Split"), "Tarvo Test", false},
  };
  for (const auto& c : cases) {
    // The label serves as file name and as program id, so each case has its own folder and none
    // can reuse another's cached copy.
    const auto url = world_.Server().ServeFile(c.label + ".exe", c.bytes);
    const auto error = Outcome([&] {
      DownloadService::DownloadOrUseCached(c.label, url, "1", "program.exe", false, std::nullopt, std::nullopt,
                                           c.signer);
    });
    // Every refusal gives the same text, whether the signature, the chain or the name was at
    // fault.
    EXPECT_EQ(error, c.passes ? "" : std::string(kSignatureFailedText)) << c.label;
    // A refused program leaves no folder at all, not even an empty one.
    EXPECT_EQ(fs::exists(world_.Programs() / c.label), c.passes) << c.label;
  }
  // Neither digest nor signer: the trust test alone, whoever signed.
  const auto other = world_.Server().ServeFile("trusted.exe", kit_.Sign(pe, "Other"));
  EXPECT_EQ(Outcome([&] {
              DownloadService::DownloadOrUseCached("trusted", other, "1", "p.exe", false, std::nullopt, std::nullopt,
                                                   std::nullopt);
            }),
            "");
  // Leaving out both digest and signer does not switch the test off: an unsigned program is
  // refused as before.
  const auto unsignedUrl = world_.Server().ServeFile("plain.exe", pe);
  EXPECT_EQ(Outcome([&] {
              DownloadService::DownloadOrUseCached("plain", unsignedUrl, "1", "p.exe", false, std::nullopt,
                                                   std::nullopt, std::nullopt);
            }),
            std::string(kSignatureFailedText));
}

// Without a digest every executable of an archive must pass; with one, the digest covers it.
TEST_F(DownloadServiceTest, ArchiveExecutablesAreAllCheckedUnlessTheDigestCoversThem) {
  const std::string signedPe = kit_.Sign(SigningKit::MakePe("program"), "Split");
  // The program to be started is signed, but the library beside it is not. That library is what
  // separates the two calls below.
  const std::string archive = MakeZip({{"app/app.exe", signedPe},
                                       {"app/helper.dll", SigningKit::MakePe("unsigned helper")},
                                       {"app/readme.txt", "text files are not executables"}});
  const auto url = world_.Server().ServeFile("app.zip", archive);
  // The id differs between the calls so that the second cannot find a folder of the first.
  auto get = [&](const std::string& id, const std::optional<std::string>& sha) {
    return Outcome([&] {
      DownloadService::DownloadOrUseCached(id, url, "1", "app.zip", true, "app/app.exe", sha,
                                           std::string("Tarvo Test Org"));
    });
  };
  // The signed app.exe does not help: helper.dll fails, and the whole archive is refused.
  EXPECT_EQ(get("no-digest", std::nullopt), std::string(kSignatureFailedText));
  EXPECT_FALSE(fs::exists(world_.Programs() / "no-digest"));
  WriteFileText(world_.Root() / "app.zip", archive);
  const auto sha = DownloadService::ComputeSha256(world_.Root() / "app.zip");
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(sha.size(), 64u);
  std::string lower = sha;
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(get("digest", lower), "");  // a lower-case catalog digest matches
  // The unsigned library is accepted here, because the archive's digest matched and covers
  // everything inside it.
  EXPECT_TRUE(fs::is_regular_file(world_.Programs() / "digest" / "app" / "helper.dll"));
  EXPECT_FALSE(fs::exists(world_.Programs() / "digest" / "app.zip"));  // the archive is removed
}

TEST_F(DownloadServiceTest, MissingExecutableAndBadArchiveFailWithoutAFolder) {
  const std::string signedPe = kit_.Sign(SigningKit::MakePe("program"), "Split");
  const auto url = world_.Server().ServeFile("x.zip", MakeZip({{"bin/x.exe", signedPe}}));
  // No inner executable: the archive names itself, and the archive is removed.
  auto error = Outcome([&] {
    // It is marked as an archive but names no inner file, so the expected executable is the
    // archive's own name. Unpacking has removed that file, hence the message.
    DownloadService::DownloadOrUseCached("x", url, "1", "x.zip", true, std::nullopt, std::nullopt,
                                         std::string("Tarvo Test Org"));
  });
  EXPECT_EQ(error, "Downloaded program is missing the expected executable at " +
                       (world_.Programs() / "x" / "x.zip").string() + ".");
  // The harmless entry comes first, so the test also shows that nothing unpacked before the bad
  // one is kept.
  const auto slip = world_.Server().ServeFile("slip.zip", MakeZip({{"bin/x.exe", signedPe}, {"../evil.exe", "MZ"}}));
  error = Outcome([&] {
    DownloadService::DownloadOrUseCached("slip", slip, "1", "slip.zip", true, "bin/x.exe", std::nullopt,
                                         std::string("Tarvo Test Org"));
  });
  EXPECT_NE(error.find("\"../evil.exe\" would be written outside its folder"), std::string::npos) << error;
  EXPECT_TRUE(DownloadWorld::Tree(world_.Programs()).empty());
  // The listing above covers the programs folder; this looks one level higher, outside what it can
  // see.
  EXPECT_FALSE(fs::exists(world_.Programs().parent_path() / "evil.exe"));
}

// Names from the server that would leave their folder are refused before anything is
// fetched, deleted or written.
TEST_F(DownloadServiceTest, UnsafeNamesAreRefusedBeforeAnythingHappens) {
  // The folder exists so that an id such as "../victim" would have something real to damage.
  fs::create_directories(world_.Programs() / "victim");
  WriteFileText(world_.Programs().parent_path() / "outside.txt", "kept");
  struct Case {
    std::string id, fileName;
    std::optional<std::string> inner;
  } cases[] = {
      {"..", "x.exe", std::nullopt},           {"../victim", "x.exe", std::nullopt},
      {"/tmp/x", "x.exe", std::nullopt},       {"C:x", "x.exe", std::nullopt},
      {"ok", "../outside.txt", std::nullopt},  {"ok", "a/b.exe", std::nullopt},
      {"ok", "x.zip", "../../outside.txt"},    {"ok", "x.zip", "/etc/passwd"},
      {"ok", "x.zip", "bin\\..\\..\\x.exe"},  {"", "x.exe", std::nullopt},
  };
  // A case with an inner path is passed as an archive. The type of the exception shows that the
  // name was refused, not that a download failed.
  for (const auto& c : cases) {
    EXPECT_THROW(DownloadService::DownloadOrUseCached(c.id, Url("/programs/latmon.exe"), "1", c.fileName,
                                                      c.inner.has_value(), c.inner, std::nullopt, std::nullopt),
                 ArgumentError)
        << c.id << " " << c.fileName;
  }
  // The tool download takes two names, the target and the archive; the last case has a good target
  // and a bad archive name.
  for (const auto& [file, archive] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"../outside.txt", std::nullopt}, {"/etc/passwd", std::nullopt}, {"SCEWIN", "../x.zip"}}) {
    EXPECT_THROW(DownloadService::Download(Url("/tools/scewin.zip"), file, false, archive), ArgumentError) << file;
  }
  EXPECT_THROW((void)DownloadService::EnsureCompanionFile(Url("/Base_Profile.nip"), "../outside.txt"), ArgumentError);
  // No request and no box: the names are tested ahead of the network and of the retry loop that
  // ends in a box.
  EXPECT_TRUE(world_.DownloadRequests().empty());
  EXPECT_TRUE(world_.Boxes().empty());
  EXPECT_TRUE(fs::is_directory(world_.Programs() / "victim"));
  EXPECT_EQ(ReadFileText(world_.Programs().parent_path() / "outside.txt"), "kept");
}

// Both threads ask for the same id at once. Without taking turns they could both miss the cache
// and replace the folder under each other.
TEST_F(DownloadServiceTest, TwoRequestsForOneProgramTakeTurns) {
  std::string first, second;
  // Each thread writes only its own string, and both are read after the joins, so no lock is
  // needed.
  std::thread a([&] { first = Outcome([&] { Latmon("7.0"); }); });
  std::thread b([&] { second = Outcome([&] { Latmon("7.0"); }); });
  a.join();
  b.join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
  // The second found the first one's copy.
  EXPECT_EQ(world_.DownloadRequests().size(), 1u);
  // One fetch but two starts: the caller that waited still gets its program started.
  EXPECT_EQ(world_.Launches(2).size(), 2u);
}

// Tools get three attempts; the third failure shows the box and fails the caller.
TEST_F(DownloadServiceTest, ToolDownloadTriesThreeTimesThenFailsAfterTheBox) {
  // Two faults are queued, so the third attempt meets the normal reply: 2 failures + 1 success = 3
  // requests and no box.
  world_.Server().QueueDownloadFaults({{{"status", 500}}, {{"kind", "short"}}});
  DownloadService::Download(Url("/tools/scewin.zip"), "SCEWIN", false, std::string("scewin.zip"));
  EXPECT_EQ(world_.DownloadRequests().size(), 3u);
  EXPECT_TRUE(world_.Boxes().empty());
  // Unlike a program's archive, a tool's archive is kept beside the unpacked folder, and the next
  // call relies on it.
  EXPECT_EQ(DownloadWorld::Tree(world_.Downloads()),
            (std::vector<std::string>{"SCEWIN", "SCEWIN/SCEWIN_64.exe", "scewin.zip"}));

  // Present: unpacked again from the kept archive, not fetched. Without the archive, the
  // first attempt fails to open it and removes the target; the second fetches again.
  DownloadService::Download(Url("/tools/scewin.zip"), "SCEWIN", false, std::string("scewin.zip"));
  EXPECT_EQ(world_.DownloadRequests().size(), 3u);
  fs::remove(world_.Downloads() / "scewin.zip");
  DownloadService::Download(Url("/tools/scewin.zip"), "SCEWIN", false, std::string("scewin.zip"));
  // One more request, 3 + 1 = 4: the attempt that lacked its archive never reached the server.
  EXPECT_EQ(world_.DownloadRequests().size(), 4u);

  world_.Server().QueueDownloadFaults({{{"kind", "html"}}, {{"status", 404}}, {{"kind", "short"}}});
  const auto error = Outcome([&] { DownloadService::Download(Url("/tools/TarvoVexil.pow"), "TarvoVexil.pow", false, std::nullopt); });
  // The three faults differ, and the text belongs to the last one: the caller hears of the final
  // attempt, not the first.
  EXPECT_NE(error.find("An error occurred while sending the request"), std::string::npos) << error;
  ASSERT_EQ(world_.Boxes().size(), 1u);
  // The box holds the general text and then the same error the caller receives.
  EXPECT_EQ(world_.Boxes()[0], "Tarvo Vexil: " + std::string(features::kToolDownloadFailedText) +
                                   "\n\nException: " + error);
  EXPECT_FALSE(fs::exists(world_.Downloads() / "TarvoVexil.pow"));
  // The three entries are those of the earlier tool, which a failed download of another tool
  // leaves alone.
  EXPECT_EQ(DownloadWorld::Tree(world_.Downloads()).size(), 3u);  // no partial file
}

// While the page is up it reports the caller's failure itself: no box, and the failure in
// words, once; a failure of the service's own (worded already) stays as it is.
TEST_F(DownloadServiceTest, WithThePageUpAFailedToolDownloadIsWordedAndShowsNoBox) {
  std::vector<std::string> onPage;
  // Makes the dialog code believe a page is up and records anything it would show there.
  shell::NativeDialog::SetPagePresenter(
      [&](std::string_view text, std::string_view, std::uint32_t) -> std::optional<int> {
        onPage.push_back(std::string(text));
        return 1;
      },
      [] { return true; });
  // The presenter refers to onPage, so it has to go first. Being declared later, detach is
  // destroyed before onPage, also when an assertion leaves the test early.
  auto detach = scope_exit([] { shell::NativeDialog::SetPagePresenter({}, {}); });
  world_.Server().QueueDownloadFaults({{{"status", 404}}, {{"status", 404}}, {{"status", 404}}});
  const auto error = Outcome([&] { DownloadService::Download(Url("/tools/TarvoVexil.pow"), "TarvoVexil.pow", false, std::nullopt); });
  // The caller gets the worded text alone; the HTTP status that caused it is not part of it.
  EXPECT_EQ(error, std::string(features::kToolDownloadFailedText));
  EXPECT_EQ(world_.DownloadRequests().size(), 3u);

  // The altered program is asked for with launching on, so its signature is tested. That failure
  // already has a text of its own, which replaces the general one.
  world_.Server().QueueDownloadFaults({{{"kind", "tampered"}}, {{"kind", "tampered"}}, {{"kind", "tampered"}}});
  const auto unsigned_ = Outcome([&] { DownloadService::Download(Url("/programs/latmon.exe"), "latmon.exe", true, std::nullopt); });
  EXPECT_EQ(unsigned_, std::string(features::kSignatureFailedText));
  EXPECT_TRUE(world_.Boxes().empty());
  // Nothing was sent to the page either: the exception is the only report, so the user does not
  // read the failure twice.
  EXPECT_TRUE(onPage.empty());
  EXPECT_FALSE(fs::exists(world_.Downloads() / "TarvoVexil.pow"));
}

// A tool's own folder: filled only from its archive once everything it could load passes,
// refused without a box, and fetched afresh when a file beside the tool fails.
TEST_F(DownloadServiceTest, ToolFolderHoldsOnlyItsVerifiedArchive) {
  const auto signedPe = [&](const std::string& what) { return kit_.Sign(SigningKit::MakePe(what), "Other"); };
  // The caller supplies the test for a single file; the service decides which files it is applied
  // to.
  const features::DownloadService::FileTest bySigner = [](const fs::path& file) {
    return features::AuthenticodeVerifier::IsSignedBy(file.string(), "Other Publisher Oy");
  };
  const fs::path folder = world_.Root() / "tools" / "setup";
  const auto fill = [&](const std::string& url) {
    // Always the same folder and target, so the calls differ only in the archive behind the
    // address.
    return Outcome([&] { DownloadService::DownloadToolFolder(folder, url, "SCEWIN", std::string("tool.zip"), bySigner); });
  };

  // Each refused case adds one bad file to a good tool. Files are tested by content or by name:
  // data.bin is an image under a data name, and y.DLL has the name of a library but not its
  // content.
  const struct {
    const char* Case;
    std::vector<ZipFixtureEntry> Entries;
    std::string Refused;  // the file named in the refusal; empty: accepted
  } cases[] = {
      {"an unsigned library beside the tool",
       {{"SCEWIN/SCEWIN_64.exe", signedPe("tool")}, {"SCEWIN/version.dll", SigningKit::MakePe("dll")}}, "SCEWIN/version.dll"},
      {"a library of another publisher",
       {{"SCEWIN/SCEWIN_64.exe", signedPe("tool")}, {"SCEWIN/x.dll", kit_.Sign(SigningKit::MakePe("x"), "Nvidia")}},
       "SCEWIN/x.dll"},
      {"a library by name only", {{"SCEWIN/SCEWIN_64.exe", signedPe("tool")}, {"SCEWIN/y.DLL", "not a PE file"}}, "SCEWIN/y.DLL"},
      {"an executable without the name of one", {{"SCEWIN/SCEWIN_64.exe", signedPe("tool")}, {"SCEWIN/data.bin", SigningKit::MakePe("z")}},
       "SCEWIN/data.bin"},
      {"signed files and data", {{"SCEWIN/SCEWIN_64.exe", signedPe("tool")}, {"SCEWIN/amigendrv.sys", signedPe("drv")},
                                 {"SCEWIN/readme.txt", "text"}}, ""},
  };
  for (const auto& c : cases) {
    // The position in the array becomes the file name, from tool-0 to tool-4. The accepted case
    // comes last, because the refused ones expect the folder not to exist.
    const auto url = world_.Server().ServeFile(std::string("tool-") + std::to_string(&c - cases) + ".zip", MakeZip(c.Entries));
    const auto error = fill(url);
    if (c.Refused.empty()) {
      EXPECT_EQ(error, "") << c.Case;
      EXPECT_EQ(DownloadWorld::Tree(folder), (std::vector<std::string>{"SCEWIN", "SCEWIN/SCEWIN_64.exe",
                                                                        "SCEWIN/amigendrv.sys", "SCEWIN/readme.txt"}));
    } else {
      // The message names the file that failed, by its path inside the archive.
      EXPECT_EQ(error, std::string(kSignatureFailedText) + " (" + c.Refused + ")") << c.Case;
      EXPECT_FALSE(fs::exists(folder)) << c.Case;
    }
  }
  EXPECT_TRUE(world_.Boxes().empty()) << "the caller shows a refusal";
  // The listing starts at the parent, so a working folder left beside "setup" would show up.
  EXPECT_EQ(DownloadWorld::Tree(folder.parent_path()), (std::vector<std::string>{"setup", "setup/SCEWIN",
            "setup/SCEWIN/SCEWIN_64.exe", "setup/SCEWIN/amigendrv.sys", "setup/SCEWIN/readme.txt"}))
      << "no working files left";

  // Kept while it passes; a file dropped beside the tool brings a fresh copy, and a refused
  // fresh copy leaves the folder as it was.
  const auto good = world_.Server().ServeFile("tool-4.zip", MakeZip(cases[4].Entries));
  // The archive served again has the name and content of the accepted case, so the folder now on
  // disk is the one it would produce.
  const auto requests = world_.DownloadRequests().size();
  EXPECT_EQ(fill(good), "");
  EXPECT_EQ(world_.DownloadRequests().size(), requests);
  WriteFileText(folder / "SCEWIN" / "version.dll", SigningKit::MakePe("dropped"));
  // Returns the full paths of the files that fail, here just the one dropped in.
  EXPECT_EQ(DownloadService::FailingExecutables(folder, bySigner), std::vector<fs::path>{folder / "SCEWIN" / "version.dll"});
  EXPECT_EQ(fill(good), "");
  // The dropped library made the folder fail, so one fetch was needed, and the folder was replaced
  // as a whole, which removes the extra file.
  EXPECT_EQ(world_.DownloadRequests().size(), requests + 1);
  EXPECT_FALSE(fs::exists(folder / "SCEWIN" / "version.dll"));
  WriteFileText(folder / "SCEWIN" / "version.dll", SigningKit::MakePe("dropped"));
  const auto bad = world_.Server().ServeFile("tool-bad.zip", MakeZip(cases[0].Entries));
  // The folder fails its test again, so the bad archive is fetched, but it is refused before it
  // can take the folder's place.
  EXPECT_NE(fill(bad), "");
  EXPECT_TRUE(fs::exists(folder / "SCEWIN" / "version.dll")) << "the earlier folder stays as it was";
  EXPECT_TRUE(world_.Boxes().empty());
}

// A tool has no catalog signer in this call, so a launch depends on the signature being accepted,
// whoever made it.
TEST_F(DownloadServiceTest, LaunchedToolMustPassTheTrustTest) {
  const auto trusted = world_.Server().ServeFile("setup.exe", kit_.Sign(SigningKit::MakePe("setup"), "Other"));
  DownloadService::Download(trusted, "setup.exe", true, std::nullopt);
  auto launches = world_.Launches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].Arguments, std::vector<std::string>{(world_.Downloads() / "setup.exe").string()});

  const auto plain = world_.Server().ServeFile("plain-setup.exe", SigningKit::MakePe("setup"));
  EXPECT_EQ(Outcome([&] { DownloadService::Download(plain, "plain-setup.exe", true, std::nullopt); }),
            std::string(kSignatureFailedText));
  // The refused file is removed, so a later call cannot find it and take it for a finished
  // download.
  EXPECT_FALSE(fs::exists(world_.Downloads() / "plain-setup.exe"));
  EXPECT_EQ(world_.Boxes().size(), 1u);
  // Still the one start of the signed tool.
  EXPECT_EQ(world_.Launches(1).size(), 1u);
}

TEST_F(DownloadServiceTest, CompanionFileIsFetchedOnEveryCallAndKeptWhenAReplyIsBad) {
  const auto file = DownloadService::EnsureCompanionFile(Url("/Base_Profile.nip"), "Base_Profile.nip");
  // Companion files live in a "profiles" folder beside the programs, not inside a program's own
  // folder.
  EXPECT_EQ(file, world_.Programs().parent_path() / "profiles" / "Base_Profile.nip");
  const auto text = ReadFileText(file);
  EXPECT_NE(text.find("<ArrayOfProfile"), std::string::npos);
  (void)DownloadService::EnsureCompanionFile(Url("/Base_Profile.nip"), "Base_Profile.nip");
  // Two calls, two requests: this kind of file has no cache key and is not reused.
  EXPECT_EQ(world_.DownloadRequests().size(), 2u);
  // A single fault is enough to fail the call, so a companion file is not tried again either.
  world_.Server().QueueDownloadFaults({{{"kind", "html"}}});
  EXPECT_THROW((void)DownloadService::EnsureCompanionFile(Url("/Base_Profile.nip"), "Base_Profile.nip"),
               features::DownloadContentError);
  EXPECT_EQ(ReadFileText(file), text);
  // The reply did not stay behind under a working name.
  EXPECT_EQ(DownloadWorld::Tree(file.parent_path()), std::vector<std::string>{"Base_Profile.nip"});
  // An address without TLS is an argument error, like a bad name, and not a failed download.
  EXPECT_THROW((void)DownloadService::EnsureCompanionFile("http://127.0.0.1/x", "x.nip"), ArgumentError);
}

// Replies a host may send instead of the file: each fails the download with its text, the
// earlier companion file stays as it was, and no tool file is kept from it. Profiles are
// XML, which is data, not a page.
TEST_F(DownloadServiceTest, WebPagesAndTricklesAreFailedDownloads) {
  // Shortens the time over which the rate is measured, so the slow case ends after about a second.
  // One byte every 100 ms is about 10 bytes a second, far below the 1024 required.
  shell::HttpHelper::SetLeastRateWindowForTests(std::chrono::seconds(1));
  StandInDownloadHost host;
  const std::string page = "The server sent a web page instead of the file at ";
  const std::string profile = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ArrayOfProfile>\r\n</ArrayOfProfile>\r\n";
  // Starts with the little-endian byte-order mark; the loop then follows each ASCII character with
  // a zero byte, which is its UTF-16 form.
  std::string utf16Profile = "\xFF\xFE";
  for (const char c : std::string("<?xml version=\"1.0\" encoding=\"utf-16\"?><ArrayOfProfile />")) {
    utf16Profile += c;
    utf16Profile += '\0';
  }
  // A page is recognised by its declared type or by how its content begins. The first case has a
  // web type over archive bytes, so the type alone is enough; the gateway page has a neutral type,
  // so its content must give it away.
  const struct {
    const char* Case;
    std::string Url;
    std::string Error;  // the start of the failure's text; empty: kept
  } cases[] = {
      {"an HTML type", host.Serve("text/html; charset=utf-8", "PK\x03\x04 not a page"), page},
      {"an XHTML type in capitals", host.Serve("Application/XHTML+XML", "data"), page},
      {"a gateway page without a doctype",
       host.Serve("application/octet-stream", "<head><title>502 Bad Gateway</title></head>\r\n<body>nginx</body>"), page},
      {"a comment before the page", host.Serve("application/octet-stream", "<!-- edge 7 -->\n<HTML><body>x</body></HTML>"), page},
      {"a byte-order mark, blanks and a body", host.Serve("", "\xEF\xBB\xBF \r\n\t<body>Moved</body>"), page},
      {"XHTML after an XML declaration", host.Serve("text/xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE  html>\n<html/>"), page},
      {"a profile", host.Serve("text/xml", profile), ""},
      {"a UTF-16 profile", host.Serve("application/octet-stream", utf16Profile), ""},
      {"a tag that only begins like one of a page", host.Serve("", "<ArrayOfProfile/>"), ""},
      {"one byte every 100 ms", host.Url("/trickle"), "The download was too slow: less than 1024 bytes a second arrived over 1 seconds."},
  };
  const auto good = DownloadService::EnsureCompanionFile(Url("/Base_Profile.nip"), "Base_Profile.nip");
  const auto kept = ReadFileText(good);
  for (const auto& c : cases) {
    const auto error = Outcome([&] { (void)DownloadService::EnsureCompanionFile(c.Url, "Base_Profile.nip"); });
    if (c.Error.empty()) {
      // An accepted reply has overwritten the file, so the real profile is fetched again; later
      // cases compare with that text.
      EXPECT_EQ(error, "") << c.Case;
      (void)DownloadService::EnsureCompanionFile(Url("/Base_Profile.nip"), "Base_Profile.nip");
    } else {
      EXPECT_TRUE(error.starts_with(c.Error)) << c.Case << ": " << error;
      EXPECT_EQ(ReadFileText(good), kept) << c.Case;
    }
    // In both outcomes the folder holds the one file, with no working file next to it.
    EXPECT_EQ(DownloadWorld::Tree(good.parent_path()), std::vector<std::string>{"Base_Profile.nip"}) << c.Case;
    // Accepted replies would succeed as a tool too, and the slow one would have to run into its
    // limit on every attempt, so both kinds stop here.
    if (c.Error.empty() || c.Url == host.Url("/trickle")) continue;
    // As a tool: three attempts, the box, the caller fails, and no file is left.
    const auto boxes = world_.Boxes().size();
    EXPECT_TRUE(Outcome([&] { DownloadService::Download(c.Url, "tool.exe", false, std::nullopt); }).starts_with(page))
        << c.Case;
    // Exactly one box for the call, not one for each attempt.
    EXPECT_EQ(world_.Boxes().size(), boxes + 1) << c.Case;
    EXPECT_FALSE(fs::exists(world_.Downloads() / "tool.exe")) << c.Case;
  }
  // Back to the usual window, since the setting is static and outlives this test.
  shell::HttpHelper::SetLeastRateWindowForTests(std::nullopt);
}

// Downloads of different tool files run side by side: one held open by its host keeps no
// other waiting, and still completes once let go.
TEST_F(DownloadServiceTest, ASlowToolHoldsUpNoOtherDownload) {
  StandInDownloadHost host;
  // The launch policy matters: a deferred task would not start until get(), and the wait for the
  // held request would never end.
  auto slow = std::async(std::launch::async, [&] {
    return Outcome([&] { DownloadService::Download(host.Url("/hold"), "slow.exe", false, std::nullopt); });
  });
  // Returns once the host has the request in hand, so the next download really runs beside a held
  // one and not before it.
  host.WaitForHold();
  DownloadService::Download(Url("/tools/scewin.zip"), "SCEWIN", false, std::string("scewin.zip"));
  EXPECT_TRUE(fs::is_regular_file(world_.Downloads() / "SCEWIN" / "SCEWIN_64.exe"));
  // A wait of zero seconds only reads the state. The timeout shows that the first call has not
  // ended, so the second did not simply run after it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the slow one is still held";
  // Must come before get(), which would otherwise wait for a reply the host is still holding.
  host.Release();
  EXPECT_EQ(slow.get(), "");
  EXPECT_EQ(ReadFileText(world_.Downloads() / "slow.exe"), "hd");
  EXPECT_TRUE(world_.Boxes().empty());
}

// With the program's engine services, the engine's download action and its "{downloadPath}"
// run through this service, and so does the power-plan import once connected.
TEST_F(DownloadServiceTest, EngineDownloadsAndThePowerPlanGoThroughTheService) {
  using tweaks::TweakExecutor;
  // Links the power plan's file request to this service; the last part of the test depends on it.
  DownloadService::ConnectPowerPlanFile();
  const auto& standIns = world_.StandIns();
  standIns.InstallSystemTools();
  standIns.Install("tool.exe", standIns.System32());
  auto download = [&](const std::string& path, std::string file, std::optional<std::string> zip) {
    auto a = std::make_shared<tweaks::DownloadAction>();
    a->Url = Url(path);
    a->FileName = std::move(file);
    a->ZipFileName = std::move(zip);
    return a;
  };
  auto command = std::make_shared<tweaks::CommandAction>();
  command->FileName = "tool.exe";
  // The engine fills in the downloads folder. The quotes keep the path one argument and are not
  // part of what the tool receives.
  command->Arguments = "\"{downloadPath}\\SCEWIN\"";
  // The command follows the download in the list and needs its file, so the order counts. get()
  // waits for both and rethrows a failure.
  TweakExecutor::ExecuteActionsAsync({download("/tools/scewin.zip", "SCEWIN", "scewin.zip"), command},
                                     features::EngineServices())
      .get();
  EXPECT_TRUE(fs::is_regular_file(world_.Downloads() / "SCEWIN" / "SCEWIN_64.exe"));
  EXPECT_EQ(standIns.Calls().back(), (std::vector<std::string>{"tool", world_.Downloads().string() + "\\SCEWIN"}));

  // A download that fails three times fails the action, after the box, and the list stops.
  world_.Server().QueueDownloadFaults({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}});
  // Counted before the failing list, so the check below can show that the command after the failed
  // download never ran.
  const auto calls = standIns.Calls().size();
  EXPECT_NE(Outcome([&] {
              TweakExecutor::ExecuteActionsAsync(
                  {download("/tools/TarvoVexil.pow", "TarvoVexil.pow", std::nullopt), command},
                  features::EngineServices())
                  .get();
            }).find("500"),
            std::string::npos);
  EXPECT_EQ(world_.Boxes().size(), 1u);
  EXPECT_EQ(standIns.Calls().size(), calls);

  // The power plan: the session's "powerPlan" tool, fetched afresh into the profiles folder.
  const auto requests = world_.DownloadRequests().size();
  // The session has no tools yet, so the import fails with its own text and without asking the
  // server.
  EXPECT_EQ(Outcome([] { tweaks::PowerPlanService::ImportAndActivateAsync().get(); }),
            std::string(tweaks::PowerPlanService::kNotDelivered));
  EXPECT_EQ(world_.DownloadRequests().size(), requests);
  // The id is in capitals, while the lookup asks for "powerPlan"; tool ids match ignoring case.
  features::ClientToolsResponse tools{{{"POWERPLAN", Url("/tools/TarvoVexil.pow"), "TarvoVexil.pow", false}}};
  // The session gets a pointer to a local variable, so the logout below comes before that variable
  // goes out of scope.
  shell::SessionState::SetTools(&tools);
  tweaks::PowerPlanService::ImportAndActivateAsync().get();
  shell::SessionState::Logout();
  const auto plan = world_.Programs().parent_path() / "profiles" / "TarvoVexil.pow";
  EXPECT_EQ(ReadFileText(plan), "Tarvo reference stand-in power plan\n");
  const auto last = standIns.Calls();
  // Makes sure both of the calls read from the end are there.
  ASSERT_GE(last.size(), 2u);
  // The plan is imported from the fetched file first and activated second; activation needs the
  // imported plan.
  EXPECT_EQ(last[last.size() - 2].at(2), plan.string());
  EXPECT_EQ(last.back().at(1), "/setactive");
}

}  // namespace
}  // namespace vexil::testing

namespace vexil::testing {
namespace {

// What a hostile archive or a planted file could put beside a program before it starts: the
// tweak download that starts its target, and a command handed "{downloadPath}", both start
// only what passes the trust test with everything it could load beside it.
TEST_F(DownloadServiceTest, NothingUnverifiedStartsBesideADownload) {
  using tweaks::TweakExecutor;
  const auto signedPe = [&](const std::string& what) { return kit_.Sign(SigningKit::MakePe(what), "Other"); };
  const auto& standIns = world_.StandIns();
  standIns.InstallSystemTools();
  standIns.Install("tool.exe", standIns.System32());
  auto command = [](std::string arguments) {
    auto c = std::make_shared<tweaks::CommandAction>();
    c->FileName = "tool.exe";
    c->Arguments = std::move(arguments);
    return c;
  };
  const std::string refused(kSignatureFailedText);
  // With arguments, the case downloads and then runs a command on the result; without them, the
  // download itself starts its target. An empty error means that the start must happen.
  struct Case {
    std::string label;
    std::vector<ZipFixtureEntry> archive;
    std::string target;
    std::string arguments;  // a command run after the download, when not empty
    std::string error;      // in the failure; empty: it starts
  } cases[] = {
      {"an unsigned library beside a program in the shared root",
       {{"Good.exe", signedPe("good")}, {"version.dll", SigningKit::MakePe("dll")}}, "Good.exe", "",
       "The archive a.zip brings version.dll beside its download Good.exe."},
      {"an unsigned library in the program's own folder",
       {{"Tool/Good.exe", signedPe("good")}, {"Tool/version.dll", SigningKit::MakePe("dll")}}, "Tool/Good.exe", "",
       refused + " (Tool/version.dll)"},
      {"a program under a data name",
       {{"Tool/Good.exe", signedPe("good")}, {"Tool/data.bin", SigningKit::MakePe("z")}}, "Tool/Good.exe", "",
       refused + " (Tool/data.bin)"},
      {"an installer by its name", {{"Tool/Good.exe", signedPe("good")}, {"Tool/x.msi", "not a PE"}}, "Tool/Good.exe",
       "", refused + " (Tool/x.msi)"},
      {"signed companions and data",
       {{"Tool/Good.exe", signedPe("good")}, {"Tool/helper.dll", signedPe("helper")}, {"Tool/readme.txt", "text"}},
       "Tool/Good.exe", "", ""},
      {"a command handed an unsigned script", {{"Script/run.bat", "@echo off"}}, "Script", "/c \"{downloadPath}\\Script\\run.bat\"",
       refused},
      {"a command handed a signed program with an unsigned library",
       {{"Cmd/Good.exe", signedPe("good")}, {"Cmd/version.dll", SigningKit::MakePe("dll")}}, "Cmd",
       "/c \"{downloadPath}\\Cmd\\Good.exe\"", refused + " (Cmd/version.dll)"},
      {"a command handed a folder out of the downloads", {{"Up/Good.exe", signedPe("good")}}, "Up",
       "/c \"{downloadPath}\\..\\Up\"", "Not a download"},
      {"a command handed a signed program", {{"Fine/Good.exe", signedPe("good")}}, "Fine",
       "/c \"{downloadPath}\\Fine\\Good.exe\" -q", ""},
  };
  // Count the starts that should have happened so far, for downloads and for commands. Comparing
  // after each case shows at once if a refused one started.
  std::size_t launched = 0, ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The address is new for each case, while the archive's local name is always a.zip.
    const auto url = world_.Server().ServeFile("a-" + std::to_string(&c - cases) + ".zip", MakeZip(c.archive));
    auto download = std::make_shared<tweaks::DownloadAction>();
    download->Url = url;
    download->FileName = c.target;
    download->ZipFileName = "a.zip";
    // Only one of the two ways starts something in a case, so a refusal can be traced to the right
    // test.
    download->LaunchAfterDownload = c.arguments.empty();
    tweaks::TweakActionList actions{download};
    if (!c.arguments.empty()) actions.push_back(command(c.arguments));
    const auto error = Outcome([&] { TweakExecutor::ExecuteActions(actions, features::EngineServices()); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      if (c.arguments.empty()) ++launched;
      else ++ran;
    } else {
      // A part of the text is enough, because the refusal may add words around it.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(world_.Launches(launched).size(), launched);
    // The command tool is the only one called here, so the number of calls is the number of
    // commands that ran.
    EXPECT_EQ(standIns.Calls().size(), ran);
    // Clears the downloads, because a library left by one case would lie beside the next program
    // and refuse it for the wrong reason.
    fs::remove_all(world_.Downloads());
  }
  // One case of each kind is meant to start. Fixed totals catch the loop passing with its accepted
  // cases lost.
  EXPECT_EQ(launched, 1u);
  EXPECT_EQ(ran, 1u);
}

// An unsigned file another download left in the shared root is beside every program that
// starts there.
TEST_F(DownloadServiceTest, APlantedLibraryInTheRootStopsAStartThere) {
  // Fetched without launching, so it is kept although it is unsigned; nothing is tested until a
  // program starts beside it.
  DownloadService::Download(world_.Server().ServeFile("version.dll", SigningKit::MakePe("dll")), "version.dll", false,
                            std::nullopt);
  const auto good = world_.Server().ServeFile("Good.exe", kit_.Sign(SigningKit::MakePe("good"), "Other"));
  // Good.exe passes on its own. The refusal names the library, a file that this download did not
  // bring.
  EXPECT_EQ(Outcome([&] { DownloadService::Download(good, "Good.exe", true, std::nullopt); }),
            std::string(kSignatureFailedText) + " (version.dll)");
  fs::remove(world_.Downloads() / "version.dll");
  // The same program at the same address starts once the library is gone, which shows that nothing
  // else had stopped it.
  DownloadService::Download(good, "Good.exe", true, std::nullopt);
  EXPECT_EQ(world_.Launches(1).size(), 1u);
}

}  // namespace
}  // namespace vexil::testing
