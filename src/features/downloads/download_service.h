#pragma once
// The one place that fetches files other than the program's own updates and the driver
// package, all below the protected data folder:
//   "downloads"     tools and tweak downloads (DownloadAsync), kept and reused while present;
//   "programs/<id>" one "Useful Programs" entry each (DownloadOrUseCachedAsync), reused only
//                   while its ".cache-key" matches the catalog entry and it passes its
//                   digest or signer test again;
//   "profiles"      companion data files (EnsureCompanionFileAsync), fetched on every call.
//
// Every transfer is https only (HttpHelper). Names from the server become paths only under
// the rules of download_paths.h, and are refused (ArgumentError) before anything is deleted
// or written. Nothing is lost on a failure: a file replaces its earlier copy only once it is
// whole and checked, a program's new folder replaces the cached one only after every test
// has passed, and no partial file or folder is left behind. Two downloads of one program
// (or of one tool file, or of one companion file) never run at once: the second waits for
// the first; downloads of different files run side by side.
//
// A web page is never kept as the file: a reply declared as HTML, or whose body begins as
// an HTML document (also without a doctype, after comments), fails the download
// (DownloadContentError). So does one that stays below the least rate (HttpHelper).
//
// Progress sinks receive fractions from 0 to 1 on the downloading thread; an empty sink
// means no reports.

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vexil::features {

using ProgressSink = std::function<void(double)>;

inline constexpr std::string_view kIntegrityFailedText =
    "The downloaded file failed integrity verification. The download may have been tampered with, or the publisher "
    "shipped a new build the catalog hasn't been updated for yet.";
inline constexpr std::string_view kSignatureFailedText =
    "The program's digital signature could not be verified. The download may have been tampered with, or the "
    "publisher changed their signing certificate.";
inline constexpr std::string_view kToolDownloadFailedText =
    "An error has occurred while downloading a file, please try again later.";

// A downloaded file failed its digest, signer or trust test.
VEXIL_DECLARE_ERROR(DownloadVerificationError, Error);
// A download brought something other than what was asked for: a web page in place of the
// file, or a program without its executable.
VEXIL_DECLARE_ERROR(DownloadContentError, Error);
// A downloaded program or tool could not be started.
VEXIL_DECLARE_ERROR(LaunchError, Error);
// A tool download failed all its attempts while the page was up: kToolDownloadFailedText.
VEXIL_DECLARE_ERROR(DownloadFailedError, Error);

class DownloadService {
public:
  // The downloads root, created when missing (on every call).
  [[nodiscard]] static std::filesystem::path DownloadsRoot();

  // A tool or tweak download: `fileName` (a relative path) is the target under the
  // downloads root; with `archiveFileName` the download is that archive, unpacked on every
  // call (also when the target was already there) into the folder the target has to itself,
  // its first part below the root: an archive that brings anything beside it fails the
  // attempt (DownloadContentError). The url is fetched only when the target is missing. With
  // `launch` the target is started, without arguments, once it passes VerifyDownload's test. Up to three attempts; after a failed attempt
  // the download and, for an archive, the target are removed before the next. After the
  // third the error box is shown and the last error is thrown, so the caller fails too;
  // while the page is up (it shows the caller's failure) there is no box, and a failure that
  // is not one of this service's own is thrown as DownloadFailedError.
  // Unsafe names throw ArgumentError at once, with no attempt and no box.
  static void Download(const std::string& url, const std::string& fileName, bool launch,
                       const std::optional<std::string>& archiveFileName, const ProgressSink& download = {},
                       const ProgressSink& extraction = {});
  [[nodiscard]] static std::future<void> DownloadAsync(std::string url, std::string fileName, bool launch,
                                                       std::optional<std::string> archiveFileName,
                                                       ProgressSink download = {}, ProgressSink extraction = {});

  // A tool that runs elevated, in a folder of its own that nothing else writes: `folder`
  // is kept while `target` (a relative path) is there and every executable and library in
  // it passes `passes`. Otherwise the url is fetched (with `archiveFileName`, that archive,
  // unpacked) into a new folder beside it, every executable and library there must pass,
  // and only then does the new folder replace the old one. Shows no box: the caller reports
  // the refusal. Throws ArgumentError (unsafe names), DownloadVerificationError
  // (kSignatureFailedText and the file's name), DownloadContentError (no target after the
  // download) and the download's own errors; the earlier folder stays as it was on every
  // failure.
  using FileTest = std::function<bool(const std::filesystem::path&)>;
  static void DownloadToolFolder(const std::filesystem::path& folder, const std::string& url, const std::string& target,
                                 const std::optional<std::string>& archiveFileName, const FileTest& passes);
  // The executables and libraries below `folder` (by content or by name) that fail
  // `passes`, in path order; for the check before every run of a tool.
  [[nodiscard]] static std::vector<std::filesystem::path> FailingExecutables(const std::filesystem::path& folder,
                                                                            const FileTest& passes);

  // Before a command is handed a path below the downloads root: throws unless the download
  // there passes the trust test at this moment, as one about to be started must. A file must
  // pass itself, and so must every executable and library of the folder it has to itself (for
  // a file directly in the root, the root's own files); a folder, everything in it. A link
  // never passes. Throws DownloadVerificationError (kSignatureFailedText, followed by the name
  // below the root of a failing file other than the one named; or a path outside the root) or DownloadContentError (nothing
  // there).
  static void VerifyDownload(const std::filesystem::path& path);

  // A "Useful Programs" entry: starts the cached copy when its key (url, version, digest)
  // matches, its executable exists and it passes the tests below again (the executable's
  // digest, kept in ".cache-sha256" for an archive, and the signer or trust test), reporting
  // 1 to the sinks, the extraction sink only for an archive; a cached copy that fails them
  // is downloaded afresh. Otherwise downloads into a new folder, tests the digest, unpacks an
  // archive, finds the executable (the archive's `innerExecutable`, else `fileName`), runs
  // the signer test (the expected signer; the trust test when neither digest nor signer is
  // given; without a digest every executable of an archive must pass it too), writes the
  // key, puts the folder in place of the old one and starts the executable with
  // `arguments` in its own folder.
  // Throws: ArgumentError (unsafe id or names); DownloadVerificationError with
  // kIntegrityFailedText (digest mismatch or a web page) or kSignatureFailedText;
  // DownloadContentError "Downloaded program is missing the expected executable at <path>.";
  // ArchiveError; the download's own errors (HttpHelper) unchanged; LaunchError. On every
  // failure before the start the earlier cached copy stays as it was. Returns true when the
  // program was fetched, false when the cached copy was started.
  static bool DownloadOrUseCached(const std::string& id, const std::string& url, const std::string& version,
                                  const std::string& fileName, bool isZip,
                                  const std::optional<std::string>& innerExecutable,
                                  const std::optional<std::string>& sha256,
                                  const std::optional<std::string>& expectedSigner, const ProgressSink& download = {},
                                  const ProgressSink& extraction = {},
                                  const std::optional<std::string>& arguments = std::nullopt);
  [[nodiscard]] static std::future<void> DownloadOrUseCachedAsync(
      std::string id, std::string url, std::string version, std::string fileName, bool isZip,
      std::optional<std::string> innerExecutable, std::optional<std::string> sha256,
      std::optional<std::string> expectedSigner, ProgressSink download = {}, ProgressSink extraction = {},
      std::optional<std::string> arguments = std::nullopt);

  // A companion data file, fetched on every call into "profiles"; the earlier copy is
  // replaced only by a whole new one. Returns its path. Throws ArgumentError for an unsafe
  // name, DownloadContentError for a web page, and the download's own errors.
  [[nodiscard]] static std::filesystem::path EnsureCompanionFile(const std::string& url, const std::string& fileName);
  [[nodiscard]] static std::future<std::filesystem::path> EnsureCompanionFileAsync(std::string url,
                                                                                   std::string fileName);

  // The SHA-256 of a file as 64 upper-case hexadecimal digits. Throws std::system_error
  // when the file cannot be read.
  [[nodiscard]] static std::string ComputeSha256(const std::filesystem::path& file);
  [[nodiscard]] static std::future<std::string> ComputeSha256Async(std::filesystem::path file);

  // The cache key of a program entry: url "|" version "|" digest (none: nothing).
  [[nodiscard]] static std::string CacheKey(std::string_view url, std::string_view version,
                                            const std::optional<std::string>& sha256);

  // Starts the program through the shell in its own folder and returns at once; arguments
  // only when not empty. Throws LaunchError when it cannot be started.
  static void LaunchProcess(const std::filesystem::path& executable, const std::optional<std::string>& arguments);

  // Delete a file / a folder with its content (never through a link) or a file. Never fail.
  static void TryDeleteFile(const std::filesystem::path& path) noexcept;
  static void TryDeletePath(const std::filesystem::path& path) noexcept;

  // Gives the engine's power-plan import, which sits below this service, its plan file: the
  // session's "powerPlan" tool fetched as a companion file (failing with the engine's
  // "wasn't delivered" text while the session has no such tool). Called once at start-up;
  // calling it again changes nothing. (The engine's downloads: features/engine_services.h.)
  static void ConnectPowerPlanFile();
};

}  // namespace vexil::features
