// Making a folder the program can trust, the same on every system: what stands in its place
// and is not its own is set aside, and the new folder is made where nobody can take it over.
#include "platform/file_security.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/common/file_security_system.h"
#include "platform/crypto.h"
#include "platform/paths.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

std::mutex g_hookMutex;
std::function<void(FolderStep, const fs::path&)> g_hook;

// Rounds of setting aside what keeps taking the folder's place before giving up: a rival
// that wins every round can stop the program, never make it trust the rival's folder.
constexpr int kRounds = 8;

constexpr std::string_view kSetAsideMark = ".untrusted-";

// The time part of a set-aside copy's name (16 hexadecimal digits of nanoseconds); 0 for a
// name of another form, which counts as the oldest.
std::uint64_t SetAsideTime(std::string_view suffix) {
  if (suffix.size() < 17 || suffix[16] != '-') return 0;
  std::uint64_t value = 0;
  for (char c : suffix.substr(0, 16)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Removes all but the newest `keep` copies set aside from `folder`, without following links.
// What cannot be removed stays. Returns how many copies are left.
std::size_t PruneSetAside(const fs::path& folder, std::size_t keep) {
  const std::string prefix = paths::PathText(folder.filename()) + std::string(kSetAsideMark);
  std::vector<std::pair<std::uint64_t, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = paths::PathText(it->path().filename());
    if (name.starts_with(prefix)) copies.emplace_back(SetAsideTime(std::string_view(name).substr(prefix.size())), it->path());
  }
  if (copies.size() <= keep) return copies.size();
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::size_t left = copies.size();
  for (std::size_t i = keep; i < copies.size(); ++i) {
    try {
      RemoveFolderTree(copies[i].second);
    } catch (const std::system_error&) {
      std::error_code removeError;
      fs::remove(copies[i].second, removeError);  // a plain file or link set aside
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(copies[i].second, ec))) --left;
  }
  return left;
}

}  // namespace

void SetFolderStepHookForTests(std::function<void(FolderStep, const fs::path&)> hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
}

void FolderStepReached(FolderStep step, const fs::path& folder) {
  std::function<void(FolderStep, const fs::path&)> hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = g_hook;
  }
  if (hook) hook(step, folder);
}

FolderKeptTakenError::FolderKeptTakenError(const fs::path& folder, const std::string& what)
    : std::system_error(std::make_error_code(std::errc::file_exists), what), folder_(folder) {}

fs::path SetAsideFolder(const fs::path& folder) {
  // Room for this copy first: a rival whose copies cannot be removed must not make every
  // start leave more of them.
  if (PruneSetAside(folder, kSetAsideKept - 1) >= kSetAsideKept)
    throw FolderKeptTakenError(folder, "Cannot set aside what stands at " + paths::PathText(folder) +
                                           ": the copies set aside before cannot be removed");
  const auto random = crypto::RandomHex(8);
  if (!random)
    throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot set aside " + paths::PathText(folder));
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  char time[17];
  std::snprintf(time, sizeof time, "%016llx", static_cast<unsigned long long>(now));
  auto aside = folder;
  aside += paths::ToPath(std::string(kSetAsideMark) + time + "-" + *random);
  std::error_code ec;
  // A rename moves a planted link itself, never what it points at.
  fs::rename(folder, aside, ec);
  if (ec) {
    // What cannot be moved is removed, again without following a link.
    RemoveFolderTree(folder);
    aside.clear();
  }
  return aside;
}

void EnsureOwnFolder(const fs::path& folder, const FolderSecurity& security) {
  // Something that took the place counts as standing there, even where the system cannot
  // tell it exists (a dangling reparse point, which MinGW's status follows).
  bool taken = false;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ec;
    if (taken || fs::exists(fs::symlink_status(folder, ec))) {
      if (SecureOwnFolder(folder, security)) return;
      SetAsideFolder(folder);
    }
    FolderStepReached(FolderStep::BeforeCreate, folder);
    try {
      CreateSecuredFolder(folder, security);
      return;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists) throw;
      taken = true;
    }
  }
  throw FolderKeptTakenError(folder, "Cannot make " + paths::PathText(folder) + ": something else keeps taking its place");
}

}  // namespace vexil::platform
