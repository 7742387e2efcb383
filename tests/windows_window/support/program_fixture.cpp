/*
 * Runs the real program as a process of its own and plays the user at its message boxes. SetUp has
 * to come first, as it copies the program that Start launches; InstallRuntime is a separate step
 * before Start. Start waits for the process on a second thread while the calling thread looks for
 * boxes, because an unanswered box would hold the program up. The log's path reaches the program
 * through its environment.
 */
#include "program_fixture.h"

#include <algorithm>
#include <future>
#include <set>

#include <windows.h>

#include "common/signing.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/webview_runtime.h"
#include "shell/webview2_runtime.h"
#include "stand_in_web_view.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace std::chrono_literals;
using shell::WebView2Runtime;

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
    // Class #32770 is the system's dialog class. A box not visible yet returns here before it is
    // marked as answered, so a later pass picks it up.
    if (std::wstring(kind) != L"#32770" || std::wstring(caption) != L"Tarvo Vexil" || !::IsWindowVisible(hwnd)) return;
    // The answer below is posted, not sent, so the box can still be open at the next pass; the set
    // keeps it from being recorded twice.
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
    // A No button marks a question: a Yes/No box is recorded as "no" and gets IDNO, a lone OK as
    // "ok" and gets IDOK.
    const bool asks = ::GetDlgItem(hwnd, IDNO) != nullptr;
    boxes.push_back({Narrow(text.c_str()), asks ? "no" : "ok"});
    ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(asks ? IDNO : IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(hwnd, asks ? IDNO : IDOK)));
  }
  static std::string Narrow(const wchar_t* text) {
    // The length -1 makes the count include the closing null: "Kä" gives n = 4 for 3 bytes of
    // text, and the second call writes its null over the string's own. A failed conversion gives 0
    // and so an empty string.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
  }
  std::set<HWND> answered_;
};

}  // namespace

void ProgramTest::SetUp() {
  folder_ = root_.path() / "Tarvo Vexil";
  fs::create_directories(folder_);
  fs::copy_file(VEXIL_PROGRAM, folder_ / "tarvo-vexil.exe");
  SigningKit::Get().TrustInMachineRoot();
  log_ = root_.path() / "web-view.log";
}

// A failed ASSERT leaves only this method; the calling test runs on unless it checks for a fatal
// failure.
void ProgramTest::InstallRuntime() {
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

ProgramRun ProgramTest::Start(std::vector<std::pair<std::string, std::string>> env) {
  platform::process::ProcessStartInfo info;
  info.FileName = (folder_ / "tarvo-vexil.exe").string();
  info.WorkingDirectory = folder_.string();
  const bool server = std::ranges::any_of(env, [](const auto& v) { return v.first == "VEXIL_API_BASE_URL"; });
  env.emplace_back("VEXIL_MACHINE_ROOT", root_.path().string());
  env.emplace_back("VEXIL_STAND_IN_WEBVIEW_LOG", log_.string());
  if (!server) env.emplace_back("VEXIL_API_BASE_URL", "https://127.0.0.1:1/client");
  info.Environment = std::move(env);
  // The async policy is needed: a deferred task would never report ready, and the loop below would
  // not end.
  auto running = std::async(std::launch::async, [info] { return platform::process::Run(info, 5min); });
  BoxAnswerer answerer;
  while (running.wait_for(20ms) != std::future_status::ready) answerer.AnswerShown();
  const auto out = running.get();
  ProgramRun run;
  run.boxes = answerer.boxes;
  // The boxes are already copied, so a failed run still reports them; its code stays -1.
  if (!out) {
    ADD_FAILURE() << "the program did not start or did not end";
    return run;
  }
  run.code = out->ExitCode;
  run.error = out->StandardError;
  return run;
}

ProgramRun ProgramTest::StartWithPage(const std::string& page, std::vector<std::pair<std::string, std::string>> env) {
  const auto file = root_.path() / "page.txt";
  WriteFileText(file, page);
  env.emplace_back("VEXIL_TEST_WEBVIEW_LOADER_SIGNER", kStandInPublisher);
  env.emplace_back("VEXIL_STAND_IN_WEBVIEW_PAGE", file.string());
  return Start(std::move(env));
}

std::string ProgramTest::Log() const { return ReadFileText(log_); }

}  // namespace vexil::testing
