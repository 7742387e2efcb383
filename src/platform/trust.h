#pragma once
// The trust provider for signed executables: verifies the embedded Authenticode signature
// of a PE file and names its signer.
//
// On Windows the system's trust provider is asked first (no revocation test): a file it trusts
// is trusted. Otherwise, and everywhere else, our own reader decides: a file is trusted when
// its signature's content digest matches the file, the signature is valid for the signer's
// certificate, that certificate carries the code-signing usage, and it chains (through
// authorities that allow code signing) to a code-signing root the machine trusts and is
// valid now. On Windows a file the system trusts is still refused when its signer's
// certificate does not name the code-signing usage. Our reader makes no revocation test and reads no time stamps (an expired signer
// is not trusted).
//
// Our reader's trusted roots: the PEM certificates in the machine root's
// "trust/code-signing-roots.pem" only; the system's store of web-server roots vouches for no
// program.
//
// No operation throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::platform::trust {

// Statuses of a verification, as the trust provider reports them.
inline constexpr std::uint32_t kTrusted = 0;
inline constexpr std::uint32_t kSubjectFormUnknown = 0x800B0003;  // not a PE file / unreadable
inline constexpr std::uint32_t kNoSignature = 0x800B0100;
inline constexpr std::uint32_t kCertExpired = 0x800B0101;
inline constexpr std::uint32_t kCertChaining = 0x800B010A;
inline constexpr std::uint32_t kUntrustedRoot = 0x800B0109;
inline constexpr std::uint32_t kWrongUsage = 0x800B0110;
inline constexpr std::uint32_t kBadDigest = 0x80096010;
inline constexpr std::uint32_t kFileNotFound = 0x80070002;

// Verifies the file's embedded signature; kTrusted or the reason it is not trusted.
[[nodiscard]] std::uint32_t VerifyEmbeddedSignature(const std::filesystem::path& file) noexcept;

// The naming parts of a signer certificate's subject, as written there (UTF-8).
struct SignerName {
  std::vector<std::string> CommonNames;
  std::vector<std::string> Organizations;
};

// Verifies as above and, when the file is trusted, names the signer of the signature that
// was verified: the certificate that signed the checked content and passed the chain test,
// read in the same pass over the file. `signer` is left empty otherwise.
[[nodiscard]] std::uint32_t VerifyEmbeddedSignature(const std::filesystem::path& file, SignerName& signer) noexcept;

// True only when the file is trusted and the publisher its signer certificate names equals
// `publisher`, ignoring ASCII letter case: the one organisation of the subject, or, without
// any, its one common name (a subject with two of the deciding part names no publisher, so no
// second name can ride along). A name that merely contains the publisher does not match.
// False for an empty publisher.
[[nodiscard]] bool IsSignedBy(const std::filesystem::path& file, std::string_view publisher) noexcept;

// The subject of the embedded signature's signer certificate, most specific part first
// ("CN=Tarvo Test Signer, O=Tarvo Test Signer, L=Somewhere, C=FI"); none when the file has
// no readable signature. Reading the subject does not verify anything.
[[nodiscard]] std::optional<std::string> SignerSubject(const std::filesystem::path& file) noexcept;

// Where the machine's own trusted code-signing roots are kept.
[[nodiscard]] std::filesystem::path CodeSigningRootsFile();

}  // namespace vexil::platform::trust
