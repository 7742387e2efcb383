/*
 * Decides whether the web-view runtime is present and, if the user agrees, installs it. Ensure
 * drives the rest: it accepts the runtime only when both a registered version and the executable
 * are found; otherwise it asks, clears old registration, and tries the small installer and then
 * the full one. TryInstall works in a new folder of its own and checks the signer before it starts
 * the file. Probes and attempts report failure as false instead of throwing, and the presence test
 * is repeated after an attempt, because a finished installer alone proves nothing.
 */
#include "shell/webview2_runtime.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "features/downloads/authenticode_verifier.h"
#include "platform/crypto.h"
#include "platform/file_security.h"
#include "platform/file_tree.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "core/http_helper.h"
#include "core/native_dialog.h"
#include "core/system_directories.h"
#include "util/scope_exit.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vexil::shell {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
namespace flags = platform::MessageBoxFlags;

constexpr std::string_view kCaption = "Tarvo Vexil";
constexpr std::string_view kDefaultLinkHost = "https://go.microsoft.com";

std::string WithClient(std::string_view key) { return std::string(key) + "\\" + std::string(WebView2Runtime::kClientId); }

// The per-client policy value is "Install" followed directly by the client id, braces included,
// with no separator.
std::string PolicyValueName() { return "Install" + std::string(WebView2Runtime::kClientId); }

int Box(const std::string& text, std::uint32_t style) noexcept { return NativeDialog::MessageBoxW(nullptr, text, kCaption, style); }

// The Program Files folders sit beside the Windows folder, at the root of the system drive.
std::optional<fs::path> SystemDrive() {
  auto windows = platform::KnownFolderPath(platform::KnownFolder::Windows);
  if (!windows || windows->empty()) return std::nullopt;
  // The parent of the Windows folder is the drive root: C:\Windows gives C:\.
  return windows->parent_path();
}

bool ContainsRuntimeFile(const fs::path& dir) {
  // Folders reached through a link are not looked into; the runtime file itself may be a
  // link (the seeded machine's is), but one whose target is gone is no runtime.
  // A subfolder that cannot be read is passed over.
  for (const auto& entry : platform::files::ListTree(dir, true).Entries) {
    if (platform::paths::PathText(entry.Path.filename()) != WebView2Runtime::kRuntimeFile) continue;
    std::error_code fileError;
    // A folder that happens to bear the executable's name does not count.
    if (entry.Kind == platform::files::EntryKind::File ||
        (entry.Kind == platform::files::EntryKind::Link && fs::is_regular_file(entry.Path, fileError)))
      return true;
  }
  return false;
}

std::string NewFolderName() {
  const auto random = platform::crypto::RandomHex(16);
  // The throw ends in TryInstall's catch, so a missing random source becomes a failed attempt
  // rather than a folder with a guessable name.
  if (!random) throw std::runtime_error("no random source");
  return "vexil-wv2-" + *random;
}

platform::FolderSecurity OwnerOnly() {
  return {.Owner = platform::kTrusteeAdministrators,
          .Entries = {{.Trustee = platform::kTrusteeAdministrators, .Rights = platform::kRightsFullControl}}};
}

// The full installer is about 200 MB; the default reply limit would refuse it.
constexpr std::size_t kInstallerLimit = 512 * 1024 * 1024;

bool Download(const std::string& address, const fs::path& file) {
  // Its own client, apart from the shared one, with room for the full installer (about 200 MB).
  HttpClient client(std::chrono::seconds(600));
  // A failed transfer or an error status leaves by exception, a failed write by returning false;
  // TryInstall treats both as a failed attempt.
  auto response = client.Send(HttpRequest{.Url = address, .MaxBodyBytes = kInstallerLimit});
  response.EnsureSuccess();
  // The file is new in a folder only this program can write: nobody can swap it before
  // it is checked and started.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(response.Body.data(), static_cast<std::streamsize>(response.Body.size()));
  // Closing flushes the last buffered bytes, so the stream is tested only afterwards; a disk that
  // fills up at the end would otherwise go unnoticed.
  out.close();
  if (!out) return false;
  // Replacing the permissions leaves read, write and execute to the owner and takes away whatever
  // group and others had.
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
  return true;
}

}  // namespace

std::string WebView2Runtime::InstallPromptText() {
  return "Tarvo Vexil needs Microsoft's WebView2 runtime, which isn't installed on this PC (it's often missing on "
         "debloated or LTSC Windows).\n\n"
         "Download and install it now? It's a quick, official Microsoft download.";
}

std::string WebView2Runtime::FullInstallerNoticeText() {
  return "The quick installer didn't work on this PC, so the full WebView2 installer (about 200 MB) will be "
         "downloaded instead.\n\n"
         "This can take a few minutes depending on your connection. The installer will open on its own once the "
         "download finishes.";
}

std::string WebView2Runtime::RequiredText() {
  return "WebView2 is required to run Tarvo Vexil.\n\nYou can install it manually from:\n" +
         LinkUrl(kBootstrapperLinkId) + "\n\nthen relaunch the app.";
}

// Any answer but Yes goes straight to the closing box and false. After Yes there are at most two
// attempts, and the second is announced first because of its size.
bool WebView2Runtime::Ensure() {
  if (HasRegisteredVersion() && HasRuntimeFiles()) return true;
  const int answer = Box(InstallPromptText(), flags::YesNo | flags::IconQuestion | flags::SetForeground);
  if (answer == platform::MessageBoxResult::Yes) {
    // Done before the first attempt: with the old Clients keys deleted, a version found afterwards
    // is one the installer wrote, not a leftover entry.
    RepairEdgeUpdateState();
    // TryInstall's true only says that the installer was started and has ended, so both presence
    // tests decide whether it worked.
    if (TryInstall(LinkUrl(kBootstrapperLinkId)) && HasRegisteredVersion() && HasRuntimeFiles()) return true;
    (void)Box(FullInstallerNoticeText(), flags::Ok | flags::IconInformation | flags::SetForeground);
    if (TryInstall(StandaloneUrl()) && HasRegisteredVersion() && HasRuntimeFiles()) return true;
  }
  (void)Box(RequiredText(), flags::Ok | flags::IconError | flags::SetForeground);
  return false;
}

bool WebView2Runtime::HasRegisteredVersion() noexcept {
  try {
    return HasVersion(reg::Hive::LocalMachine, WithClient(kClientsKeyWow)) ||
           HasVersion(reg::Hive::LocalMachine, WithClient(kClientsKey)) ||
           HasVersion(reg::Hive::CurrentUser, WithClient(kClientsKey));
  } catch (...) {
    return false;
  }
}

bool WebView2Runtime::HasVersion(reg::Hive root, std::string_view path) noexcept {
  try {
    auto key = reg::OpenKey(root, path, reg::KeyAccess::Read);
    if (!key.ok()) return false;
    auto pv = key.value().GetValue("pv");
    if (!pv.ok() || pv.value().Kind != reg::ValueKind::String) return false;
    const auto& text = pv.value().Text;
    // The version is not parsed: any text other than these two counts, for example "1.2".
    return !text.empty() && text != "0.0.0.0";
  } catch (...) {
    return false;
  }
}

std::vector<fs::path> WebView2Runtime::RuntimeFolders() {
  std::vector<fs::path> folders;
  // Without a known Windows folder the two program folders are left out, and the list may hold
  // only the local application data folder or nothing at all.
  if (auto drive = SystemDrive()) {
    folders.push_back(*drive / "Program Files (x86)");
    folders.push_back(*drive / "Program Files");
  }
  if (auto local = platform::KnownFolderPath(platform::KnownFolder::LocalAppData); local && !local->empty())
    folders.push_back(*local);
  return folders;
}

// The first folder with a match ends the search. An exception counts as not found, which leads
// Ensure to offer an install instead of ending the program.
bool WebView2Runtime::HasRuntimeFiles() noexcept {
  try {
    for (const auto& folder : RuntimeFolders()) {
      if (folder.empty()) continue;
      if (ContainsRuntimeFile(folder / "Microsoft" / "EdgeWebView" / "Application")) return true;
    }
  } catch (...) {
  }
  return false;
}

void WebView2Runtime::RepairEdgeUpdateState() noexcept {
  // Four keys in two hives make eight deletions. Each has its own try, so one that throws does not
  // keep the others from being cleared.
  for (auto key : {kClientsKeyWow, kClientStateKeyWow, kClientsKey, kClientStateKey}) {
    for (auto hive : {reg::Hive::LocalMachine, reg::Hive::CurrentUser}) {
      try {
        (void)reg::RootKey(hive).DeleteTree(WithClient(key));
      } catch (...) {
      }
    }
  }
  try {
    auto policy = reg::OpenKey(reg::Hive::LocalMachine, kPolicyKey, reg::KeyAccess::ReadWrite);
    // No policy key that can be opened for writing means there is nothing to lift here, and none
    // is created.
    if (!policy.ok()) return;
    auto isZeroDWord = [&](const std::string& name) {
      auto v = policy.value().GetValue(name);
      return v.ok() && v.value().Kind == reg::ValueKind::DWord && v.value().Number == 0;
    };
    // Only the value for this client is written; InstallDefault stays as it is for other products.
    // With InstallDefault at 0 and no value of its own, the client gets 1. If neither value is a
    // DWORD 0, nothing changes.
    if (isZeroDWord("InstallDefault") || isZeroDWord(PolicyValueName()))
      (void)policy.value().SetValue(PolicyValueName(), reg::RegistryValue::DWord(1));
  } catch (...) {
  }
}

std::string WebView2Runtime::LinkUrl(int linkId) {
  std::string host(kDefaultLinkHost);
#ifdef VEXIL_TEST_HOOKS
  // An unset or empty variable keeps the default host. Slashes at the end are trimmed below,
  // because the path appended there brings its own.
  if (auto env = platform::process::ProgramVariable("VEXIL_WEBVIEW_LINK_HOST"); env && !env->empty()) host = *env;
#endif
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/fwlink/p/?LinkId=" + std::to_string(linkId);
}

std::string WebView2Runtime::StandaloneUrlFor(platform::process::Architecture architecture) {
  // Every architecture other than Arm64 gets the general standalone link.
  return LinkUrl(architecture == platform::process::Architecture::Arm64 ? kStandaloneArm64LinkId : kStandaloneLinkId);
}

std::string WebView2Runtime::StandaloneUrl() { return StandaloneUrlFor(platform::process::OsArchitecture()); }

bool WebView2Runtime::TryInstall(const std::string& address) {
  fs::path folder;
  // The folder variable stays empty until this call has created the directory itself, so an early
  // return or a throw before that point removes nothing. A failing removal is swallowed and does
  // not change the result.
  auto cleanup = scope_exit([&] {
    if (folder.empty()) return;
    try {
      platform::RemoveFolderTree(folder);
    } catch (...) {
    }
  });
  try {
    const auto candidate = SystemDirectories::Temp() / platform::paths::ToPath(NewFolderName());
    // A folder of this name that already exists is someone else's: never use it.
    if (!fs::create_directory(candidate)) return false;
    folder = candidate;
    // Access is narrowed while the folder is still empty, before the installer is written into it.
    platform::ApplyFolderSecurity(folder, OwnerOnly());
    const auto file = folder / platform::paths::ToPath(kInstallerFile);
    if (!Download(address, file)) return false;
    // This test has to stay between the download and the start: a file whose signer is not
    // kPublisher is never run, and the attempt counts as failed.
    if (!features::AuthenticodeVerifier::IsSignedBy(platform::paths::PathText(file), kPublisher)) return false;
    auto installer = platform::process::ShellExecute({.File = platform::paths::PathText(file), .Verb = "", .Arguments = {}});
    if (!installer) return false;
    (void)installer->WaitForExit();
    // The exit code is not looked at. The wait matters for the cleanup, which would otherwise
    // delete the file while the installer is still running.
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::shell
