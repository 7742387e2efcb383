/*
 * Gives the path code its Linux answers: text and paths convert unchanged, letter case counts, and
 * only normalizing rewrites a path.
 */
#include "platform/paths.h"

#include <cstdlib>

#include "platform/common/paths_system.h"

namespace vexil::platform::paths {

std::filesystem::path ToPath(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string PathText(const std::filesystem::path& path) { return path.string(); }

std::optional<std::string> EnvironmentValue(std::string_view name) {
  if (const char* env = std::getenv(std::string(name).c_str())) return env;
  return std::nullopt;
}

char Separator() noexcept { return '/'; }

bool IgnoresCase() noexcept { return false; }

// Either slash counts as a separator, so "\tmp" passes, but two leading ones, as in
// "//server/share", are refused.
bool IsLocalAbsolutePath(std::string_view text) noexcept {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  if (text.empty() || !isSep(text[0])) return false;
  return text.size() < 2 || !isSep(text[1]);
}

std::optional<std::string> NormalizeFullPath(std::string_view text) {
  // A system call would end the path at a NUL and so use a different name.
  if (!IsLocalAbsolutePath(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  return CollapseParts(text, 0, "", '/');
}

std::string LongPathName(std::string_view text) { return std::string(text); }

}  // namespace vexil::platform::paths
