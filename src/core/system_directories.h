#pragma once
// The well-known folders of the program, looked up once per process.
//
// `ProtectedData` (ProgramData joined with "Tarvo Vexil") and `WebView2Data` (its "WebView2"
// subfolder) are created, or re-secured, on first use with the program's own access list:
// full control for the system and administrators (the program's account) only, plus modify
// rights for users on the web-view folder. A folder that was there before and is not the
// program's own (another account made it, or left it open to others), or whose list cannot
// be applied, is set aside under a new name, never trusted, and made anew, empty.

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
  // Applies the list to an existing folder of the program's own; sets any other existing
  // folder (or one whose list cannot be applied) aside and makes a new empty one; creates
  // it (with parents) when missing. Throws std::system_error.
  static void EnsureSecuredDirectory(const std::filesystem::path& folder, const platform::FolderSecurity& security);
  // Moves the folder (or a link in its place) to "<name>.untrusted-<random>" beside it and
  // returns that path; removes it, giving an empty path, when it cannot be moved. Throws
  // std::system_error when neither works.
  static std::filesystem::path SetAside(const std::filesystem::path& folder);

  // Forgets every cached path (tests that move the machine root).
  static void ResetForTests();
};

}  // namespace vexil::shell
