#include "features/downloads/download_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/crash_log.h"
#include "core/http_helper.h"
#include "core/native_dialog.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "features/downloads/authenticode_verifier.h"
#include "features/downloads/catalogs.h"
#include "features/downloads/download_paths.h"
#include "features/downloads/zip_archive.h"
#include "platform/crypto.h"
#include "platform/file_security.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/shell_execute.h"
#include "tweaks/power_plan_service.h"
#include "tweaks/process_helper.h"
#include "util/ascii_text.h"
#include "util/scope_exit.h"
#include "util/thread_pool.h"
#include "platform/paths.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;

using util::EqualsIgnoringCase;
using util::Lower;

std::string_view Trim(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

bool Given(const std::optional<std::string>& text) { return text && !text->empty(); }

// One lock per download target, so two downloads of one program never share its folder.
std::mutex& LockFor(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

fs::path ProtectedSubfolder(std::string_view name) {
  auto folder = shell::SystemDirectories::ProtectedData() / platform::paths::ToPath(name);
  fs::create_directories(folder);
  return folder;
}

// A name for our own working files beside the real ones; a leading dot keeps it apart from
// every name the server may give (download_paths.h refuses those).
std::string WorkName(std::string_view stem, std::string_view kind) {
  const auto random = platform::crypto::RandomHex(8);
  if (!random) throw std::system_error(std::make_error_code(std::errc::io_error), "random");
  return "." + std::string(stem) + "." + std::string(kind) + "-" + *random;
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether `text` (lower case) begins with the tag `name`: "<name" then the tag's end or
// white space.
bool OpensTag(std::string_view text, std::string_view name) {
  if (!text.starts_with('<') || !text.substr(1).starts_with(name)) return false;
  if (text.size() == name.size() + 1) return true;
  const char next = text[name.size() + 1];
  return next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next));
}

// A server that answers with its error page and status 200 still sends a web page: a reply
// declared as HTML, or whose body's first tag (after a byte-order mark, white space,
// comments and an XML declaration) is a doctype of HTML or an element pages open with. XML
// of other kinds (a profile for another program) is data.
bool LooksLikeWebPage(const fs::path& file, const shell::HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoringCase(name, "Content-Type")) continue;
    const std::string type = Lower(Trim(std::string_view(value).substr(0, value.find(';'))));
    if (type == "text/html" || type == "application/xhtml+xml") return true;
  }
  std::ifstream in(file, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::string lower = Lower(head);
  std::string_view text = lower;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (;;) {
    text = Trim(text);
    const std::string_view close = text.starts_with("<!--") ? "-->" : text.starts_with("<?") ? "?>" : "";
    if (close.empty()) break;
    const auto end = text.find(close);
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + close.size());
  }
  // The elements an error page opens with; any other first tag is not taken for a page.
  static constexpr std::array<std::string_view, 24> kPageTags = {
      "html", "head",  "body",   "title", "meta", "link", "script", "style", "base", "noscript", "div",    "p",
      "h1",   "h2",    "h3",     "pre",   "center", "table", "span", "a",    "b",    "br",       "hr",     "iframe"};
  if (text.starts_with("<!doctype") && Trim(text.substr(9)).starts_with("html")) return true;
  return std::any_of(kPageTags.begin(), kPageTags.end(), [&](std::string_view tag) { return OpensTag(text, tag); });
}

// Fetches the url into `destination`, which it replaces only with a whole file that is not
// a web page.
void Fetch(const std::string& url, const fs::path& destination, const ProgressSink& progress) {
  const fs::path temp = destination.parent_path() / platform::paths::ToPath(WorkName(platform::paths::PathText(destination.filename()), "download"));
  auto cleanup = scope_exit([&] { DownloadService::TryDeleteFile(temp); });
  const auto headers = shell::HttpHelper::DownloadFile(url, platform::paths::PathText(temp), progress);
  if (LooksLikeWebPage(temp, headers))
    throw DownloadContentError("The server sent a web page instead of the file at " + url + ".");
  fs::rename(temp, destination);
  cleanup.release();
}

// Moves everything below `from` over the same paths below `to`: folders are merged, files
// replace files. What `to` held beyond the archive's content stays.
void MergeInto(const fs::path& from, const fs::path& to) {
  const auto listing = platform::files::ListTree(from, false);
  if (listing.Error) throw std::system_error(std::make_error_code(std::errc::io_error), *listing.Error);
  for (const auto& entry : listing.Entries) {
    const fs::path target = to / entry.Path.filename();
    const bool targetIsFolder = fs::is_directory(fs::symlink_status(target)) && !platform::files::IsLink(target);
    if (entry.Kind == platform::files::EntryKind::Folder) {
      if (Exists(target) && !targetIsFolder) platform::RemoveFolderTree(target);
      fs::create_directories(target);
      MergeInto(entry.Path, target);
    } else {
      if (targetIsFolder || platform::files::IsLink(target)) platform::RemoveFolderTree(target);
      fs::rename(entry.Path, target);
    }
  }
}

std::string MessageOf(const std::exception_ptr& error) { return DescribeException(error).Message; }

// How a refusal names a file below `top`: by its own path there, never by where a link leads.
std::string NameBelow(const fs::path& file, const fs::path& top) {
  const auto relative = file.lexically_relative(top);
  return platform::paths::PathText(relative.empty() || relative == "." ? file.filename() : relative);
}

// Throws unless what the download at `path` (below the root) would run with passes the start
// test now (ProcessHelper::UntrustedAtStart, which a command naming the download also runs).
void VerifyStart(const fs::path& root, const fs::path& path) {
  const auto failing = tweaks::ProcessHelper::UntrustedAtStart(root, path);
  if (!failing) return;
  // The download itself failing is told in the words of a failed start; a file beside it is named.
  if (*failing == path) throw DownloadVerificationError(std::string(kSignatureFailedText));
  throw DownloadVerificationError(std::string(kSignatureFailedText) + " (" + NameBelow(*failing, root) + ")");
}

// Puts the filled staging folder in the place of `folder`, the earlier one under `old` until the
// caller removes it; a failed move puts the earlier one back.
void SwapInFolder(const fs::path& staging, const fs::path& folder, const fs::path& old) {
  const bool hadOld = Exists(folder);
  if (hadOld) fs::rename(folder, old);
  try {
    fs::rename(staging, folder);
  } catch (...) {
    if (hadOld) {
      std::error_code ec;
      fs::rename(old, folder, ec);
    }
    throw;
  }
}

}  // namespace

fs::path DownloadService::DownloadsRoot() { return ProtectedSubfolder("downloads"); }

void DownloadService::TryDeleteFile(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
  } catch (...) {
  }
}

void DownloadService::TryDeletePath(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
      platform::RemoveFolderTree(path);
    } else {
      fs::remove(path, ec);
    }
  } catch (...) {
  }
}

std::string DownloadService::ComputeSha256(const fs::path& file) {
  auto digest = platform::crypto::Sha256File(file);
  if (!digest) throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot read " + platform::paths::PathText(file));
  std::string hex = platform::crypto::ToHex(*digest);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string DownloadService::CacheKey(std::string_view url, std::string_view version,
                                      const std::optional<std::string>& sha256) {
  return std::string(url) + "|" + std::string(version) + "|" + sha256.value_or("");
}

void DownloadService::LaunchProcess(const fs::path& executable, const std::optional<std::string>& arguments) {
  auto started = platform::ShellExecuteProgram(platform::paths::PathText(executable), arguments.value_or(""),
                                               platform::paths::PathText(executable.parent_path()));
  if (!started.Started) throw LaunchError(started.Error.empty() ? "The program could not be started." : started.Error);
}

void DownloadService::Download(const std::string& url, const std::string& fileName, bool launch,
                               const std::optional<std::string>& archiveFileName, const ProgressSink& download,
                               const ProgressSink& extraction) {
  if (!IsSafeRelativePath(fileName))
    throw ArgumentError("The download's file name \"" + fileName + "\" is not a name inside the downloads folder.");
  if (archiveFileName && !IsSafeFileName(*archiveFileName))
    throw ArgumentError("The download's archive name \"" + *archiveFileName + "\" is not a file name.");
  const fs::path root = DownloadsRoot();
  const fs::path target = *JoinSafe(root, fileName);
  const fs::path downloadPath = archiveFileName ? root / platform::paths::ToPath(*archiveFileName) : target;
  // Downloads of one file take turns, others run at once: a slow tool holds up no other.
  // An archive's download is its own file, and what it unpacks the target names.
  std::mutex& targetLock = LockFor("download:" + Lower(platform::paths::PathText(target)));
  std::mutex& fileLock = LockFor("download:" + Lower(platform::paths::PathText(downloadPath)));
  std::unique_lock first(targetLock, std::defer_lock);
  std::unique_lock second(fileLock, std::defer_lock);
  if (&targetLock == &fileLock) {
    first.lock();
  } else {
    std::lock(first, second);
  }

  std::exception_ptr last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      if (!Exists(target)) {
        fs::create_directories(downloadPath.parent_path());
        Fetch(url, downloadPath, download);
      }
      if (archiveFileName) {
        const fs::path staging = root / platform::paths::ToPath(WorkName("archive", "unpack"));
        auto cleanup = scope_exit([&] { TryDeletePath(staging); });
        UnpackZip(downloadPath, staging, extraction);
        // The archive fills only the folder its target has to itself (a target directly in
        // the root: only that file), never the root that every download shares.
        const auto own = *target.lexically_relative(root).begin();
        const auto listing = platform::files::ListTree(staging, false);
        for (const auto& entry : listing.Entries) {
          const auto name = platform::paths::PathText(entry.Path.filename());
          const auto ownName = platform::paths::PathText(own);
          if (platform::paths::IgnoresCase() ? !EqualsIgnoringCase(name, ownName) : name != ownName)
            throw DownloadContentError("The archive " + *archiveFileName + " brings " + name +
                                       " beside its download " + fileName + ".");
        }
        MergeInto(staging, root);
      }
      if (launch) {
        VerifyStart(root, target);
        LaunchProcess(target, std::nullopt);
      }
      return;
    } catch (...) {
      last = std::current_exception();
      TryDeleteFile(downloadPath);
      if (archiveFileName) TryDeletePath(target);
    }
  }
  if (shell::NativeDialog::PageIsUp()) {
    // The page reports the caller's failure itself, once: in words, never the transport's
    // text (which the crash log keeps). Failures of our own are worded already.
    try {
      std::rethrow_exception(last);
    } catch (const DownloadVerificationError&) {
      throw;
    } catch (const DownloadContentError&) {
      throw;
    } catch (const LaunchError&) {
      throw;
    } catch (...) {
      shell::CrashLog::Write(last, "Downloads");
      throw DownloadFailedError(std::string(kToolDownloadFailedText));
    }
  }
  const std::string text = std::string(kToolDownloadFailedText) + "\n\nException: " + MessageOf(last);
  (void)shell::NativeDialog::Show(text, "Tarvo Vexil", platform::MessageBoxFlags::Ok,
                                  platform::MessageBoxFlags::IconError);
  std::rethrow_exception(last);
}

// The one test of what a started program could load, wherever it is started from.
std::vector<fs::path> DownloadService::FailingExecutables(const fs::path& folder, const FileTest& passes) {
  return tweaks::ProcessHelper::FailingFiles(folder, passes, true);
}

void DownloadService::VerifyDownload(const fs::path& path) {
  const fs::path root = DownloadsRoot();
  const auto relative = path.lexically_normal().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    throw DownloadVerificationError("Not a download: " + platform::paths::PathText(path));
  if (!Exists(path)) throw DownloadContentError("Not downloaded: " + NameBelow(path, root));
  VerifyStart(root, relative == "." ? root : root / relative);
}

void DownloadService::DownloadToolFolder(const fs::path& folder, const std::string& url, const std::string& target,
                                         const std::optional<std::string>& archiveFileName, const FileTest& passes) {
  if (!IsSafeRelativePath(target))
    throw ArgumentError("The tool's file name \"" + target + "\" is not a name inside its folder.");
  if (archiveFileName && !IsSafeFileName(*archiveFileName))
    throw ArgumentError("The tool's archive name \"" + *archiveFileName + "\" is not a file name.");
  std::lock_guard lock(LockFor("tool:" + Lower(platform::paths::PathText(folder))));
  if (Exists(*JoinSafe(folder, target)) && FailingExecutables(folder, passes).empty()) return;

  const fs::path parent = folder.parent_path();
  fs::create_directories(parent);
  const std::string stem = platform::paths::PathText(folder.filename());
  const fs::path staging = parent / platform::paths::ToPath(WorkName(stem, "new"));
  const fs::path archive = parent / platform::paths::ToPath(WorkName(stem, "download"));
  const fs::path old = parent / platform::paths::ToPath(WorkName(stem, "old"));
  auto cleanup = scope_exit([&] {
    TryDeletePath(staging);
    TryDeleteFile(archive);
  });
  fs::create_directory(staging);
  if (archiveFileName) {
    Fetch(url, archive, {});
    UnpackZip(archive, staging, {});
  } else {
    const fs::path file = *JoinSafe(staging, target);
    fs::create_directories(file.parent_path());
    Fetch(url, file, {});
  }
  if (!Exists(*JoinSafe(staging, target)))
    throw DownloadContentError("The downloaded tool is missing its executable " + target + ".");
  if (const auto failing = FailingExecutables(staging, passes); !failing.empty())
    throw DownloadVerificationError(std::string(kSignatureFailedText) + " (" +
                                    NameBelow(failing.front(), staging) + ")");

  SwapInFolder(staging, folder, old);
  TryDeletePath(old);
}

bool DownloadService::DownloadOrUseCached(const std::string& id, const std::string& url, const std::string& version,
                                          const std::string& fileName, bool isZip,
                                          const std::optional<std::string>& innerExecutable,
                                          const std::optional<std::string>& sha256,
                                          const std::optional<std::string>& expectedSigner,
                                          const ProgressSink& download, const ProgressSink& extraction,
                                          const std::optional<std::string>& arguments) {
  if (!IsSafeFileName(id)) throw ArgumentError("The program id \"" + id + "\" is not a folder name.");
  if (!IsSafeFileName(fileName)) throw ArgumentError("The program's file name \"" + fileName + "\" is not a file name.");
  const bool useInner = isZip && Given(innerExecutable);
  const std::string relative = useInner ? *innerExecutable : fileName;
  if (!IsSafeRelativePath(relative))
    throw ArgumentError("The program's executable \"" + relative + "\" is not a path inside its folder.");

  // Folder names do not tell letter case apart on every system.
  std::lock_guard lock(LockFor("program:" + Lower(id)));
  const fs::path programs = ProtectedSubfolder("programs");
  const fs::path folder = programs / platform::paths::ToPath(id);
  const fs::path executable = *JoinSafe(folder, relative);
  const std::string key = CacheKey(url, version, sha256);
  const bool hasDigest = Given(sha256);
  const bool hasSigner = Given(expectedSigner);
  auto passes = [&](const fs::path& file) {
    return hasSigner ? AuthenticodeVerifier::IsSignedBy(platform::paths::PathText(file), *expectedSigner)
                     : tweaks::ProcessHelper::IsTrusted(file);
  };
  // Every executable and library of an unpacked archive that no digest vouches for must pass too.
  auto everyExecutablePasses = [&](const fs::path& top) { return FailingExecutables(top, passes).empty(); };
  // The archive's digest cannot be tested again once it is unpacked, so the executable's
  // own digest is kept beside the key.
  const fs::path digestFile = folder / ".cache-sha256";
  auto readText = [](const fs::path& file) -> std::optional<std::string> {
    if (!IsFile(file)) return std::nullopt;
    const auto text = platform::ReadWholeFile(file);
    if (!text) return std::nullopt;
    return std::string(Trim(*text));
  };
  // A cached copy is started only after the tests a fresh download passes, taken again now:
  // its folder may have changed since. One that fails is downloaded afresh.
  auto cachedCopyPasses = [&] {
    try {
      // Only what lies in folders of the program's own, closed to others, is its own cache.
      if (!shell::SystemDirectories::IsOwnProtectedPath(executable) ||
          !shell::SystemDirectories::IsOwnProtectedPath(folder / ".cache-key"))
        return false;
      if (hasDigest) {
        const auto expected = isZip ? readText(digestFile) : sha256;
        if (!expected || expected->empty() || !EqualsIgnoringCase(ComputeSha256(executable), *expected)) return false;
      }
      if ((hasSigner || !hasDigest) && !passes(executable)) return false;
      return !(isZip && !hasDigest) || everyExecutablePasses(folder);
    } catch (const std::exception&) {
      return false;
    }
  };

  if (IsFile(executable) && readText(folder / ".cache-key") == key && cachedCopyPasses()) {
    if (download) download(1.0);
    if (isZip && extraction) extraction(1.0);
    LaunchProcess(executable, arguments);
    return false;
  }

  // A fresh copy is made beside the cached one, which it replaces only when complete.
  const fs::path staging = programs / platform::paths::ToPath(WorkName(id, "new"));
  const fs::path archive = programs / platform::paths::ToPath(WorkName(id, "download"));
  auto cleanup = scope_exit([&] {
    TryDeletePath(staging);
    TryDeleteFile(archive);
  });
  fs::create_directory(staging);
  const fs::path downloaded = isZip ? archive : staging / platform::paths::ToPath(fileName);
  try {
    Fetch(url, downloaded, download);
  } catch (const DownloadContentError&) {
    throw DownloadVerificationError(std::string(kIntegrityFailedText));
  }
  if (hasDigest && !EqualsIgnoringCase(ComputeSha256(downloaded), *sha256))
    throw DownloadVerificationError(std::string(kIntegrityFailedText));
  if (isZip) {
    UnpackZip(archive, staging, extraction);
    TryDeleteFile(archive);
  }
  const fs::path stagedExecutable = *JoinSafe(staging, relative);
  if (!IsFile(stagedExecutable))
    throw DownloadContentError("Downloaded program is missing the expected executable at " + platform::paths::PathText(executable) + ".");

  if ((hasSigner || !hasDigest) && !passes(stagedExecutable))
    throw DownloadVerificationError(std::string(kSignatureFailedText));
  // Without a digest nothing vouches for the archive's other files: any of them that is an
  // executable must pass the same test as the program itself.
  if (isZip && !hasDigest && !everyExecutablePasses(staging))
    throw DownloadVerificationError(std::string(kSignatureFailedText));

  auto writeText = [](const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot write " + platform::paths::PathText(file));
  };
  if (isZip && hasDigest) writeText(staging / digestFile.filename(), ComputeSha256(stagedExecutable));
  writeText(staging / ".cache-key", key);
  const fs::path old = programs / platform::paths::ToPath(WorkName(id, "old"));
  SwapInFolder(staging, folder, old);
  cleanup.release();
  TryDeletePath(old);
  TryDeleteFile(archive);
  LaunchProcess(executable, arguments);
  return true;
}

fs::path DownloadService::EnsureCompanionFile(const std::string& url, const std::string& fileName) {
  if (!IsSafeFileName(fileName))
    throw ArgumentError("The companion file name \"" + fileName + "\" is not a file name.");
  std::lock_guard lock(LockFor("profile:" + Lower(fileName)));
  const fs::path file = ProtectedSubfolder("profiles") / platform::paths::ToPath(fileName);
  Fetch(url, file, {});
  return file;
}

void DownloadService::ConnectPowerPlanFile() {
  tweaks::PowerPlanService::SetPlanFileSource([] {
    const auto tool = shell::SessionState::GetTool("powerPlan");
    if (!tool) throw InvalidOperationError(std::string(tweaks::PowerPlanService::kNotDelivered));
    return EnsureCompanionFile(tool->DownloadUrl, tool->FileName);
  });
}

std::future<void> DownloadService::DownloadAsync(std::string url, std::string fileName, bool launch,
                                                 std::optional<std::string> archiveFileName, ProgressSink download,
                                                 ProgressSink extraction) {
  return ThreadPool::Shared().Run([=] { Download(url, fileName, launch, archiveFileName, download, extraction); });
}

std::future<void> DownloadService::DownloadOrUseCachedAsync(std::string id, std::string url, std::string version,
                                                            std::string fileName, bool isZip,
                                                            std::optional<std::string> innerExecutable,
                                                            std::optional<std::string> sha256,
                                                            std::optional<std::string> expectedSigner,
                                                            ProgressSink download, ProgressSink extraction,
                                                            std::optional<std::string> arguments) {
  return ThreadPool::Shared().Run([=] {
    DownloadOrUseCached(id, url, version, fileName, isZip, innerExecutable, sha256, expectedSigner, download,
                        extraction, arguments);
  });
}

std::future<fs::path> DownloadService::EnsureCompanionFileAsync(std::string url, std::string fileName) {
  return ThreadPool::Shared().Run([=] { return EnsureCompanionFile(url, fileName); });
}

std::future<std::string> DownloadService::ComputeSha256Async(fs::path file) {
  return ThreadPool::Shared().Run([=] { return ComputeSha256(file); });
}

}  // namespace vexil::features
