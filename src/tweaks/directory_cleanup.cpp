// The "deleteDirectory" action: the safety rule, the progress lines and the freed bytes.
#include <cmath>
#include <cstdio>

#include "core/system_directories.h"
#include "platform/file_tree.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/tweak_executor.h"

namespace vexil::tweaks {

namespace fs = std::filesystem;
namespace paths = platform::paths;

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool IsSeparator(char c) noexcept { return c == '\\' || c == '/'; }

// Without its trailing separator; a root ("C:\", "/") keeps its own.
std::string_view StripTrailing(std::string_view path) noexcept {
  const bool driveRoot = path.size() == 3 && path[1] == ':' && IsSeparator(path[2]);
  if (driveRoot || path.size() <= 1) return path;
  if (IsSeparator(path.back())) path.remove_suffix(1);
  return path;
}

bool SamePath(std::string_view a, std::string_view b, bool ignoreCase) noexcept {
  return ignoreCase ? text::EqualsIgnoringCase(a, b) : a == b;
}

bool EqualOrUnder(std::string_view path, std::string_view root, bool ignoreCase) {
  if (root.empty()) return false;
  root = StripTrailing(root);
  if (SamePath(path, root, ignoreCase)) return true;
  return path.size() > root.size() && IsSeparator(path[root.size()]) &&
         SamePath(path.substr(0, root.size()), root, ignoreCase);
}

std::string Known(platform::KnownFolder folder) {
  auto path = platform::KnownFolderPath(folder);
  return path ? platform::paths::PathText(*path) : std::string();
}

std::string Join(const std::string& base, std::initializer_list<std::string_view> names) {
  if (base.empty()) return {};
  std::string out = base;
  for (auto name : names) {
    out += paths::Separator();
    out.append(name);
  }
  return out;
}

struct Folders {
  std::vector<std::string> Protected;  // refused with everything above them
  std::string Own;                     // the program's own data: refused with everything below it too
  std::vector<std::string> Allowed;
};

// Built from the machine's folders on every call.
Folders CleanupFolders() {
  const auto local = Known(platform::KnownFolder::LocalAppData);
  const auto common = Known(platform::KnownFolder::CommonAppData);
  const auto windows = Known(platform::KnownFolder::Windows);
  Folders f;
  try {
    f.Own = platform::paths::PathText(shell::SystemDirectories::ProtectedData());
  } catch (...) {
    f.Own = Join(common, {"Tarvo Vexil"});
  }
  f.Protected = {local, common, Join(local, {"Microsoft"}), Join(local, {"Packages"}), Join(common, {"Microsoft"}), f.Own};
  f.Allowed = {Known(platform::KnownFolder::Temp), Join(windows, {"Temp"}), Join(windows, {"Prefetch"}),
               Join(windows, {"SoftwareDistribution", "Download"}), local, common};
  return f;
}

void Emit(const TweakExecutor::Services& services, const std::string& line) {
  try {
    if (services.EmitProgress) services.EmitProgress(line);
  } catch (...) {
  }
}

}  // namespace

bool TweakExecutor::IsEqualOrUnder(std::string_view path, std::string_view root) {
  return EqualOrUnder(path, root, true);
}

bool TweakExecutor::IsEqualOrAncestorOf(std::string_view path, std::string_view other) {
  if (other.empty()) return false;
  return EqualOrUnder(StripTrailing(other), path, true);
}

TweakExecutor::CleanupTarget TweakExecutor::IsSafeCleanupTarget(std::string_view path) {
  auto refuse = [](std::string reason) { return CleanupTarget{false, {}, std::move(reason)}; };
  if (text::Trim(path).empty() || path.find('%') != std::string_view::npos) {
    return refuse("unexpanded environment variable in path");
  }
  if (!paths::IsLocalAbsolutePath(path)) return refuse("not a local absolute path");
  const auto full = paths::NormalizeFullPath(path);
  if (!full) return refuse("invalid path");
  const auto folders = CleanupFolders();
  for (const auto& p : folders.Protected) {
    if (IsEqualOrAncestorOf(*full, p)) return refuse("target is or contains a protected directory");
  }
  // The program's own data (downloads, programs, profiles, its state) is no cache: emptying
  // any of it would lose what the user set up, so it is no cleanup location at all.
  if (IsEqualOrUnder(*full, folders.Own)) return refuse("outside the allowed cleanup locations");
  // Where names differ by case, a folder only matches a root written the same way.
  const bool ignoreCase = paths::IgnoresCase();
  for (const auto& root : folders.Allowed) {
    if (EqualOrUnder(*full, root, ignoreCase)) return CleanupTarget{true, *full, {}};
  }
  return refuse("outside the allowed cleanup locations");
}

std::string TweakExecutor::FormatBytes(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value *= 1.0 / 1024;
    ++unit;
  }
  const int decimals = (value >= 100 || unit == 0) ? 0 : (value >= 10 ? 1 : 2);
  // Halves round away from zero, as the page rounds them. The value is a whole number of
  // bytes over a power of two, so scaling it by 10 or 100 is exact and std::round sees the
  // true half.
  const double scale = decimals == 0 ? 1 : (decimals == 1 ? 10 : 100);
  const auto scaled = static_cast<long long>(std::round(value * scale));
  char buffer[48];
  if (decimals == 0) {
    std::snprintf(buffer, sizeof buffer, "%lld %s", scaled, kUnits[unit]);
  } else {
    const auto whole = scaled / static_cast<long long>(scale);
    const auto fraction = scaled % static_cast<long long>(scale);
    std::snprintf(buffer, sizeof buffer, "%lld.%0*lld %s", whole, decimals, fraction, kUnits[unit]);
  }
  return buffer;
}

void TweakExecutor::ExecuteDeleteDirectory(const DeleteDirectoryAction& action, const Services& services) noexcept {
  try {
    const auto expanded = paths::ExpandEnvironmentVariables(action.Path.value_or(""));
    const auto target = IsSafeCleanupTarget(expanded);
    if (!target.Accepted) {
      Emit(services, "Refused to clean " + expanded + ": " + target.Reason);
      return;
    }
    const auto& folder = target.FullPath;
    if (!platform::files::Exists(platform::paths::ToPath(folder))) {
      Emit(services, "Skipped (not present): " + folder);
      return;
    }
    // The walk opens the folder from the root of its path down and refuses a link at any
    // part, so a link on the way ends the action with its error line.
    // Freed bytes are those of the files deleted whose last link went, so that a tree that
    // cannot be measured whole (an unreadable folder) or shares its files with another place
    // still counts what deleting really gave back.
    Emit(services, "Scanning " + folder + std::string(kEllipsis));
    Emit(services, "Deleting " + folder + std::string(kEllipsis));
    const auto outcome = platform::files::DeleteContents(platform::paths::ToPath(folder), action.Recursive);
    if (outcome.Error) {
      Emit(services, "Error: " + *outcome.Error);
      return;
    }
    const auto freed = outcome.FreedBytes;
    if (freed > 0 && services.RecordFreed) services.RecordFreed(freed);
    // An entry that could not be deleted (in use, refused, vanished) stays without a word:
    // the line says what was freed, and the folder's next cleanup tries the rest again.
    Emit(services, "Freed " + FormatBytes(freed) + " from " + folder);
  } catch (const std::exception& e) {
    Emit(services, std::string("Error: ") + e.what());
  } catch (...) {
    Emit(services, "Error: unknown failure");
  }
}

}  // namespace vexil::tweaks
