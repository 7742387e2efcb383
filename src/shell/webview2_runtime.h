#pragma once
// The web-view runtime gate: the window needs the web-view runtime. When it is missing the
// user is offered the official installer (first the small bootstrapper, then the full
// offline installer); a downloaded installer runs only after its signer test passed.
//
// The installer links point at the download-link host, which the environment variable
// VEXIL_WEBVIEW_LINK_HOST moves (an origin such as "https://127.0.0.1:8443"; tests) in a
// build made with the test option (VEXIL_TEST_HOOKS).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"

namespace vexil::shell {

class WebView2Runtime {
public:
  static constexpr std::string_view kClientId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  static constexpr std::string_view kClientsKey = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients";
  static constexpr std::string_view kClientsKeyWow = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients";
  static constexpr std::string_view kClientStateKey = "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState";
  static constexpr std::string_view kClientStateKeyWow = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState";
  static constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Microsoft\\EdgeUpdate";
  static constexpr std::string_view kRuntimeFile = "msedgewebview2.exe";
  static constexpr std::string_view kInstallerFile = "MicrosoftEdgeWebview2Setup.exe";
  static constexpr std::string_view kPublisher = "Microsoft Corporation";
  static constexpr int kBootstrapperLinkId = 2124703;
  static constexpr int kStandaloneArm64LinkId = 2124714;
  static constexpr int kStandaloneLinkId = 2124701;

  // True: the runtime is present, or was just installed. False: end the run.
  [[nodiscard]] static bool Ensure();
  // A registered version under HKLM (32-bit view, then native) or HKCU.
  [[nodiscard]] static bool HasRegisteredVersion() noexcept;
  // The key's "pv" is a text that is neither empty nor "0.0.0.0"; any failure is false.
  [[nodiscard]] static bool HasVersion(platform::registry::Hive root, std::string_view path) noexcept;
  // The runtime's executable, a file (a link to one counts), lies below
  // Microsoft\EdgeWebView\Application in one of the runtime folders.
  [[nodiscard]] static bool HasRuntimeFiles() noexcept;
  // Clears stale registration and lifts an install policy that blocks the runtime.
  static void RepairEdgeUpdateState() noexcept;
  // The full-installer link for this machine's architecture.
  [[nodiscard]] static std::string StandaloneUrl();
  [[nodiscard]] static std::string StandaloneUrlFor(platform::process::Architecture architecture);
  [[nodiscard]] static std::string LinkUrl(int linkId);
  // Downloads the address into an owner-only folder, runs the file when its signer test
  // passes and waits for it. True once the installer was started. The folder is removed
  // at the end in every case.
  [[nodiscard]] static bool TryInstall(const std::string& address);

  // The folders searched for the runtime's files, in order: the 32-bit program files, the
  // program files, the user's local application data.
  [[nodiscard]] static std::vector<std::filesystem::path> RuntimeFolders();

  // The texts of the gate's boxes.
  [[nodiscard]] static std::string InstallPromptText();
  [[nodiscard]] static std::string FullInstallerNoticeText();
  [[nodiscard]] static std::string RequiredText();
};

}  // namespace vexil::shell
