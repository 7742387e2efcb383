#pragma once
// The well-known folders of the program, looked up once per process.
//
// `ProtectedData` (ProgramData joined with "Tarvo Vexil") and `WebView2Data` (a folder of the
// logon session in its "WebView2" subfolder) are created, or re-secured, on first use with
// the program's own access list: full control for the system and administrators (the
// program's account) only, on the web-view folders too. A folder that was there before and is not the
// program's own (another account made it, or left it open to others), or whose list cannot
// be applied, is set aside under a new name, never trusted, and made anew, empty, in a way
// that nobody can swap their own folder in while it is made.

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
  // The web-view data folder of this logon session below ProtectedData ("WebView2", then
  // "session-" and the session's number), ensured on first use; failures as above.
  [[nodiscard]] static std::filesystem::path WebView2Data();

  // The access list of the protected folders, the web view's among them.
  [[nodiscard]] static platform::FolderSecurity BuildSecurity();
  // Keeps an existing folder of the program's own (re-secured through the handle that found
  // it so); sets anything else standing there aside and makes a new, empty folder under a
  // fresh name, renamed into place only while nothing stands there; creates missing parents.
  // Throws std::system_error, also when the place keeps being taken.
  static void EnsureSecuredDirectory(const std::filesystem::path& folder, const platform::FolderSecurity& security);
  // Moves the folder (or a link in its place) to "<name>.untrusted-<time>-<random>" beside it
  // and returns that path, keeping the newest few such copies; removes it, giving an empty
  // path, when it cannot be moved. Throws std::system_error when neither works.
  static std::filesystem::path SetAside(const std::filesystem::path& folder);
  // Whether `path` lies in the protected data folder and it and every folder from there
  // down to it are the program's own and writable by nobody else: only then is what is
  // cached there trusted. Never throws (a folder that cannot be ensured gives false).
  [[nodiscard]] static bool IsOwnProtectedPath(const std::filesystem::path& path) noexcept;

  // Forgets every cached path (tests that move the machine root).
  static void ResetForTests();
};

}  // namespace vexil::shell
