// "getPrograms" and "downloadProgram": the page-facing list, the progress events, analytics
// and the replies; their texts are golden files that the page tests answer with.
#include <gtest/gtest.h>

#include <set>

#include "backend/analytics_service.h"
#include "common/bridge_harness.h"
#include "common/golden.h"
#include "common/signing.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "json/json_writer.h"
#include "json/vexil_json_context.h"
#include "shell/message_handlers.h"
#include "shell/program_handlers.h"
#include "shell/tweak_handlers.h"
#include "tweaks/tweak_model.h"
#include "support/download_world.h"

namespace vexil::testing {
namespace {

using features::ProgramDefinition;

// Events are compared as JSON text, so member order and number form count as well: a percent
// written as 29.0 would not match 29.
std::string Text(const json::JsonValue& value) {
  json::JsonWriter writer;
  writer.Value(value);
  return std::move(writer).Take();
}

// Each test registers the handlers it needs on the harness, fills the session's catalog and sends
// requests through Ask. The catalog and the analytics queue are static state outside the fixture,
// so both ends of a test clear the queue.
class ProgramHandlersTest : public ::testing::Test {
protected:
  ProgramHandlersTest() { backend::AnalyticsService::ResetForTests(); }
  ~ProgramHandlersTest() override {
    // Waiting comes first: work still on the shared pool could otherwise record an event after the
    // reset, or run on after world_ and harness_ are gone. Members are destroyed only after this
    // body ends.
    ThreadPool::Shared().WaitIdle();
    backend::AnalyticsService::ResetForTests();
    shell::SessionState::Logout();
  }

  static void Catalog(std::vector<ProgramDefinition> programs) {
    features::ProgramsResponse block{std::move(programs)};
    shell::SessionState::SetPrograms(&block);
  }
  // The reply record of one request, as the host wrote it.
  std::string Ask(const std::string& type, const std::string& payload) {
    const auto reply = harness_.Call(type, payload);
    // A download that fails its checks is still a normal reply, so a bridge error here is a test
    // failure. EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_FALSE(reply.Error) << type << ": " << reply.Error.value_or("");
    return reply.RecordText;
  }
  // A set drops order and repeats, so tests state which events were sent, not how often or in what
  // sequence.
  std::set<std::string> Events() {
    ThreadPool::Shared().WaitIdle();
    std::set<std::string> out;
    for (const auto& e : harness_.Events("downloadProgress")) out.insert(Text(e));
    return out;
  }
  static std::vector<std::string> Tracked() {
    std::vector<std::string> out;
    for (const auto& e : backend::AnalyticsService::QueuedForTests()) {
      std::string line = e.Name;
      // An event without properties gives its name alone. With them a line reads
      // "program_downloaded fileName=tool.exe name=tool". The range-for keeps the value returned
      // by value_or alive for the whole loop.
      for (const auto& [k, v] : e.Properties.value_or(backend::AnalyticsProperties{})) line += " " + k + "=" + v;
      out.push_back(line);
    }
    return out;
  }

  // The other members follow from the id: "tool" gives "Name of tool", tool.exe and an address
  // ending in /tool.exe. Names under .invalid are reserved and never resolve, and "ABC" is too
  // short for a SHA-256 digest, so tests that really download must replace the address and the
  // digest.
  static ProgramDefinition Program(std::string id, std::string icon, std::string version) {
    ProgramDefinition p;
    p.Id = std::move(id);
    p.Name = "Name of " + p.Id;
    p.Blurb = "Blurb of " + p.Id;
    p.IconUrl = std::move(icon);
    p.Version = std::move(version);
    p.DownloadUrl = "https://downloads.invalid/" + p.Id + ".exe";
    p.FileName = p.Id + ".exe";
    p.Sha256 = "ABC";
    p.ExpectedSigner = "Someone";
    return p;
  }

  // The reference server's profile editor: its archive, with the program at `inner`.
  ProgramDefinition ReferenceInspector(std::string id, std::string inner) {
    auto p = Program(std::move(id), "", "2.4.0");
    p.DownloadUrl = world_.Server().DownloadHost() + "/programs/nvidiaProfileInspector.zip";
    p.FileName = "nvidiaProfileInspector.zip";
    p.IsZip = true;
    // The tests pass this path once with backslashes and once with forward slashes, and both
    // spellings must lead to the editor.
    p.ZipInnerExecutable = std::move(inner);
    p.Sha256.reset();
    p.ExpectedSigner = "Tarvo Reference Publisher";
    return p;
  }

  // Declared before the harness so that it is built first and destroyed last: the directories, the
  // trusted roots and the message box hook are in place for the harness's whole life.
  DownloadWorld world_;
  BridgeHarness harness_;
};

TEST_F(ProgramHandlersTest, ListShowsOnlyThePageFacingMembersWithVersionedIcons) {
  shell::RegisterProgramHandlers(harness_.bridge());
  // With no catalog set, the page gets an empty list, not null or an error.
  EXPECT_EQ(Ask("getPrograms", "null"), R"({"programs":[]})");
  // The icon cases in turn: an address that already has a query and a version with a space, a
  // version of punctuation that URLs allow unescaped, no icon, no version, and an id with HTML and
  // JSON special characters beside a version with a slash.
  Catalog({Program("a", "https://cdn.invalid/a.png?x=1", "1.2 beta"), Program("b", "https://cdn.invalid/b.png", "2~_-."),
           Program("c", "", "3"), Program("d", "https://cdn.invalid/d.png", ""),
           Program("<e&\"quoted\">", "https://cdn.invalid/e.png", "1/2")});
  ExpectGolden("programs/programs_list.json", Ask("getPrograms", "null"));
}

TEST_F(ProgramHandlersTest, DownloadRelaysRoundedProgressTracksAndReplies) {
  shell::ProgramHandlerHooks hooks;
  // This hook takes the place of the real service. True means fetched now, false means a copy was
  // already there, and an exception must become a failure reply.
  hooks.Download = [](const ProgramDefinition& p, const features::ProgressSink& download,
                      const features::ProgressSink& extraction) {
    if (p.Id == "broken") throw features::DownloadVerificationError(std::string(features::kSignatureFailedText));
    if (p.Id == "cached") return false;
    // 0.29 and 0.57 are chosen for their rounding: in doubles, 0.29 * 100 is 28.999999999999996
    // and 0.57 * 100 is 56.99999999999999. Cutting off the fraction would send 28 and 56 where 29
    // and 57 are expected.
    download(0.29);
    download(1.0);
    extraction(0.57);
    extraction(1.0);
    return true;
  };
  shell::RegisterProgramHandlers(harness_.bridge(), hooks);
  Catalog({Program("tool", "", "1"), Program("broken", "", "1"), Program("cached", "", "1")});

  // Unknown ids (the catalog's ids compare exactly) send nothing and record nothing.
  for (const char* payload : {R"({"name":"TOOL"})", R"({"name":"missing"})", "{}"}) {
    // A payload with no name at all gets the same reply as a name that matches nothing.
    ExpectGolden("programs/download_unknown.json", Ask("downloadProgram", payload));
  }
  EXPECT_TRUE(Events().empty());
  ExpectGolden("programs/download_failed.json", Ask("downloadProgram", R"({"name":"broken"})"));
  // A failed download must leave no analytics record, so the final list below starts with "tool".
  EXPECT_TRUE(Tracked().empty());

  ExpectGolden("programs/download_ok.json", Ask("downloadProgram", R"({"name":"tool"})"));
  EXPECT_EQ(Events(), (std::set<std::string>{R"({"id":"tool","phase":"downloading","percent":29})",
                                             R"({"id":"tool","phase":"downloading","percent":100})",
                                             R"({"id":"tool","phase":"extracting","percent":57})",
                                             R"({"id":"tool","phase":"extracting","percent":100})"}));
  // A copy the host already had is started and recorded as ready all the same.
  ExpectGolden("programs/download_cached.json", Ask("downloadProgram", R"({"name":"cached"})"));
  EXPECT_EQ(Tracked(), (std::vector<std::string>{"program_downloaded fileName=tool.exe name=tool",
                                                 "program_downloaded fileName=cached.exe name=cached"}));
}

// The real service behind the handler, against the reference server's programs: the
// download, its checks, the progress events and the start.
TEST_F(ProgramHandlersTest, DownloadsChecksAndStartsTheReferencePrograms) {
  auto& world = world_;
  // No hooks are passed here, which leaves the real download service in place.
  shell::RegisterProgramHandlers(harness_.bridge());
  auto latmon = Program("latencyMon", "", "7.0");
  latmon.DownloadUrl = world.Server().DownloadHost() + "/programs/latmon.exe";
  latmon.FileName = "latmon.exe";
  latmon.Sha256.reset();
  latmon.ExpectedSigner = "Tarvo Reference Publisher";
  const auto inspector = ReferenceInspector("inspector", "nvidiaProfileInspector\\nvidiaProfileInspector.exe");
  // The copy keeps latmon's address and file name, so the signer's name is what must make it fail.
  auto impostor = latmon;
  impostor.Id = "impostor";
  impostor.ExpectedSigner = "Tarvo Reference";  // part of the signer's name is not the signer
  Catalog({latmon, inspector, impostor});

  EXPECT_EQ(Ask("downloadProgram", R"({"name":"latencyMon"})"), R"({"success":true,"downloaded":true})");
  EXPECT_EQ(Ask("downloadProgram", R"({"name":"inspector"})"), R"({"success":true,"downloaded":true})");
  const auto events = Events();
  // Single events are looked up instead of the whole set, because the steps in between can vary
  // with how the bytes arrive.
  EXPECT_TRUE(events.contains(R"({"id":"latencyMon","phase":"downloading","percent":100})"));
  EXPECT_TRUE(events.contains(R"({"id":"inspector","phase":"extracting","percent":50})"));
  EXPECT_TRUE(events.contains(R"({"id":"inspector","phase":"extracting","percent":100})"));
  // Launches counts from the start of the test, so two are expected here and four after the second
  // round.
  EXPECT_EQ(world.Launches(2).size(), 2u);
  // The second time, both come from the checked cache: started, not fetched again.
  const auto fetched = world.DownloadRequests().size();
  EXPECT_EQ(Ask("downloadProgram", R"({"name":"latencyMon"})"), R"({"success":true,"downloaded":false})");
  EXPECT_EQ(Ask("downloadProgram", R"({"name":"inspector"})"), R"({"success":true,"downloaded":false})");
  EXPECT_EQ(world.DownloadRequests().size(), fetched);
  EXPECT_EQ(world.Launches(4).size(), 4u);

  // This is the same golden file as for the hook's exception: the page sees one reply for a failed
  // signature, whichever way it arises.
  ExpectGolden("programs/download_failed.json", Ask("downloadProgram", R"({"name":"impostor"})"));
  EXPECT_FALSE(std::filesystem::exists(world.Programs() / "impostor"));
  // Starts from the cache are recorded like fresh downloads, which makes four lines, and the
  // impostor adds none.
  EXPECT_EQ(Tracked(), (std::vector<std::string>{"program_downloaded fileName=latmon.exe name=latencyMon",
                                                 "program_downloaded fileName=nvidiaProfileInspector.zip name=inspector",
                                                 "program_downloaded fileName=latmon.exe name=latencyMon",
                                                 "program_downloaded fileName=nvidiaProfileInspector.zip name=inspector"}));
}

// The NVIDIA profile tweak: the companion profile fetched from the download host, then the
// catalog's profile editor downloaded, checked and started with that file's path.
TEST_F(ProgramHandlersTest, TheProfileTweakFetchesItsFileAndStartsTheCatalogsEditor) {
  shell::RegisterTweakHandlers(harness_.bridge(), shell::ProgramTweakServices());
  // The host is given with a trailing slash on purpose. The request list at the end expects
  // "/Base_Profile.nip", so joining the two must not double the slash.
  WriteFileText(world_.Root() / "settings.json", R"({"downloadHost":")" + world_.Server().DownloadHost() + "/\"}");
  tweaks::TweaksResponse tweaks;
  tweaks.Tweaks.push_back(json::VexilJsonContext::Default().Deserialize<tweaks::TweakDefinition>(
      R"({"id":"nvidia.nvpiSettings","name":"NVIDIA profile","category":"NVIDIA","isToggle":false})"));
  shell::SessionState::SetTweaks(tweaks);
  Catalog({ReferenceInspector("nvidiaProfileInspector", "nvidiaProfileInspector/nvidiaProfileInspector.exe")});

  EXPECT_EQ(Ask("executeTweak", R"({"id":"nvidia.nvpiSettings","direction":"enable"})"), R"({"success":true})");
  // The profile belongs in a "profiles" folder beside "programs", not inside the editor's own
  // folder.
  const auto profile = world_.Programs().parent_path() / "profiles" / "Base_Profile.nip";
  EXPECT_NE(ReadFileText(profile).find("<ArrayOfProfile"), std::string::npos);
  const auto launches = world_.Launches(1);
  // ASSERT stops the test here, since launches[0] below would read past the end of an empty list.
  ASSERT_EQ(launches.size(), 1u);
  // The first part is the program's id, the second the folder inside the archive.
  const auto folder = world_.Programs() / "nvidiaProfileInspector" / "nvidiaProfileInspector";
  EXPECT_EQ(launches[0].WorkingDirectory, folder.string());
  EXPECT_EQ(launches[0].Arguments,
            (std::vector<std::string>{(folder / "nvidiaProfileInspector.exe").string(), profile.string()}));
  // Order matters in this comparison: the profile is fetched before the editor that is started
  // with its path.
  EXPECT_EQ(world_.DownloadRequests(),
            (std::vector<std::string>{"/Base_Profile.nip", "/programs/nvidiaProfileInspector.zip"}));
}

}  // namespace
}  // namespace vexil::testing
