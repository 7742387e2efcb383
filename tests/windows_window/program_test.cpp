// The whole program under Wine, started as a user starts it, from a folder of its own: with the
// stand-in web view beside it, the test plays the page through the stand-in's page file and
// reads what the host posted from its log; with the real loader and no runtime the start-up gate
// speaks; without a loader, or with one that cannot start, the start-up failure's texts.
// The program's boxes are read and answered as a user would (their text goes to its error
// output too).
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "common/signing.h"
#include "common/temp_machine_root.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/webview_runtime.h"
#include "shell/webview2_runtime.h"
#include "support/stand_in_web_view.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace std::chrono_literals;
using shell::WebView2Runtime;

struct Box {
  std::string text;
  std::string answer;
};

// Every message box the program shows: its text, answered No where it asks, else OK.
class BoxAnswerer {
public:
  void AnswerShown() {
    EnumWindows(
        [](HWND hwnd, LPARAM self) -> BOOL {
          reinterpret_cast<BoxAnswerer*>(self)->Answer(hwnd);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(this));
  }
  std::vector<Box> boxes;

private:
  void Answer(HWND hwnd) {
    wchar_t kind[32]{}, caption[64]{};
    ::GetClassNameW(hwnd, kind, 32);
    ::GetWindowTextW(hwnd, caption, 64);
    if (std::wstring(kind) != L"#32770" || std::wstring(caption) != L"Tarvo Vexil" || !::IsWindowVisible(hwnd)) return;
    if (!answered_.insert(hwnd).second) return;
    // The box's text is its longest static text (the icon's is empty).
    std::wstring text;
    EnumChildWindows(
        hwnd,
        [](HWND child, LPARAM out) -> BOOL {
          wchar_t kind[32]{}, buffer[4096]{};
          ::GetClassNameW(child, kind, 32);
          ::GetWindowTextW(child, buffer, 4096);
          auto& longest = *reinterpret_cast<std::wstring*>(out);
          if (_wcsicmp(kind, L"Static") == 0 && wcslen(buffer) > longest.size()) longest = buffer;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    const bool asks = ::GetDlgItem(hwnd, IDNO) != nullptr;
    boxes.push_back({Narrow(text.c_str()), asks ? "no" : "ok"});
    ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(asks ? IDNO : IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(hwnd, asks ? IDNO : IDOK)));
  }
  static std::string Narrow(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
  }
  std::set<HWND> answered_;
};

struct ProgramRun {
  int code = -1;
  std::string error;  // the program's error output
  std::vector<Box> boxes;
};

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = root_.path() / "Tarvo Vexil";
    fs::create_directories(folder_);
    fs::copy_file(VEXIL_PROGRAM, folder_ / "tarvo-vexil.exe");
    SigningKit::Get().TrustInMachineRoot();
    log_ = root_.path() / "web-view.log";
  }

  // The runtime as its installer leaves it: the registration and the runtime's program.
  void InstallRuntime() {
    ASSERT_TRUE(platform::SetMachineWebViewRuntime(true));
    auto key = reg::CreateKey(reg::Hive::LocalMachine,
                              std::string(WebView2Runtime::kClientsKeyWow) + "\\" + std::string(WebView2Runtime::kClientId),
                              reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue("pv", reg::RegistryValue::String("131.0.2903.40")), reg::RegistryStatus::Ok);
    const auto local = platform::KnownFolderPath(platform::KnownFolder::LocalAppData);
    ASSERT_TRUE(local);
    WriteFileText(*local / "Microsoft" / "EdgeWebView" / "Application" / "131.0.2903.40" / "msedgewebview2.exe", "");
    ASSERT_TRUE(WebView2Runtime::HasRegisteredVersion() && WebView2Runtime::HasRuntimeFiles());
  }

  // Starts the program and answers its boxes until it ends (the limit only ends a hung run).
  ProgramRun Start(std::vector<std::pair<std::string, std::string>> env) {
    platform::process::ProcessStartInfo info;
    info.FileName = (folder_ / "tarvo-vexil.exe").string();
    info.WorkingDirectory = folder_.string();
    env.emplace_back("VEXIL_MACHINE_ROOT", root_.path().string());
    env.emplace_back("VEXIL_STAND_IN_WEBVIEW_LOG", log_.string());
    // No server answers here: the program's own calls fail at once.
    env.emplace_back("VEXIL_API_BASE_URL", "https://127.0.0.1:1/client");
    info.Environment = std::move(env);
    auto running = std::async(std::launch::async, [info] { return platform::process::Run(info, 5min); });
    BoxAnswerer answerer;
    while (running.wait_for(20ms) != std::future_status::ready) answerer.AnswerShown();
    const auto out = running.get();
    ProgramRun run;
    run.boxes = answerer.boxes;
    if (!out) {
      ADD_FAILURE() << "the program did not start or did not end";
      return run;
    }
    run.code = out->ExitCode;
    run.error = out->StandardError;
    return run;
  }

  [[nodiscard]] std::string Log() const { return ReadFileText(log_); }

  TempMachineRoot root_;
  fs::path folder_, log_;
};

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
