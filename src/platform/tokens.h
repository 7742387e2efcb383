#pragma once
// Process tokens: whether this process runs elevated.
//
// On this machine a process is elevated when the machine root says so: the file
// "tokens/elevation" reads "elevated" or "limited"; without the file every process is
// elevated. A program started through the shell's "runas" verb is elevated whatever the file
// says (the process layer marks it in its environment). Any other content of the file is a
// token that cannot be read.
//
// No operation throws.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexil::platform::tokens {

inline constexpr std::uint32_t kTokenQuery = 8;            // TOKEN_QUERY
inline constexpr std::uint32_t kTokenElevationClass = 20;  // TokenElevation

// The environment variable by which a "runas" start hands its elevation to the new process.
inline constexpr std::string_view kElevationVariable = "VEXIL_TOKEN_ELEVATION";

// An open token of this process. Move-only; closed when dropped.
class ProcessToken {
public:
  // Opens the current process's token with the given rights; none when that fails.
  [[nodiscard]] static std::optional<ProcessToken> OpenCurrent(std::uint32_t desiredAccess) noexcept;

  ProcessToken(ProcessToken&& other) noexcept : open_(other.open_), access_(other.access_) { other.open_ = false; }
  ProcessToken& operator=(ProcessToken&& other) noexcept {
    open_ = other.open_;
    access_ = other.access_;
    other.open_ = false;
    return *this;
  }
  ~ProcessToken() = default;

  // The TokenElevation value: non-zero when elevated. None when the token cannot be read or
  // was not opened for query.
  [[nodiscard]] std::optional<std::uint32_t> Elevation() const noexcept;

private:
  ProcessToken(std::uint32_t access) noexcept : open_(true), access_(access) {}
  bool open_ = false;
  std::uint32_t access_ = 0;
};

// The machine's own administration (seeding, tests): writes "tokens/elevation". On Windows the
// system alone decides a token's elevation: true only when this process already has the one asked.
[[nodiscard]] bool SetMachineElevation(bool elevated) noexcept;

}  // namespace vexil::platform::tokens
