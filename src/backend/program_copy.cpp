#include "backend/program_copy.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/system_directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/program_image.h"
#include "util/ascii_text.h"

namespace vexil::backend {
namespace {

namespace fs = std::filesystem;

// True when `file` holds `content` afterwards, or holds an older copy that cannot be replaced
// now (the copy is running); false when there is none.
bool Place(const fs::path& file, const std::string& content) {
  if (platform::ReadWholeFile(file) == content) return true;
  std::error_code ec;
  if (auto temp = platform::AtomicTempFile::Create(file, ec)) {
    if (temp->Write(content.data(), content.size(), ec) && temp->Commit(ec)) {
      fs::permissions(file, fs::perms::owner_all, ec);
      return true;
    }
  }
  return fs::is_regular_file(file, ec);
}

}  // namespace

std::optional<std::string> ProgramCopy::Refresh() noexcept {
  // One at a time: the start-up's refresh and a page request's can meet, and each makes the
  // folder its own (setting aside what it cannot take as such) and replaces files in it, so
  // one would pull the folder from under the other's writes.
  static std::mutex refreshing;
  try {
    const std::lock_guard lock(refreshing);
    const auto exe = platform::process::CurrentExecutablePath();
    if (!exe || exe->empty()) return std::nullopt;
    const auto source = platform::paths::ToPath(*exe);
    const auto folder = shell::SystemDirectories::ProtectedData() / platform::paths::ToPath(kFolderName);
    // One name whatever the user's copy is called ("tarvo-vexil (1).exe" after a second
    // download), so that the copy is refreshed, never joined by another.
    const auto extension = util::Lower(platform::paths::PathText(source.extension()));
    const auto target = folder / platform::paths::ToPath(std::string(kProgramName) + (extension == ".exe" ? ".exe" : ""));
    std::error_code ec;
    if (fs::equivalent(source, target, ec)) return platform::paths::PathText(target);
    const auto program = platform::ReadRunningProgram();
    if (!program) return std::nullopt;
    shell::SystemDirectories::EnsureSecuredDirectory(folder, shell::SystemDirectories::BuildSecurity());
    if (!Place(target, *program)) return std::nullopt;
    for (const char* companion : kCompanions) {
      if (const auto content = platform::ReadWholeFile(source.parent_path() / platform::paths::ToPath(companion))) {
        (void)Place(folder / platform::paths::ToPath(companion), *content);
      }
    }
    return platform::paths::PathText(target);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::backend
