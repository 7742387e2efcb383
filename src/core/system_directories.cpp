#include "core/system_directories.h"

#include <mutex>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vexil::shell {
namespace {

// One lock per cached path, held while the path is made, so a folder is ensured once; the two
// folder locks are independent (WebView2Data takes ProtectedData's inside its own). The locks
// are recursive because a failure that nobody catches reaches the fatal path with the lock
// still held, and the crash log then asks for the same folder on the same thread.
struct Cached {
  std::recursive_mutex mutex;
  std::optional<std::filesystem::path> value;
};

Cached g_system32, g_windows, g_temp, g_protected, g_webView;

std::filesystem::path Known(platform::KnownFolder folder, const char* name) {
  auto path = platform::KnownFolderPath(folder);
  if (!path) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                     std::string("Cannot find the ") + name + " folder");
  return *path;
}

template <class Make>
std::filesystem::path GetOrMake(Cached& cached, Make make) {
  std::lock_guard lock(cached.mutex);
  if (!cached.value) cached.value = make();  // a failure leaves nothing cached
  return *cached.value;
}

}  // namespace

std::filesystem::path SystemDirectories::System32() {
  return GetOrMake(g_system32, [] { return Known(platform::KnownFolder::System32, "system"); });
}

std::filesystem::path SystemDirectories::Windows() {
  return GetOrMake(g_windows, [] { return Known(platform::KnownFolder::Windows, "Windows"); });
}

std::filesystem::path SystemDirectories::Temp() {
  return GetOrMake(g_temp, [] { return Known(platform::KnownFolder::Temp, "temporary"); });
}

std::filesystem::path SystemDirectories::ProtectedData() {
  return GetOrMake(g_protected, [] {
    auto path = Known(platform::KnownFolder::CommonAppData, "common application data") / "Tarvo Vexil";
    EnsureSecuredDirectory(path, BuildSecurity());
    return path;
  });
}

std::filesystem::path SystemDirectories::WebView2Data() {
  return GetOrMake(g_webView, [] {
    // What the elevated web view loads is in its profile: nobody but the system and
    // administrators may change it. One profile per logon session, as the runtime's browser
    // of one session cannot take a profile that another session's has open.
    auto parent = ProtectedData() / "WebView2";
    EnsureSecuredDirectory(parent, BuildSecurity());
    auto path = parent / platform::paths::ToPath("session-" + std::to_string(platform::process::LogonSessionId()));
    EnsureSecuredDirectory(path, BuildSecurity());
    return path;
  });
}

platform::FolderSecurity SystemDirectories::BuildSecurity() {
  platform::FolderSecurity security;
  security.Owner = platform::kTrusteeAdministrators;
  security.Entries.push_back({platform::kTrusteeLocalSystem, platform::kRightsFullControl, true});
  security.Entries.push_back({platform::kTrusteeAdministrators, platform::kRightsFullControl, true});
  return security;
}

void SystemDirectories::EnsureSecuredDirectory(const std::filesystem::path& folder,
                                               const platform::FolderSecurity& security) {
  platform::EnsureOwnFolder(folder, security);
}

std::filesystem::path SystemDirectories::SetAside(const std::filesystem::path& folder) {
  return platform::SetAsideFolder(folder);
}

bool SystemDirectories::IsOwnProtectedPath(const std::filesystem::path& path) noexcept {
  try {
    return platform::IsOwnPath(ProtectedData(), path);
  } catch (...) {
    return false;
  }
}

void SystemDirectories::ResetForTests() {
  for (Cached* cached : {&g_system32, &g_windows, &g_temp, &g_protected, &g_webView}) {
    std::lock_guard lock(cached->mutex);
    cached->value.reset();
  }
}

}  // namespace vexil::shell
