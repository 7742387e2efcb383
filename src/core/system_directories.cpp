#include "core/system_directories.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "platform/crypto.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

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
    EnsureSecuredDirectory(path, BuildSecurity(false));
    return path;
  });
}

std::filesystem::path SystemDirectories::WebView2Data() {
  return GetOrMake(g_webView, [] {
    auto path = ProtectedData() / "WebView2";
    EnsureSecuredDirectory(path, BuildSecurity(true));
    return path;
  });
}

platform::FolderSecurity SystemDirectories::BuildSecurity(bool webView) {
  platform::FolderSecurity security;
  security.Owner = platform::kTrusteeAdministrators;
  security.Entries.push_back({platform::kTrusteeLocalSystem, platform::kRightsFullControl, true});
  security.Entries.push_back({platform::kTrusteeAdministrators, platform::kRightsFullControl, true});
  if (webView) security.Entries.push_back({platform::kTrusteeUsers, platform::kRightsModify, true});
  return security;
}

void SystemDirectories::EnsureSecuredDirectory(const std::filesystem::path& folder,
                                               const platform::FolderSecurity& security) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(folder, ec);
  if (std::filesystem::exists(status)) {
    // Only a folder nobody else could have written into keeps its content; taking over a
    // foreign one would change its owner and list but trust whatever was planted inside.
    bool secured = false;
    if (platform::IsOwnFolder(folder, security)) {
      try {
        platform::ApplyFolderSecurity(folder, security);
        secured = true;
      } catch (const std::system_error&) {
      }
    }
    if (secured) return;
    SetAside(folder);
  }
  platform::CreateSecuredFolder(folder, security);
}

std::filesystem::path SystemDirectories::SetAside(const std::filesystem::path& folder) {
  std::array<std::uint8_t, 8> random{};
  if (!platform::crypto::RandomBytes(random))
    throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot set aside " + platform::paths::PathText(folder));
  auto aside = folder;
  aside += ".untrusted-" + platform::crypto::ToHex(random);
  std::error_code ec;
  // A rename moves a planted link itself, never what it points at.
  std::filesystem::rename(folder, aside, ec);
  if (!ec) return aside;
  // What cannot be moved is removed, again without following a link.
  platform::RemoveFolderTree(folder);
  return {};
}

void SystemDirectories::ResetForTests() {
  for (Cached* cached : {&g_system32, &g_windows, &g_temp, &g_protected, &g_webView}) {
    std::lock_guard lock(cached->mutex);
    cached->value.reset();
  }
}

}  // namespace vexil::shell
