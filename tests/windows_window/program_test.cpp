// The whole program under Wine, started as a user starts it, from a folder of its own: with the
// stand-in web view beside it, the test plays the page through the stand-in's page file and
// reads what the host posted from its log; with the real loader and no runtime the start-up gate
// speaks; without a loader, or with one that cannot start, the start-up failure's texts.
// The program's boxes are read and answered as a user would (their text goes to its error
// output too).
#include <gtest/gtest.h>

#include <string>

#include "common/signing.h"
#include "platform/webview_runtime.h"
#include "support/program_fixture.h"
#include "support/stand_in_web_view.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(ProgramTest, ThePageGetsTheHostsReplyToItsSessionRequest) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  // The page asks for the session at once, and once answered asks the program to end.
  const auto page = root_.path() / "page.txt";
  WriteFileText(page,
                "\t{\"type\":\"getSession\",\"requestId\":\"boot-1\"}\n"
                "\"requestId\":\"boot-1\"\t{\"type\":\"exit\",\"requestId\":\"bye\"}\n");
  const auto run = Start({{"VEXIL_TEST_WEBVIEW_LOADER_SIGNER", kStandInPublisher},
                          {"VEXIL_STAND_IN_WEBVIEW_PAGE", page.string()}});
  const auto log = Log();
  EXPECT_EQ(run.code, 0) << run.error << log;
  EXPECT_TRUE(run.boxes.empty()) << run.boxes.front().text;
  EXPECT_NE(log.find("page-sent: {\"type\":\"getSession\",\"requestId\":\"boot-1\"}"), std::string::npos) << log;
  EXPECT_NE(log.find("messages: {\"type\":\"response\",\"payload\":{\"requestId\":\"boot-1\",\"payload\":{"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("messages: {\"type\":\"response\",\"payload\":{\"requestId\":\"bye\""), std::string::npos) << log;
  EXPECT_EQ(log.find("unimplemented:"), std::string::npos) << log;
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

TEST_F(ProgramTest, AWebViewThatCannotStartIsShownWithItsReason) {
  InstallRuntime();
  PlaceSignedStandIn(folder_);
  const auto run = Start({{"VEXIL_TEST_WEBVIEW_LOADER_SIGNER", kStandInPublisher}, {"VEXIL_STAND_IN_WEBVIEW_FAIL", "loader"}});
  ExpectFailureBox(run, "Tarvo Vexil could not show its window: the web view could not be started (error 0x80070002)");
  EXPECT_EQ(Log().find("calls: CreateCoreWebView2Controller"), std::string::npos);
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
