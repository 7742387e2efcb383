// The whole program under Wine, started as a user starts it, from a folder of its own: with the
// stand-in web view beside it, the test plays the page through the stand-in's page file and
// reads what the host posted from its log; with the real loader and no runtime the start-up gate
// speaks; without a loader, or with one that cannot start, the start-up failure's texts.
// The program's boxes are read and answered as a user would (their text goes to its error
// output too).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

#include "common/signing.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/webview_runtime.h"
#include "support/program_fixture.h"
#include "support/stand_in_web_view.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;

// The page asks for the session at once, and once answered asks the program to end.
constexpr const char* kSessionPage =
    "\t{\"type\":\"getSession\",\"requestId\":\"boot-1\"}\n"
    "\"requestId\":\"boot-1\"\t{\"type\":\"exit\",\"requestId\":\"bye\"}\n";

TEST_F(ProgramTest, ThePageGetsTheHostsReplyToItsSessionRequest) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  const auto run = StartWithPage(kSessionPage);
  const auto log = Log();
  EXPECT_EQ(run.code, 0) << run.error << log;
  EXPECT_TRUE(run.boxes.empty()) << run.boxes.front().text;
  EXPECT_NE(log.find("page-sent: {\"type\":\"getSession\",\"requestId\":\"boot-1\"}"), std::string::npos) << log;
  EXPECT_NE(log.find("messages: {\"type\":\"response\",\"payload\":{\"requestId\":\"boot-1\",\"payload\":{"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("messages: {\"type\":\"response\",\"payload\":{\"requestId\":\"bye\""), std::string::npos) << log;
  EXPECT_EQ(log.find("unimplemented:"), std::string::npos) << log;
  EXPECT_EQ(log.find("faults:"), std::string::npos) << log;
}

// Any process of the user can set the web view's own variables in the user's environment,
// which the elevated program inherits: a browser of the user's, a debugging port, a profile
// and a channel of the user's choice. The web view starts with the program's own choices
// whatever they hold, and finds none of them in its environment.
TEST_F(ProgramTest, TheUsersWebViewVariablesNeverSteerTheWebView) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  const auto page = root_.path() / "page.txt";
  WriteFileText(page, "\t{\"type\":\"exit\",\"requestId\":\"bye\"}\n");
  const auto planted = root_.path() / "Users" / "u" / "planted-browser";
  const auto run = Start({{"VEXIL_TEST_WEBVIEW_LOADER_SIGNER", kStandInPublisher},
                          {"VEXIL_STAND_IN_WEBVIEW_PAGE", page.string()},
                          {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", planted.string()},
                          {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--remote-debugging-port=9222"},
                          {"WEBVIEW2_USER_DATA_FOLDER", (planted / "profile").string()},
                          {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"},
                          {"webview2_release_channels", "0,1,2,3"},
                          {"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", "planted"}});
  const auto log = Log();
  EXPECT_EQ(run.code, 0) << run.error << log;
  const struct {
    const char* line;  // as the stand-in logs what the browser starts with
    bool present;
  } expected[] = {
      {"browser-arguments: --disable-features=CalculateNativeWinOcclusion\n", true},
      {"environment: browser folder '' user data '", true},
      {"release-channels: 1 0\n", true},  // the stable runtime, the most stable first
      {"start-variables:", false},
      {"remote-debugging", false},
      {"planted-browser", false},
  };
  // What the log says of the browser's start, for a failure's message.
  std::string start;
  for (std::size_t at = 0; at < log.size();) {
    const auto end = std::min(log.find('\n', at), log.size());
    const auto line = log.substr(at, end - at);
    for (const char* kind : {"environment:", "browser-arguments:", "release-channels:", "start-variables:"})
      if (line.starts_with(kind)) start += line + "\n";
    at = end + 1;
  }
  for (const auto& e : expected) EXPECT_EQ(log.find(e.line) != std::string::npos, e.present) << e.line << "\n" << start;
  EXPECT_EQ(log.find("faults:"), std::string::npos) << start;
}

std::vector<std::string> MarkerDlls() {
  std::vector<std::string> names;
  std::string all = VEXIL_MARKER_DLLS;
  for (std::size_t at = 0; at <= all.size();) {
    const auto comma = std::min(all.find(',', at), all.size());
    names.push_back(all.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

// A DLL planted beside the program under the name of each system DLL it uses that is not one
// of the system's known DLLs, with the loader told to take a DLL of that name from beside the
// program first (the override Wine knows as "native"): none of them is ever loaded, and the
// program does its work, which needs each of them (the loader's signer test, the secure
// connection's randomness and certificates), with the system's own.
TEST_F(ProgramTest, NoSystemDllIsTakenFromBesideTheProgram) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  const auto names = MarkerDlls();
  ASSERT_EQ(names.size(), 3u) << VEXIL_MARKER_DLLS;
  for (const auto& name : names) fs::copy_file(fs::path(VEXIL_MARKER_DLL_DIR) / name, folder_ / name);
  // The markers work: one loaded by its path leaves its mark.
  const auto probe = root_.path() / "marker-probe.dll";
  fs::copy_file(fs::path(VEXIL_MARKER_DLL_DIR) / names.front(), probe);
  HMODULE loaded = ::LoadLibraryW(probe.wstring().c_str());
  ASSERT_NE(loaded, nullptr);
  ::FreeLibrary(loaded);
  ASSERT_TRUE(fs::exists(probe.string() + ".loaded"));

  // Wine reads the override from the environment its first process started with, so the
  // suite's run sets it (scripts/windows-test.sh); it only matters where such a DLL stands.
  const std::string overrides = platform::process::ProgramVariable("WINEDLLOVERRIDES").value_or("");
  const auto nativeFirst = [&](const std::string& module) {
    // Groups "a,b=mode" separated by ";".
    for (std::size_t at = 0; at < overrides.size();) {
      const auto end = std::min(overrides.find(';', at), overrides.size());
      const std::string group = overrides.substr(at, end - at);
      at = end + 1;
      const auto eq = group.find('=');
      if (eq == std::string::npos || group.substr(eq + 1) != "n,b") continue;
      if (("," + group.substr(0, eq) + ",").find("," + module + ",") != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& name : names) {
    ASSERT_TRUE(nativeFirst(name.substr(0, name.size() - 4)))
        << "run with WINEDLLOVERRIDES taking " << name << " from beside a program first: " << overrides;
  }
  const auto run = StartWithPage(kSessionPage);
  for (const auto& name : names) EXPECT_FALSE(fs::exists(folder_ / (name + ".loaded"))) << name << " was loaded";
  EXPECT_EQ(run.code, 0) << run.error;
  EXPECT_NE(Log().find("messages: {\"type\":\"response\",\"payload\":{\"requestId\":\"boot-1\",\"payload\":{"),
            std::string::npos)
      << Log();
}

// Switching the notifications on from the page makes the task start the program's copy in the
// protected data folder, made from the program's own file, never the program where the user
// put it (a folder the user's other processes can write), as the scheduler's stand-in records.
TEST_F(ProgramTest, TheNotificationTaskStartsTheProtectedCopy) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  const auto records = root_.path() / "stand-in-records";
  fs::create_directories(records);
  const auto system32 = platform::KnownFolderPath(platform::KnownFolder::System32);
  ASSERT_TRUE(system32);
  fs::copy_file(VEXIL_STAND_IN_TOOL, *system32 / "schtasks.exe");
  { std::ofstream(*system32 / "schtasks.exe", std::ios::binary | std::ios::app) << "\n#vexil-stand-in tool\n"; }
  const auto run = StartWithPage(
      "\t{\"type\":\"setNotificationSettings\",\"requestId\":\"on\",\"payload\":{\"closedApp\":true}}\n"
      "\"requestId\":\"on\"\t{\"type\":\"exit\",\"requestId\":\"bye\"}\n",
      {{"VEXIL_STANDIN_DIR", records.string()}});
  EXPECT_EQ(run.code, 0) << run.error << Log();
  const auto copy = *platform::KnownFolderPath(platform::KnownFolder::CommonAppData) / "Tarvo Vexil" / "program";
  EXPECT_EQ(ReadFileText(copy / "tarvo-vexil.exe"), ReadFileText(folder_ / "tarvo-vexil.exe"));
  EXPECT_EQ(ReadFileText(copy / "WebView2Loader.dll"), ReadFileText(folder_ / "WebView2Loader.dll"));
  // The scheduler's calls, one a record: the tool's name and each argument, each ended by 0x1f.
  const auto calls = ReadFileText(records / "calls.log");
  const std::string command = "\"" + (copy / "tarvo-vexil.exe").string() + "\" --notify-agent";
  EXPECT_NE(calls.find("\x1f/Create\x1f/TN\x1fTarvoVexilNotifications\x1f/TR\x1f" + command + "\x1f/SC\x1fMINUTE\x1f"),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find(folder_.string()), std::string::npos) << calls;
}

// The box of a start-up that failed, on the error output and on screen.
void ExpectFailureBox(const ProgramRun& run, const std::string& text) {
  EXPECT_EQ(run.code, 1) << run.error;
  EXPECT_NE(run.error.find(text), std::string::npos) << run.error;
  ASSERT_EQ(run.boxes.size(), 1u) << run.error;
  EXPECT_EQ(run.boxes[0].text.rfind(text, 0), 0u) << run.boxes[0].text;
}

// A loader missing from the program's folder, or one signed by another publisher than the one
// expected (without the setting, Microsoft), is never loaded: the program says a component failed.
TEST_F(ProgramTest, AStartWithoutATrustedLoaderSaysAComponentFailedToLoad) {
  InstallRuntime();
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "signed by the tests' authority" : "missing");
    if (present) PlaceSignedStandIn(folder_);
    const auto run = Start({});
    ExpectFailureBox(run, "Tarvo Vexil couldn't start because a required component failed to load (Photino.Native).");
    EXPECT_EQ(Log().find("environment:"), std::string::npos) << "the loader was used";
  }
}

// The box names the step that failed and its code, whether the runtime failed to start or
// its web view could not be made once the window was there.
TEST_F(ProgramTest, AWebViewThatCannotStartIsShownWithItsReason) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  const struct {
    const char* fail;  // VEXIL_STAND_IN_WEBVIEW_FAIL
    const char* box;
    bool controllerAsked;
  } cases[] = {
      {"loader", "Tarvo Vexil could not show its window: the web view could not be started (error 0x80070002)", false},
      {"controller", "Tarvo Vexil could not show its window: the web view could not be created (error 0x80004004)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    fs::remove(log_);
    const auto run = Start({{"VEXIL_TEST_WEBVIEW_LOADER_SIGNER", kStandInPublisher}, {"VEXIL_STAND_IN_WEBVIEW_FAIL", c.fail}});
    ExpectFailureBox(run, c.box);
    EXPECT_EQ(Log().find("calls: CreateCoreWebView2Controller") != std::string::npos, c.controllerAsked);
    EXPECT_EQ(Log().find("faults:"), std::string::npos) << Log();
  }
}

// Microsoft's own loader, on a machine without the runtime: the start-up gate offers the
// install, is told no, says what is required and ends before any window. The loader's
// signature never comes into it, as no window is attempted.
TEST_F(ProgramTest, WithoutTheRuntimeTheGateSaysWhatIsMissingAndNoWindowIsMade) {
  ASSERT_TRUE(platform::SetMachineWebViewRuntime(false));
  fs::copy_file(VEXIL_WEBVIEW2_LOADER, folder_ / "WebView2Loader.dll");
  const auto run = Start({});
  EXPECT_EQ(run.code, 0) << run.error;
  ASSERT_EQ(run.boxes.size(), 2u) << run.error;
  EXPECT_EQ(run.boxes[0].text.rfind("Tarvo Vexil needs Microsoft's WebView2 runtime, which isn't installed on this PC", 0), 0u)
      << run.boxes[0].text;
  EXPECT_EQ(run.boxes[0].answer, "no");
  EXPECT_EQ(run.boxes[1].text.rfind("WebView2 is required to run Tarvo Vexil.", 0), 0u) << run.boxes[1].text;
  EXPECT_EQ(run.error.find("could not show its window"), std::string::npos) << run.error;
  EXPECT_EQ(run.error.find("failed to load"), std::string::npos) << run.error;
}

}  // namespace
}  // namespace vexil::testing
