#pragma once
// The well-known folders of the program, looked up once per process.
//
// `ProtectedData` (ProgramData joined with "Tarvo Vexil") and `WebView2Data` (its "WebView2"
// subfolder) are created, or re-secured, on first use with the program's own access list:
// full control for the system and administrators (the program's account) only, plus modify
// rights for users on the web-view folder. A folder whose list cannot be applied is
// removed (never through a link) and made anew, empty.

#include <filesystem>
#include <optional>

#include "platform/file_security.h"

namespace vexil::shell {

class SystemDirectories {
public:
  // The Windows system folder. Throws std::system_error when it cannot be found.
  [[nodiscard]] static std::filesystem::path System32();
  // The Windows folder. Throws std::system_error when it cannot be found.
  [[nodiscard]] static std::filesystem::path Windows();
  // The current user's temporary folder. Throws std::system_error when it cannot be found.
  [[nodiscard]] static std::filesystem::path Temp();
  // The protected data folder, ensured on first use. Creation and access-list failures
  // reach the caller (std::system_error); nothing is cached then and the next call retries.
  [[nodiscard]] static std::filesystem::path ProtectedData();
  // The web-view data folder below ProtectedData, ensured on first use; failures as above.
  [[nodiscard]] static std::filesystem::path WebView2Data();

  // The access list of the protected folders; `webView` adds modify rights for users.
  [[nodiscard]] static platform::FolderSecurity BuildSecurity(bool webView);
  // Applies the list to an existing folder, replacing the folder with a new empty one when
  // the list cannot be applied; creates it (with parents) when missing.
  static void EnsureSecuredDirectory(const std::filesystem::path& folder, const platform::FolderSecurity& security);

  // Forgets every cached path (tests that move the machine root).
  static void ResetForTests();
};

}  // namespace vexil::shell
