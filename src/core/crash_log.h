#pragma once
// The local crash log, "crash-log.txt" in the protected data folder (the user's temporary
// folder when that cannot be had).
//
// Each entry is a header line "===== <UTC time> | <version> | <context> =====", the
// exception's diagnostic text, and a blank line; lines end in CR LF and a new file starts
// with the UTF-8 byte-order mark. A file above 1 MiB is started afresh. Appends are
// serialised within the process by a lock and across processes by a file lock, so entries
// never interleave. Writing never fails the caller.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::shell {

inline constexpr std::string_view kAppVersion = "2026.714.3";

// One exception of a chain (the outer one first, then each nested one).
struct ExceptionLink {
  std::string FullType;   // namespace-qualified, e.g. "vexil::ArgumentError"
  std::string ShortType;  // the stable short name, e.g. "ArgumentError"
  std::string Message;
  std::optional<std::string> StackTrace;
};

// The exception and its nested exceptions (std::nested_exception), at most `limit` links
// after the outer one. Secrets the session holds are removed from every text. Never throws.
[[nodiscard]] std::vector<ExceptionLink> WalkExceptionChain(const std::exception_ptr& error,
                                                            std::size_t limit = 64) noexcept;

// Replaces the secrets of the current session (the session token, the catalog key in its
// Base64 form), those of the secret source and of every live ScopedSecret, and the values
// of credential headers in a text, so that they never reach a log or report. Secrets
// shorter than 8 characters are left alone: they are no tokens, and replacing them would
// spoil ordinary text.
void RedactSecrets(std::string& text) noexcept;

// Secrets kept above this library (the stored refresh token), read at each redaction. The
// backend installs it at start-up; an empty function removes it. It must not throw.
using SecretSource = std::function<std::vector<std::string>()>;
void SetSecretSource(SecretSource source);

// Keeps one secret text (a one-time login token, a refresh token in flight) out of every log
// and report while the guard lives. Texts shorter than 8 characters are not tracked.
class ScopedSecret {
public:
  explicit ScopedSecret(std::string_view secret) noexcept;
  ~ScopedSecret();
  ScopedSecret(const ScopedSecret&) = delete;
  ScopedSecret& operator=(const ScopedSecret&) = delete;

private:
  std::uint64_t id_ = 0;
};

// Keeps a stack trace for one exception (the fatal path captures it where the exception
// escaped); the chain walk then gives it to that exception.
void AttachStackTrace(const std::exception_ptr& error, std::string trace) noexcept;

class CrashLog {
public:
  static constexpr std::uintmax_t kMaxSize = 1'048'576;

  // Appends one entry for the exception (may be null) and context. Never throws.
  static void Write(const std::exception_ptr& error, std::string_view context) noexcept;

  // The full text of one entry, with the time given.
  [[nodiscard]] static std::string BuildEntry(const std::exception_ptr& error, std::string_view context,
                                              std::chrono::system_clock::time_point now);
  // The exception's diagnostic text: type and message, the nested chain, the stack trace.
  [[nodiscard]] static std::string DiagnosticText(const std::exception_ptr& error);

  // Where entries go: the protected data folder's "crash-log.txt", else the temporary
  // folder's; none when neither folder can be had.
  [[nodiscard]] static std::optional<std::filesystem::path> ResolvePath() noexcept;
};

}  // namespace vexil::shell
