/*
 * Answers whether the process counts as elevated from a setting, not from the kernel: the
 * environment variable first, then a one-word file under the machine root that SetMachineElevation
 * writes. Each query reads the setting afresh.
 */
#include "platform/tokens.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/machine_root.h"

namespace vexil::platform::tokens {
namespace {

// Reads the elevation the machine root gives this process; none when unreadable.
std::optional<std::uint32_t> ReadElevation() {
  if (const char* env = std::getenv(std::string(kElevationVariable).c_str()); env && *env) {
    std::string_view value(env);
    if (value == "elevated") return 1;
    if (value == "limited") return 0;
    // An unknown word ends the search here; the file is not consulted.
    return std::nullopt;
  }
  const auto file = MachineRoot() / "tokens" / "elevation";
  std::error_code ec;
  // A missing file means elevated (1), while a failed check, which sets ec, means unknown.
  if (!std::filesystem::exists(file, ec)) return ec ? std::nullopt : std::optional<std::uint32_t>(1);
  std::ifstream in(file);
  std::string word;
  if (!in || !(in >> word)) return std::nullopt;
  if (word == "elevated") return 1;
  if (word == "limited") return 0;
  return std::nullopt;
}

}  // namespace

std::optional<ProcessToken> ProcessToken::OpenCurrent(std::uint32_t desiredAccess) noexcept {
  return ProcessToken(desiredAccess);
}

std::optional<std::uint32_t> ProcessToken::Elevation() const noexcept {
  if (!open_ || (access_ & kTokenQuery) == 0) return std::nullopt;
  try {
    return ReadElevation();
  } catch (...) {
    return std::nullopt;
  }
}

// A non-empty environment variable still overrides what is written here.
bool SetMachineElevation(bool elevated) noexcept {
  try {
    const auto dir = MachineRoot() / "tokens";
    std::filesystem::create_directories(dir);
    const auto tmp = dir / "elevation.tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << (elevated ? "elevated" : "limited") << "\n";
      // Flushing before the rename lets a failed write return with the previous setting still in
      // place.
      if (!out.flush()) return false;
    }
    // Renaming within one folder replaces the file in one step, so readers never meet a
    // half-written word.
    std::filesystem::rename(tmp, dir / "elevation");
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::platform::tokens
