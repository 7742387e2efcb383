#pragma once
// The per-user credential store and per-user data protection.
//
// Credentials are generic entries of the current user, found by target name. Here they live
// in a credential file under the user's config folder in the machine root
// (users/<user>/.config/tarvo-vexil/credentials), mode 0600, every entry sealed with a
// per-user key kept beside it in a 0600 key file. Writes are crash-safe (temporary file,
// fsync, rename) and two processes of the program share the file safely (an advisory lock
// around every read-modify-write).
//
// Data protection seals bytes so that only this user in this process can open them again;
// the program uses it for secrets that it keeps in memory only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secure_buffer.h"

namespace vexil::platform {

// The name of the user the process runs as: VEXIL_USER_NAME when set (tests stand in for
// another user with it), otherwise the account name of the effective user.
[[nodiscard]] std::string CurrentUserName();

// The folder that holds the current user's credential and key files.
[[nodiscard]] std::filesystem::path CredentialFolder();

// The most bytes an entry's blob may hold in the system's credential store (Windows refuses
// more; the file store here takes any size).
inline constexpr std::size_t kCredentialBlobLimit = 2560;

// Creates or replaces an entry. False when the target name is empty or holds a control
// character, or when the store could not be written; the stored file is then unchanged.
[[nodiscard]] bool CredentialWrite(std::string_view target, std::span<const std::uint8_t> blob) noexcept;

// The entry's blob; none when it is absent or cannot be read or opened (for example an entry
// sealed with another user's key).
[[nodiscard]] std::optional<SecureBuffer> CredentialRead(std::string_view target) noexcept;

// Deletes an entry. False when it was absent or the store could not be written.
[[nodiscard]] bool CredentialDelete(std::string_view target) noexcept;

// True once after stored secrets were lost to damage: a damaged per-user key set aside and
// replaced (the entries sealed with it went aside too), or entries of the store that could not
// be read (every sound entry is kept); false afterwards and on systems that keep no key file.
[[nodiscard]] bool TakeCredentialKeyNotice() noexcept;

// Result of a protect or unprotect: the output bytes, or the error number of the failure.
struct DataProtectionResult {
  std::optional<SecureBuffer> Data;
  int ErrorCode = 0;
};

inline constexpr int kErrorInvalidData = 13;
inline constexpr int kErrorRandomSource = 8;

// Protects (true) or unprotects (false) bytes for the current user. Unprotecting fails with
// kErrorInvalidData for bytes that this user did not protect in this process.
[[nodiscard]] DataProtectionResult TransformUserData(std::span<const std::uint8_t> data, bool protect) noexcept;

}  // namespace vexil::platform
