#pragma once
// Folders whose access list the program sets itself: an owner, and a protected list of
// allow entries (inheritance from the parent blocked, nothing inherited copied).
//
// Trustees are well-known account identifiers in their text form. Here the list maps onto
// the folder's owner and mode: LocalSystem and Administrators stand for the program's own
// account (the owner, full control), Users for the owner's group; nobody else gets any
// access, and extended access lists (including inherited defaults) are removed. Every
// operation works on the folder itself and never follows a symbolic link.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexil::platform {

inline constexpr const char* kTrusteeLocalSystem = "S-1-5-18";
inline constexpr const char* kTrusteeAdministrators = "S-1-5-32-544";
inline constexpr const char* kTrusteeUsers = "S-1-5-32-545";

inline constexpr std::uint32_t kRightsFullControl = 0x1F01FF;
inline constexpr std::uint32_t kRightsModify = 0x301BF;

struct FolderAccessEntry {
  std::string Trustee;
  std::uint32_t Rights = 0;
  // Applies to subfolders and files as well as the folder.
  bool Inherit = true;
  bool operator==(const FolderAccessEntry&) const = default;
};

struct FolderSecurity {
  std::string Owner;
  std::vector<FolderAccessEntry> Entries;
  bool operator==(const FolderSecurity&) const = default;
};

// Applies owner and list to an existing folder. Throws std::system_error when the path is
// not a folder (also a link to one) or the owner or list cannot be set.
void ApplyFolderSecurity(const std::filesystem::path& folder, const FolderSecurity& security);

// Whether the folder itself (never a link) is owned by the program's account and nobody the
// list leaves out could have written into it. A folder made by another account, or left
// open to others, is not ours: what it holds may have been planted. Never throws.
[[nodiscard]] bool IsOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept;

// Creates the folder (with missing parents) and applies the list to it. Throws
// std::system_error on failure.
void CreateSecuredFolder(const std::filesystem::path& folder, const FolderSecurity& security);

// Removes a folder and everything below it without following links: a link found on the
// way (or the path itself being one) is removed, never its target. Throws std::system_error.
void RemoveFolderTree(const std::filesystem::path& folder);

// The POSIX mode a list maps to (for tests and diagnostics).
[[nodiscard]] unsigned FolderModeFor(const FolderSecurity& security) noexcept;

}  // namespace vexil::platform
