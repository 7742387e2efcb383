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
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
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

// Secures an existing folder of the program's own through the one handle it checked, so
// the folder found to be its own is the folder secured. False, with nothing changed, when it
// is not its own (IsOwnFolder) or the list cannot be applied. Never throws.
[[nodiscard]] bool SecureOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept;

// Makes the folder anew (missing parents too): under a fresh random name beside it, secured
// through the handle it was made with, then renamed into place only while nothing stands
// there, so the program never takes over a folder somebody else put in its place. Throws
// std::system_error, with std::errc::file_exists when something took the place first
// (nothing of the new folder is left behind then).
void CreateSecuredFolder(const std::filesystem::path& folder, const FolderSecurity& security);

// What is thrown when a folder cannot be made the program's own because something else keeps
// putting its own in the folder's place: every round of making it was lost, or what was set
// aside from the place before cannot be removed to make room for one more copy. Its `Folder`
// is the folder that could not be made.
class FolderKeptTakenError : public std::system_error {
public:
  FolderKeptTakenError(const std::filesystem::path& folder, const std::string& what);
  [[nodiscard]] const std::filesystem::path& Folder() const noexcept { return folder_; }

private:
  std::filesystem::path folder_;
};

// Makes sure the folder is the program's own and secured with the list: an own folder keeps
// its content; anything else standing there (another account's folder, one others could
// write, a link, a file) is set aside (SetAsideFolder) and a new, empty folder is made. A
// place that keeps being taken while the folder is made is given up after a few rounds
// (FolderKeptTakenError). Throws std::system_error.
void EnsureOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security);

// Moves what stands at `folder` (a link itself, never its target) to
// "<name>.untrusted-<time>-<random>" beside it and returns that path; removes it, giving an
// empty path, when it cannot be moved. Older copies are removed first, so that with the new
// one no more than kSetAsideKept stand there; when they cannot be (they are somebody else's
// to keep), nothing is moved and FolderKeptTakenError is thrown. Throws std::system_error
// when neither moving nor removing works.
std::filesystem::path SetAsideFolder(const std::filesystem::path& folder);

// How many set-aside copies of one folder are kept.
inline constexpr std::size_t kSetAsideKept = 3;

// Whether `path` and every folder from `top` down to it are the program's own: none a link,
// each owned by the program's account and writable by nobody else (a folder the list lets
// the users' group write counts as written by others). `path` may be a folder or a regular
// file and must lie below `top` (or be it). What is cached there is trusted only then: a
// folder that anybody else owned or could write may hold what they planted. Never throws.
[[nodiscard]] bool IsOwnPath(const std::filesystem::path& top, const std::filesystem::path& path) noexcept;

// The steps of making a folder at which tests act as a rival: before anything is made at the
// place, and once the new folder is secured but not yet in place.
enum class FolderStep { BeforeCreate, BeforePlace };
// Tests: called at each step with the folder being made; an empty function removes it.
void SetFolderStepHookForTests(std::function<void(FolderStep, const std::filesystem::path&)> hook);

// Removes a folder and everything below it without following links: a link found on the
// way (or the path itself being one) is removed, never its target. Throws std::system_error.
void RemoveFolderTree(const std::filesystem::path& folder);

// The POSIX mode a list maps to (for tests and diagnostics).
[[nodiscard]] unsigned FolderModeFor(const FolderSecurity& security) noexcept;

}  // namespace vexil::platform
