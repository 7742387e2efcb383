#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "platform/webview_runtime.h"
#include "core/system_directories.h"
#include "shell/webview2_runtime.h"
#include "support/link_server.h"
#include "common/signing.h"
#include "support/startup_world.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using shell::WebView2Runtime;

// The leading backslash lets this be appended to both the Clients and the ClientState paths. It
// must stay above the two constants built from it, since objects at namespace scope are
// initialised in the order they stand in the file.
const std::string kClient = "\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string kWowClients = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients" + kClient;
const std::string kClients = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients" + kClient;

// The tests compare this text and the notice in full, so a change of wording in the program has to
// be made here too.
const std::string kPrompt =
    "Tarvo Vexil needs Microsoft's WebView2 runtime, which isn't installed on this PC (it's often missing on debloated "
    "or LTSC Windows).\n\nDownload and install it now? It's a quick, official Microsoft download.";
const std::string kNotice =
    "The quick installer didn't work on this PC, so the full WebView2 installer (about 200 MB) will be downloaded "
    "instead.\n\nThis can take a few minutes depending on your connection. The installer will open on its own once the "
    "download finishes.";

// Creates the key when it is not there yet. A failed assertion ends this helper but not the test
// that called it, so the test goes on without the value.
void SetValue(reg::Hive hive, const std::string& path, const std::string& name, const reg::RegistryValue& value) {
  auto key = reg::CreateKey(hive, path, reg::KeyAccess::ReadWrite);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key.value().SetValue(name, value), reg::RegistryStatus::Ok);
}

bool KeyExists(reg::Hive hive, const std::string& path) { return reg::OpenKey(hive, path, reg::KeyAccess::Read).ok(); }

class WebView2RuntimeTest : public ::testing::Test {
protected:
  // The fixture's members are already built here, so these calls act on the test's own machine
  // root. The link host variable set at the end is removed by StartupWorld's destructor.
  void SetUp() override {
    // These cases are about a machine without a runtime of its own.
    ASSERT_TRUE(platform::SetMachineWebViewRuntime(false));
    kit_.TrustInMachineRoot();
    world_.UseInstallerStandIn();
    ::setenv("VEXIL_WEBVIEW_LINK_HOST", server_.Origin().c_str(), 1);
  }

  std::string Installer(const std::string& action, const std::string& publisher = "Microsoft") {
    return kit_.Sign(SigningKit::MakePe("stand-in-action=" + action + "\n"), publisher);
  }

  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& b : world_.Boxes()) texts.push_back(b.Text);
    return texts;
  }

  // Download folders left in the temporary folder.
  std::vector<std::string> LeftoverFolders() {
    // Looks at the direct entries of the temporary folder only. The prefix must match the one the
    // program gives its download folders; with a different one this list would be empty and the
    // leftover checks would pass without testing anything.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(shell::SystemDirectories::Temp()))
      if (e.path().filename().string().starts_with("vexil-wv2-")) names.push_back(e.path().filename().string());
    return names;
  }

  // Built on request because the address contains the port of this test's server.
  std::string Final() { return "WebView2 is required to run Tarvo Vexil.\n\nYou can install it manually from:\n" +
                               server_.Origin() + "/fwlink/p/?LinkId=2124703\n\nthen relaunch the app."; }

  // Declared first so that the machine root is in place before the server is built, and is still
  // there while the server is being destroyed.
  StartupWorld world_;
  const SigningKit& kit_ = SigningKit::Get();
  LinkServer server_;
};

TEST_F(WebView2RuntimeTest, OnlyANonEmptyRealVersionTextCountsAsRegistered) {
  // An empty pv means that no value is written. The dword and expand rows carry plausible versions
  // in the wrong registry type, which shows that the type counts as well as the text.
  struct Case {
    const char* name;
    std::optional<reg::RegistryValue> pv;
    bool registered;
  } cases[] = {
      {"version", reg::RegistryValue::String("120.0.2210.91"), true},
      {"empty", reg::RegistryValue::String(""), false},
      {"zero", reg::RegistryValue::String("0.0.0.0"), false},
      {"dword", reg::RegistryValue::DWord(120), false},
      {"expand", reg::RegistryValue::ExpandString("120.0"), false},
      {"no pv", std::nullopt, false},
  };
  for (const auto& c : cases) {
    (void)reg::RootKey(reg::Hive::LocalMachine).DeleteTree(kClients);
    // An unrelated value makes the key exist in each row, so "no pv" tests a missing value and not
    // a missing key.
    SetValue(reg::Hive::LocalMachine, kClients, "other", reg::RegistryValue::String("x"));
    if (c.pv) SetValue(reg::Hive::LocalMachine, kClients, "pv", *c.pv);
    EXPECT_EQ(WebView2Runtime::HasVersion(reg::Hive::LocalMachine, kClients), c.registered) << c.name;
    // The tree is deleted at the start of each pass, so the general check can only find what this
    // row wrote.
    EXPECT_EQ(WebView2Runtime::HasRegisteredVersion(), c.registered) << c.name;
  }
  EXPECT_FALSE(WebView2Runtime::HasVersion(reg::Hive::LocalMachine, kWowClients));  // missing key
}

TEST_F(WebView2RuntimeTest, RegistrationCountsInEachOfItsThreePlaces) {
  const std::pair<reg::Hive, std::string> places[] = {
      {reg::Hive::LocalMachine, kWowClients}, {reg::Hive::LocalMachine, kClients}, {reg::Hive::CurrentUser, kClients}};
  // One place is filled at a time and emptied again, so a hit cannot come from the place tried
  // before.
  for (const auto& [hive, path] : places) {
    SetValue(hive, path, "pv", reg::RegistryValue::String("1.2.3.4"));
    EXPECT_TRUE(WebView2Runtime::HasRegisteredVersion()) << path;
    ASSERT_EQ(reg::RootKey(hive).DeleteTree(path), reg::RegistryStatus::Ok);
  }
  // The fourth combination, the WOW6432Node path under the current user, is not one of the places
  // looked at.
  SetValue(reg::Hive::CurrentUser, kWowClients, "pv", reg::RegistryValue::String("1.2.3.4"));
  EXPECT_FALSE(WebView2Runtime::HasRegisteredVersion());
}

TEST_F(WebView2RuntimeTest, RuntimeFileIsFoundAnywhereBelowTheApplicationFolder) {
  const auto folders = WebView2Runtime::RuntimeFolders();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].filename(), "Program Files (x86)");
  EXPECT_EQ(folders[1].filename(), "Program Files");
  EXPECT_FALSE(WebView2Runtime::HasRuntimeFiles());
  // Beside the application folder, not below it: not the runtime.
  WriteFileText(folders[0] / "Microsoft" / "EdgeWebView" / "msedgewebview2.exe", "x");
  EXPECT_FALSE(WebView2Runtime::HasRuntimeFiles());
  for (const auto& folder : folders) {
    // Two folder levels below Application, so a search that stops at the version folder would miss
    // the file.
    const auto file = folder / "Microsoft" / "EdgeWebView" / "Application" / "120.0" / "deep" / "msedgewebview2.exe";
    WriteFileText(file, "x");
    EXPECT_TRUE(WebView2Runtime::HasRuntimeFiles()) << folder;
    // Removed before the next pass, so that each of the three folders has to be found by itself.
    fs::remove(file);
  }
}

TEST_F(WebView2RuntimeTest, RepairClearsStaleRegistrationInBothHives) {
  const std::string keys[] = {kWowClients, kClients, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState" + kClient,
                              "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState" + kClient};
  // The value sits in a subkey, so the repair has to delete whole trees: four paths in two hives
  // make eight.
  for (auto hive : {reg::Hive::LocalMachine, reg::Hive::CurrentUser})
    for (const auto& key : keys) SetValue(hive, key + "\\sub", "pv", reg::RegistryValue::String("9"));
  // Another product's registration next to the runtime's; it has to survive the repair.
  SetValue(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{other}", "pv", reg::RegistryValue::String("1"));
  WebView2Runtime::RepairEdgeUpdateState();
  for (auto hive : {reg::Hive::LocalMachine, reg::Hive::CurrentUser})
    for (const auto& key : keys) EXPECT_FALSE(KeyExists(hive, key)) << key;
  EXPECT_TRUE(KeyExists(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{other}"));
}

TEST_F(WebView2RuntimeTest, RepairLiftsOnlyABlockingDWordPolicy) {
  const std::string policy = "SOFTWARE\\Policies\\Microsoft\\EdgeUpdate";
  const std::string install = "Install{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  using V = reg::RegistryValue;
  // Traces of the rows: a default of 0 with no value for the runtime gains a runtime value of 1,
  // which overrides the block for this product alone. A runtime value of 0 becomes 1. A runtime
  // value of 3 is left as it is, and so is the text "0", because only a DWORD of zero counts as
  // blocking.
  struct Case {
    const char* name;
    std::optional<V> installDefault;
    std::optional<V> installRuntime;
    std::optional<V> after;  // the runtime's value afterwards
  } cases[] = {
      {"default blocks", V::DWord(0), std::nullopt, V::DWord(1)},
      {"runtime blocked", V::DWord(1), V::DWord(0), V::DWord(1)},
      {"default allows", V::DWord(1), std::nullopt, std::nullopt},
      {"other number", V::DWord(2), V::DWord(3), V::DWord(3)},
      {"text zero", V::String("0"), V::String("0"), V::String("0")},
  };
  for (const auto& c : cases) {
    (void)reg::RootKey(reg::Hive::LocalMachine).DeleteTree(policy);
    SetValue(reg::Hive::LocalMachine, policy, "keep", V::String("k"));
    if (c.installDefault) SetValue(reg::Hive::LocalMachine, policy, "InstallDefault", *c.installDefault);
    if (c.installRuntime) SetValue(reg::Hive::LocalMachine, policy, install, *c.installRuntime);
    WebView2Runtime::RepairEdgeUpdateState();
    auto key = reg::OpenKey(reg::Hive::LocalMachine, policy, reg::KeyAccess::Read);
    ASSERT_TRUE(key.ok());
    // A value that cannot be read becomes nullopt, which is how the "default allows" row checks
    // that nothing was added.
    auto value = key.value().GetValue(install);
    EXPECT_EQ(value.ok() ? std::optional<V>(value.value()) : std::nullopt, c.after) << c.name;
  }
  (void)reg::RootKey(reg::Hive::LocalMachine).DeleteTree(policy);
  WebView2Runtime::RepairEdgeUpdateState();
  EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, policy));  // a missing policy is not made
}

TEST_F(WebView2RuntimeTest, InstallerLinksFollowTheArchitectureAndTheLinkHost) {
  using A = platform::process::Architecture;
  const auto host = server_.Origin();
  // Arm64 has a link of its own, while X64 and X86 share one.
  EXPECT_EQ(WebView2Runtime::StandaloneUrlFor(A::Arm64), host + "/fwlink/p/?LinkId=2124714");
  EXPECT_EQ(WebView2Runtime::StandaloneUrlFor(A::X64), host + "/fwlink/p/?LinkId=2124701");
  EXPECT_EQ(WebView2Runtime::StandaloneUrlFor(A::X86), host + "/fwlink/p/?LinkId=2124701");
  ::unsetenv("VEXIL_WEBVIEW_LINK_HOST");
  EXPECT_EQ(WebView2Runtime::LinkUrl(2124703), "https://go.microsoft.com/fwlink/p/?LinkId=2124703");
}

// The machine's own web-view library is the evidence: its registration carries the library's
// version and its runtime file is a link to the library, both made by the machine, none by
// the program; the gate passes without a box or a download.
TEST_F(WebView2RuntimeTest, TheMachinesOwnLibraryPassesTheGateWithItsVersion) {
  // SetUp marked the runtime as absent, so it has to be switched on here.
  ASSERT_TRUE(platform::SetMachineWebViewRuntime(true));
  const auto runtime = platform::FindInstalledWebViewRuntime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->Version, VEXIL_WEBKIT_BUILT_VERSION);
  EXPECT_TRUE(fs::is_regular_file(runtime->Library)) << runtime->Library;
  EXPECT_TRUE(runtime->Library.filename().string().starts_with("libwebkit2gtk-4.1.so")) << runtime->Library;

  EXPECT_TRUE(WebView2Runtime::HasRegisteredVersion());
  EXPECT_TRUE(WebView2Runtime::HasRuntimeFiles());
  EXPECT_TRUE(WebView2Runtime::Ensure());
  EXPECT_TRUE(world_.Boxes().empty());
  EXPECT_TRUE(server_.Requests().empty());

  // What the registration holds, read as any key is.
  auto key = reg::OpenKey(reg::Hive::LocalMachine, kWowClients, reg::KeyAccess::Read);
  ASSERT_TRUE(key.ok());
  // Asked for as "PV" although the name is listed as "pv": value names are matched without regard
  // to letter case.
  EXPECT_EQ(key.value().GetValue("PV").value(), reg::RegistryValue::String(runtime->Version));
  EXPECT_EQ(key.value().ValueNames().value(), (std::vector<std::string>{"pv", "name"}));
  EXPECT_EQ(key.value().SubKeyNames().value(), std::vector<std::string>{});
  EXPECT_EQ(key.value().GetValue("other").status(), reg::RegistryStatus::NotFound);
  // The machine's, not the program's: it cannot be written, and nothing of it is stored.
  EXPECT_EQ(reg::OpenKey(reg::Hive::LocalMachine, kWowClients, reg::KeyAccess::ReadWrite).status(),
            reg::RegistryStatus::AccessDenied);
  // The registration opens at its full path while its parent key does not exist, which shows that
  // no keys were stored to hold it.
  EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft"));
  const auto drive = platform::KnownFolderPath(platform::KnownFolder::Windows)->parent_path();
  const auto link = drive / "Program Files (x86)" / "Microsoft" / "EdgeWebView" / "Application" / runtime->Version /
                    "msedgewebview2.exe";
  EXPECT_EQ(fs::read_symlink(link), runtime->Library);

  // Marked absent, the machine shows neither; the handle opened before reads as gone.
  ASSERT_TRUE(platform::SetMachineWebViewRuntime(false));
  EXPECT_FALSE(WebView2Runtime::HasRegisteredVersion());
  EXPECT_EQ(key.value().GetValue("pv").status(), reg::RegistryStatus::NotFound);
  EXPECT_FALSE(WebView2Runtime::HasRuntimeFiles());
  // symlink_status looks at the link itself. A plain exists would follow it, and a link left
  // behind with a missing target would also read as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// An installer's registration stands for itself and shadows the machine's; a runtime file
// whose link leads nowhere is no runtime file.
TEST_F(WebView2RuntimeTest, AnInstallersRegistrationShadowsTheMachinesAndADeadLinkIsNoRuntime) {
  ASSERT_TRUE(platform::SetMachineWebViewRuntime(true));
  SetValue(reg::Hive::LocalMachine, kWowClients, "pv", reg::RegistryValue::String("0.0.0.0"));
  EXPECT_FALSE(WebView2Runtime::HasRegisteredVersion());
  ASSERT_EQ(reg::RootKey(reg::Hive::LocalMachine).DeleteTree(kWowClients), reg::RegistryStatus::Ok);
  EXPECT_TRUE(WebView2Runtime::HasRegisteredVersion());

  ASSERT_TRUE(platform::SetMachineWebViewRuntime(false));
  const auto folders = WebView2Runtime::RuntimeFolders();
  const auto dead = folders[0] / "Microsoft" / "EdgeWebView" / "Application" / "9.9" / "msedgewebview2.exe";
  fs::create_directories(dead.parent_path());
  fs::create_symlink(world_.Root() / "gone.so", dead);
  EXPECT_FALSE(WebView2Runtime::HasRuntimeFiles());
  // Creating the target turns the same link into a runtime file, so the missing target was the
  // only reason for the refusal before.
  WriteFileText(world_.Root() / "gone.so", "x");
  EXPECT_TRUE(WebView2Runtime::HasRuntimeFiles());
}

TEST_F(WebView2RuntimeTest, DecliningEndsTheRunWithTheManualInstallAddress) {
  // Registered, but the runtime's files are gone: still missing.
  SetValue(reg::Hive::LocalMachine, kClients, "pv", reg::RegistryValue::String("120.0"));
  // One answer for two boxes: No goes to the prompt, and the closing box takes its default.
  world_.AnswerBoxes({platform::MessageBoxResult::No});
  EXPECT_FALSE(WebView2Runtime::Ensure());
  auto boxes = world_.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].Text, kPrompt);
  EXPECT_EQ(boxes[0].Flags, 0x10024u);
  EXPECT_EQ(boxes[1].Text, Final());
  EXPECT_EQ(boxes[1].Flags, 0x10010u);
  for (const auto& b : boxes) EXPECT_EQ(b.Caption, "Tarvo Vexil");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(KeyExists(reg::Hive::LocalMachine, kClients));  // nothing repaired without consent
}

TEST_F(WebView2RuntimeTest, BootstrapperInstallsFromAnOwnerOnlyFolderThatIsRemovedAfterwards) {
  // Without runtime files this version would not count anyway; it is here so that its removal can
  // be checked after the install.
  SetValue(reg::Hive::LocalMachine, kClients, "pv", reg::RegistryValue::String("0.0.0.0"));  // stale
  server_.Serve(2124703, Installer("install"));
  EXPECT_TRUE(WebView2Runtime::Ensure());  // the prompt's default answer is Yes
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{kPrompt});
  EXPECT_EQ(server_.Requests(), std::vector<int>{2124703});
  // The recorded line holds the action, the name the download was saved under, and 700, the
  // owner-only mode of its folder.
  EXPECT_EQ(world_.InstallerRuns(), std::vector<std::string>{"install MicrosoftEdgeWebview2Setup.exe 700"});
  EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, kClients));  // the stale key was cleared first
  EXPECT_TRUE(LeftoverFolders().empty());
}

TEST_F(WebView2RuntimeTest, FailedBootstrapperIsFollowedByTheFullInstaller) {
  // The first installer runs but installs nothing, so Ensure shows the notice and asks for the
  // second link. Both downloads are saved under the same name, so the action word is what tells
  // the two runs apart.
  server_.Serve(2124703, Installer("fail"));
  server_.Serve(2124701, Installer("install"));
  EXPECT_TRUE(WebView2Runtime::Ensure());
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kPrompt, kNotice}));
  EXPECT_EQ(world_.Boxes()[1].Flags, 0x10040u);
  EXPECT_EQ(server_.Requests(), (std::vector<int>{2124703, 2124701}));
  EXPECT_EQ(world_.InstallerRuns(), (std::vector<std::string>{"fail MicrosoftEdgeWebview2Setup.exe 700",
                                                              "install MicrosoftEdgeWebview2Setup.exe 700"}));
  EXPECT_TRUE(LeftoverFolders().empty());
}

TEST_F(WebView2RuntimeTest, BothAttemptsFailingEndsWithTheFinalBox) {
  // The bootstrapper link answers 404; the full installer runs but installs nothing.
  server_.Serve(2124701, Installer("fail"));
  EXPECT_FALSE(WebView2Runtime::Ensure());
  // A failed download and an installer that achieves nothing lead to the same next step. The
  // installer log therefore holds one line, although two attempts were made.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kPrompt, kNotice, Final()}));
  EXPECT_EQ(world_.InstallerRuns(), std::vector<std::string>{"fail MicrosoftEdgeWebview2Setup.exe 700"});
  EXPECT_TRUE(LeftoverFolders().empty());
}

TEST_F(WebView2RuntimeTest, InstallerFailingTheSignerTestIsNeverStarted) {
  struct Case {
    const char* name;
    // Each of these would install the runtime if it were started, so a wrongly accepted file would
    // show up as an "install" line in the log and as a true result.
    std::string bootstrapper;
  } cases[] = {
      {"other publisher", Installer("install", "Other")},
      {"self-signed", Installer("install", "Untrusted")},
      {"unsigned", SigningKit::MakePe("stand-in-action=install\n")},
  };
  for (const auto& c : cases) {
    (void)reg::RootKey(reg::Hive::LocalMachine).DeleteTree(kWowClients);
    // Clears the installer log of the previous row; without this the expected single line would
    // become two.
    fs::remove_all(world_.Root() / "stand-in");
    server_.Serve(2124703, c.bootstrapper);
    // Properly signed but failing, so that Ensure still returns false after the bootstrapper was
    // refused.
    server_.Serve(2124701, Installer("fail"));
    EXPECT_FALSE(WebView2Runtime::Ensure()) << c.name;
    // Only the full installer ran; the refused file was deleted with its folder.
    EXPECT_EQ(world_.InstallerRuns(), std::vector<std::string>{"fail MicrosoftEdgeWebview2Setup.exe 700"}) << c.name;
    EXPECT_TRUE(LeftoverFolders().empty()) << c.name;
  }
}

TEST_F(WebView2RuntimeTest, TryInstallFailsWithoutLeavingAFolderWhenTheDownloadFails) {
  // TryInstall is called directly, without the prompt. The two addresses cover a server that
  // answers with an error and one that cannot be reached.
  EXPECT_FALSE(WebView2Runtime::TryInstall(server_.Origin() + "/fwlink/p/?LinkId=1"));  // 404
  EXPECT_FALSE(WebView2Runtime::TryInstall("https://127.0.0.1:1/fwlink/p/?LinkId=2124703"));  // refused
  EXPECT_TRUE(world_.InstallerRuns().empty());
  EXPECT_TRUE(LeftoverFolders().empty());
}

}  // namespace
}  // namespace vexil::testing
