#pragma once
// The update kit's start-up step.
//
// The kit starts the program with one of its hook arguments as the first argument when it
// installs, updates, retires or removes a version. The start-up step handles such a start
// and ends the process; for every other start it returns at once and changes nothing.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::platform::update_kit {

inline constexpr std::string_view kHookInstall = "--updatekit-install";
inline constexpr std::string_view kHookUpdated = "--updatekit-updated";
inline constexpr std::string_view kHookObsolete = "--updatekit-obsolete";
inline constexpr std::string_view kHookUninstall = "--updatekit-uninstall";
inline constexpr std::array<std::string_view, 4> kHooks = {kHookInstall, kHookUpdated, kHookObsolete, kHookUninstall};

class UpdateKitApp {
public:
  [[nodiscard]] static UpdateKitApp Build() noexcept { return {}; }

  // The hook this start is for (arguments without the program path), if any.
  [[nodiscard]] static std::optional<std::string_view> HookOf(const std::vector<std::string>& args) noexcept;

  // Handles a hook start and returns the exit code the process should end with; none for
  // an ordinary start.
  [[nodiscard]] std::optional<int> HandleHook(const std::vector<std::string>& args) const noexcept;

  // The start-up step: ends the process after a hook, otherwise returns.
  void Run(const std::vector<std::string>& args) const;
};

}  // namespace vexil::platform::update_kit

// ---------------------------------------------------------------------------------------------
// Updates from a web feed.
//
// The feed is a web folder (its URL ends in "/") holding "releases.json":
//   {"releases": [{"version": "2026.800.0", "fileName": "tarvo-vexil-2026.800.0.pkg",
//                  "size": 123456, "sha256": "<64 hexadecimal digits>"}, ...]}
// and the package files it names beside it. A package is a signed Windows executable whose
// first section holds the program's new executable: the eight bytes "VXPKG1\0\0", its length
// as a 64-bit little-endian number, then its bytes. The signature covers the whole file, so
// the signer test of the package vouches for the program inside it.
//
// The kit itself makes no network call: the caller hands it a source that reads a text and
// downloads a file (the program's one HTTP client).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace vexil::platform::update_kit {

inline constexpr std::string_view kHookApply = "--updatekit-apply";

// A failure of the feed, a download or an apply; the text says what was wrong.
class UpdateKitError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A downloaded package that is not the size or the SHA-256 the feed gives: it arrived changed.
class UpdateIntegrityError : public UpdateKitError {
public:
  using UpdateKitError::UpdateKitError;
};

// A semantic version: major.minor.patch with an optional pre-release label.
struct SemanticVersion {
  std::uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string PreRelease;  // empty for a release

  // "1.2.3" or "1.2.3-beta.1" (a leading "v" and build metadata after "+" are dropped);
  // none for anything else.
  [[nodiscard]] static std::optional<SemanticVersion> Parse(std::string_view text);
  // The normalized text: "1.2.3" or "1.2.3-beta.1".
  [[nodiscard]] std::string ToString() const;
  // Negative, zero or positive as this version is older, the same or newer (pre-releases
  // sort before their release, by the semantic-version rules).
  [[nodiscard]] int Compare(const SemanticVersion& other) const noexcept;
};

struct ReleaseEntry {
  SemanticVersion Version;
  std::string FileName;
  std::uint64_t Size = 0;
  std::string Sha256;  // 64 lower-case hexadecimal digits
};

// Reads "releases.json". Throws UpdateKitError naming the first entry that is missing a
// member, holds one of the wrong kind, a file name that is not a plain name (a folder, "..",
// a control character), a negative or fractional size, a hash of the wrong length or with
// other characters, or a version that is not a semantic version.
[[nodiscard]] std::vector<ReleaseEntry> ParseReleaseFeed(std::string_view text);

// The program inside a package file. Throws UpdateKitError when the file is not a package.
[[nodiscard]] std::string ReadPackagedProgram(const std::filesystem::path& package);
// The same from the package's bytes.
[[nodiscard]] std::string ReadPackagedProgramBytes(std::string_view bytes);

// What a check found: the newest release newer than the running version.
struct UpdateInfo {
  ReleaseEntry TargetFullRelease;
  std::string PackageUrl;
};

struct WebSource {
  std::string FeedUrl;  // the feed folder, ending in "/"
  // Reads a URL as text; throws on any failure.
  std::function<std::string(const std::string& url)> GetText;
  // Downloads a URL to a file, reporting the fraction done (0 to 1); true when the host
  // declared the body's length, so that all of the body arrived. Throws UpdateIntegrityError
  // once the body passes `maxBytes` (it is not the package asked for), and on any other failure
  // another error; it leaves no file behind then.
  std::function<bool(const std::string& url, const std::filesystem::path& file, std::function<void(double)> progress,
                     std::uint64_t maxBytes)>
      Download;
};

class UpdateManager {
public:
  // `packages` is the folder downloads are kept in; `current` the running version.
  UpdateManager(WebSource source, SemanticVersion current, std::filesystem::path packages);

  // The newest release newer than the running one, or none. Throws UpdateKitError when the
  // feed cannot be read or holds a bad entry.
  [[nodiscard]] std::optional<UpdateInfo> CheckForUpdates() const;
  // Downloads the release's package and checks its size and SHA-256 against the feed; the
  // checked package's path. Progress is a percent, 0 to 100. Throws UpdateIntegrityError for
  // a whole body that is not the size or digest the feed gives, UpdateKitError on any other
  // failure (a body that may have been cut short among them), leaving no package behind
  // either way.
  std::filesystem::path DownloadUpdates(const UpdateInfo& update, const std::function<void(int)>& progress) const;
  // Where a release's package is kept once downloaded.
  [[nodiscard]] std::filesystem::path PackagePath(const ReleaseEntry& release) const;

  // Starts the updater for a downloaded package: it waits for process `waitPid` to exit,
  // puts the packaged program in place of `target`, starts it once with the "updated" hook
  // and then for real (with `restart`). A new program that does not start puts the old one
  // back and starts that instead. Throws UpdateKitError when the package no longer matches
  // its hash, is not newer than the running version, or the updater cannot be started.
  void ApplyUpdatesAndRestart(const UpdateInfo& update, const std::filesystem::path& package,
                              const std::filesystem::path& target, int waitPid, bool restart) const;

  [[nodiscard]] const SemanticVersion& CurrentVersion() const noexcept { return current_; }

private:
  WebSource source_;
  SemanticVersion current_;
  std::filesystem::path packages_;
};

// The updater's work (run by the "--updatekit-apply" hook, in a process of its own): the
// exit code. Arguments: the pid to wait for, the package, its SHA-256, the target and
// "restart" or "no-restart". Exposed for tests.
[[nodiscard]] int RunApplyHook(const std::vector<std::string>& args) noexcept;

// Removes what an update cut short left beside the program: "<program>.new" and
// "<program>.old". Every start that is no hook does it.
void RemoveSwapLeftovers(const std::filesystem::path& program) noexcept;

}  // namespace vexil::platform::update_kit
