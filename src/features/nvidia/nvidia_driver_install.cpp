// The install half of the NVIDIA driver service: one clean install at a time, from the
// package of the last lookup or a package file the user chose.
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "core/http_helper.h"
#include "core/settings.h"
#include "features/downloads/authenticode_verifier.h"
#include "features/nvidia/nvidia_driver_service.h"
#include "platform/crypto.h"
#include "platform/file_security.h"
#include "platform/file_tree.h"
#include "platform/process.h"
#include "tweaks/detail/text_rules.h"
#include "platform/paths.h"

namespace vexil::features {

namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

constexpr auto kDefaultSetupTimeout = std::chrono::hours(2);

// 1 while an install holds the slot, 0 otherwise. DownloadAndInstall takes it by compare-exchange
// and RunningGuard gives it back.
std::atomic<int> g_running{0};
// Set while the setup of an install that gave up waiting on it still runs: a retry then
// says what it waits for, and starts nothing.
std::atomic<bool> g_setupStillRunning{false};
// Guards g_source, which is set only while an install runs. CancelInstall reads it from other
// threads.
std::mutex g_sourceMutex;
std::shared_ptr<std::stop_source> g_source;
std::mutex g_timeoutMutex;
std::optional<std::chrono::milliseconds> g_setupTimeout;

// The value set for tests wins; otherwise the two hours apply, as 7200000 milliseconds.
std::chrono::milliseconds SetupTimeout() {
  std::lock_guard lock(g_timeoutMutex);
  return g_setupTimeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultSetupTimeout));
}

void ThrowIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw OperationCanceledError("The driver installation was cancelled.");
}

// Ends a program and every program it started, children first.
void KillTree(int root) {
  // One snapshot serves the whole walk. With 100 starting 200 and 200 starting 300, order grows to
  // 100, 200, 300 and the kills run 300, 200, 100.
  const auto all = proc::EnumerateProcesses();
  std::vector<int> order{root};
  // The loop goes by index because push_back may move the vector's storage. The test against root
  // keeps a process listed as its own parent from being added again.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& p : all)
      if (p.ParentId == order[i] && p.Id != root) order.push_back(p.Id);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) (void)proc::KillProcess(*it);
}

std::string Quoted(const fs::path& p) { return "\"" + platform::paths::PathText(p) + "\""; }

// A whole percent of a download fraction: the sources report each whole percent as a
// fraction, and 0.29 * 100 is 28.999... in binary.
int Percent(double fraction) {
  // Written as a negated comparison so that NaN, which fails every comparison, gives 0 as a
  // negative fraction does.
  if (!(fraction >= 0)) return 0;
  const long p = std::lround(fraction * 100.0);
  return static_cast<int>(std::min(100L, p));
}

// Frees the install slot on every way out of DownloadAndInstall, by return or by exception. The
// source goes first: were the slot freed earlier, a new install could store its own source and
// have it cleared here, and could then not be cancelled.
struct RunningGuard {
  ~RunningGuard() {
    {
      std::lock_guard lock(g_sourceMutex);
      g_source.reset();
    }
    g_running.exchange(0);
  }
};

}  // namespace

void NvidiaDriverService::TryDeleteFile(const fs::path& file) noexcept {
  std::error_code ec;
  fs::remove(file, ec);
}

void NvidiaDriverService::TryDeleteDirectory(const fs::path& folder) noexcept {
  try {
    if (platform::files::Exists(folder)) platform::RemoveFolderTree(folder);
  } catch (...) {
  }
}

// Takes the first match of three digits, a point and two digits: "566.14-desktop.exe" gives
// "566.14". The stem drops the last extension, so a file named just "566.14" has the stem "566"
// and gives nothing. The result only serves the success message.
std::optional<std::string> NvidiaDriverService::TryReadVersionFromFileName(const fs::path& file) {
  static const std::regex kVersion("[0-9]{3}\\.[0-9]{2}");
  const std::string stem = platform::paths::PathText(file.stem());
  std::smatch m;
  if (std::regex_search(stem, m, kVersion)) return m.str();
  return std::nullopt;
}

// A file that cannot be read or hashed counts as a mismatch, so EnsureSevenZip downloads again or
// refuses it. The hex digits are compared without regard to case.
bool NvidiaDriverService::HashMatches(const fs::path& file) noexcept {
  try {
    const auto digest = platform::crypto::Sha256File(file);
    if (!digest) return false;
    return tweaks::text::EqualsIgnoringCase(platform::crypto::ToHex(*digest), shell::Settings::ExtractorSha256());
  } catch (...) {
    return false;
  }
}

fs::path NvidiaDriverService::EnsureSevenZip(std::stop_token stop) {
  const auto extractor = Root() / "7zr.exe";
  const auto partial = Root() / "7zr.exe.partial";
  // The extractor kept from an earlier install is hashed again each time, and a mismatch is
  // treated like a missing file.
  if (!fs::is_regular_file(extractor) || !HashMatches(extractor)) {
    std::string host = shell::Settings::DownloadHost();
    while (!host.empty() && host.back() == '/') host.pop_back();
    try {
      shell::HttpHelper::DownloadFile(host + "/7zr.exe", platform::paths::PathText(partial), {}, stop);
    } catch (...) {
      TryDeleteFile(partial);
      throw;
    }
    if (!HashMatches(partial)) {
      TryDeleteFile(partial);
      throw DriverInstallError("The extraction tool failed integrity verification.");
    }
    // The final name appears only after the hash matched, so a download that was cut short is
    // never found under it.
    fs::rename(partial, extractor);
  }
  // Only the verified file is ever made runnable.
  fs::permissions(extractor, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
                  fs::perm_options::replace);
  return extractor;
}

void NvidiaDriverService::Extract(const fs::path& extractor, const fs::path& package, const fs::path& folder,
                                  std::stop_token stop) {
  fs::create_directories(folder);
  proc::ProcessStartInfo info;
  info.FileName = platform::paths::PathText(extractor);
  // In 7-Zip's syntax x extracts with the folder structure, -o takes the target folder with no
  // space between, and -y answers every prompt, which nobody could do in a hidden window.
  info.CommandLine = "x " + Quoted(package) + " -o" + Quoted(folder) + " -y";
  info.CreateNoWindow = true;
  info.Style = proc::WindowStyle::Hidden;
  info.RedirectStandardOutput = true;
  info.RedirectStandardError = true;
  ThrowIfStopped(stop);
  auto process = proc::Process::Start(info);
  if (!process) throw DriverInstallError("Driver extraction failed: the extraction tool couldn't be started.");
  {
    // A stop ends the extractor with everything it started; the wait below then returns.
    const int pid = process->Id();
    // If the stop came between the check above and this line, the callback runs at once in its
    // constructor, so no stop is lost. Its destructor waits for a KillTree still running on
    // another thread, so nothing acts on pid after this block.
    std::stop_callback onStop(stop, [pid] { KillTree(pid); });
    (void)process->WaitForExit();
  }
  // This comes before the exit code is read, so a killed extractor is reported as a cancellation
  // and not as a failed extraction.
  ThrowIfStopped(stop);
  const int code = process->ExitCode().value_or(-1);
  // 7-Zip ends with 1 for warnings that are not fatal, so that passes along with 0. A missing exit
  // code reads as -1 and fails.
  if (code != 0 && code != 1) {
    throw DriverInstallError("Driver extraction failed (7zr exit code " + std::to_string(code) + ").");
  }
}

void NvidiaDriverService::CancelInstall() noexcept {
  try {
    std::shared_ptr<std::stop_source> source;
    {
      std::lock_guard lock(g_sourceMutex);
      source = g_source;
    }
    // request_stop runs the KillTree callback on this thread, so it is called after the lock is
    // released. The copied pointer keeps the source alive if the install ends meanwhile.
    if (source) source->request_stop();
  } catch (...) {
  }
}

void NvidiaDriverService::SetSetupTimeoutForTests(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(g_timeoutMutex);
  g_setupTimeout = timeout;
}

void NvidiaDriverService::ResetInstallForTests() {
  SetSetupTimeoutForTests(std::nullopt);
}

// Refusals and the installer's own outcome come back as a result with a message, while
// cancellation and other faults are thrown after cleanup. The phases reported are "downloading"
// with a percent, then "extracting" and "installing" with -1 in its place.
DriverInstallResult NvidiaDriverService::DownloadAndInstall(bool keepHdAudio, bool keepPhysX, bool keepNvApp,
                                                            const std::optional<std::string>& packageFile,
                                                            const DriverProgress& progress) {
  int idle = 0;
  // The guard is created only after the slot is won, so a refused second call cannot release the
  // slot of the install that holds it.
  if (!g_running.compare_exchange_strong(idle, 1)) return {std::string(kAlreadyRunning), false, false};
  RunningGuard guard;
  if (g_setupStillRunning) {
    return {"NVIDIA's installer from the last install is still running. Let it finish (or close it), then try again.",
            false, false};
  }
  auto source = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(g_sourceMutex);
    g_source = source;
  }
  const std::stop_token stop = source->get_token();
  const auto report = [&](const std::string& phase, int percent) {
    if (progress) progress(phase, percent);
  };

  const fs::path root = Root();
  const fs::path work = root / "package";
  // Set only while a download is unfinished, which tells the catch block below whether there is a
  // partial file to delete.
  std::optional<fs::path> partial;
  try {
    fs::path package;
    std::optional<std::string> version;
    bool notebook = false;
    bool owned = false;
    if (!packageFile) {
      auto check = LastCheck();
      // With no earlier lookup to go by, this looks up the detected card on the branch that is not
      // Studio.
      if (!check) check = Check(std::nullopt, false);
      // The version names the file: the lookup lets only digits and a point through.
      static const std::regex kVersion("[0-9]{1,6}\\.[0-9]{1,6}");
      if (!std::regex_match(check->LatestVersion, kVersion)) {
        throw DriverInstallError("NVIDIA's response holds no valid driver version.");
      }
      // A notebook package is never reused for a desktop, nor one branch's for the other.
      package = root / platform::paths::ToPath("driver-" + check->LatestVersion + (check->Studio ? "-studio" : "") +
                                                 (check->IsNotebook ? "-notebook" : "") + ".exe");
      version = check->LatestVersion;
      notebook = check->IsNotebook;
      owned = true;
      if (!fs::exists(package)) {
        partial = package;
        *partial += ".partial";
        try {
          shell::HttpHelper::DownloadFile(
              check->DownloadUrl, platform::paths::PathText(*partial), [&](double f) { report("downloading", Percent(f)); }, stop,
              shell::Settings::DriverDownloadLimitBytes());
        } catch (const shell::HttpStatusError& e) {
          // The user sees this text: the server's refusal in words, not the transport's.
          throw DriverInstallError("The driver couldn't be downloaded from NVIDIA (the server answered " +
                                   std::to_string(e.StatusCode()) + "). Try again later.");
        }
        fs::rename(*partial, package);
        partial.reset();
      } else {
        report("downloading", 100);
      }
      // A package reused from disk passes through this check as well as a fresh download. Deleting
      // a rejected one matters, because the next attempt would otherwise find it and skip the
      // download.
      if (!AuthenticodeVerifier::IsSignedBy(platform::paths::PathText(package), kExpectedSigner)) {
        TryDeleteFile(package);
        return {"The downloaded driver package didn't pass NVIDIA's signature check, so it was deleted. Try again.",
                false, false};
      }
    } else {
      const fs::path chosen = platform::paths::ToPath(*packageFile);
      if (!fs::is_regular_file(chosen)) return {"The selected file no longer exists.", false, false};
      // The checks and the install use a copy in the protected folder, so the chosen file
      // cannot be swapped between the signer test and its use.
      package = root / "imported-package.exe";
      TryDeleteFile(package);
      fs::copy_file(chosen, package, fs::copy_options::overwrite_existing);
      owned = true;
      if (!AuthenticodeVerifier::IsSignedBy(platform::paths::PathText(package), kExpectedSigner)) {
        TryDeleteFile(package);
        return {"That file isn't signed by NVIDIA Corporation, so it can't be imported. Use an official NVIDIA driver "
                "package.",
                false, false};
      }
      version = TryReadVersionFromFileName(chosen);
      const auto gpu = FindNvidiaGpu();
      // With no NVIDIA card found the name is empty, and IsNotebook then decides by the battery
      // alone.
      notebook = IsNotebook(gpu ? gpu->Name : std::string());
      report("downloading", 100);
    }

    report("extracting", -1);
    ThrowIfStopped(stop);
    const auto extractor = EnsureSevenZip(stop);
    // A failed or timed-out install may have left its tree here, and extracting over it would mix
    // two packages. The throwing removal is used so that leftovers which cannot be removed stop
    // the install.
    if (platform::files::Exists(work)) platform::RemoveFolderTree(work);
    Extract(extractor, package, work, stop);
    // A valid signature does not show what is inside the package, so its content is tested before
    // the steps that edit it.
    if (!fs::is_directory(work / "Display.Driver")) {
      TryDeleteDirectory(work);
      if (packageFile) TryDeleteFile(package);
      return {"That package doesn't contain a display driver — it doesn't look like an NVIDIA driver package.", false,
              false};
    }
    ThrowIfStopped(stop);
    Debloat(work, keepHdAudio, keepPhysX, keepNvApp, notebook);
    PatchSetupConfig(work);
    PatchPresentations(work);
    const auto setup = work / "setup.exe";
    if (!fs::is_regular_file(setup)) throw DriverInstallError("The extracted driver package is missing setup.exe.");
    ThrowIfStopped(stop);

    // From here on the install cannot be cancelled.
    report("installing", -1);
    proc::ShellExecuteInfo run;
    run.File = platform::paths::PathText(setup);
    run.CommandLine = "-i /noreboot";
    run.Style = proc::WindowStyle::Normal;
    run.WorkingDirectory = platform::paths::PathText(work);
    auto installer = proc::ShellExecute(run);
    if (!installer) throw DriverInstallError("NVIDIA's installer couldn't be started.");
    const auto timeout = SetupTimeout();
    // On a timeout the work folder stays, since the installer may still be running from it. The
    // default wait is reported as 7200000 / 60000 = 120 minutes.
    if (!installer->WaitForExit(timeout)) {
      // A driver install is never ended half-way: the next install waits for this one.
      g_setupStillRunning = true;
      // The flag is set before this thread starts, so the thread's false cannot be overwritten by
      // a late true. It is also set before RunningGuard frees the slot, which leaves no moment in
      // which a retry could start a second installer.
      std::thread([p = std::move(*installer)]() mutable {
        (void)p.WaitForExit();
        g_setupStillRunning = false;
      }).detach();
      return {"NVIDIA's installer didn't finish within " + std::to_string(timeout.count() / 60000) +
                  " minutes. It may still be running; restart your PC once it has finished.",
              false, false};
    }
    const int code = installer->ExitCode().value_or(-1);
    // Both codes count as installed, and 1 also sets RebootRequired in the result.
    if (code == 0 || code == 1) {
      TryDeleteDirectory(work);
      if (owned) TryDeleteFile(package);
      return {version ? "Driver " + *version + " installed clean" : "Driver installed clean", true, code == 1};
    }
    // Only the imported copy is deleted. A downloaded package stays so that a retry can skip the
    // download, and the work folder is cleared by the next install.
    if (packageFile) TryDeleteFile(package);
    return {"NVIDIA's installer exited with code " + std::to_string(code) + ".", false, false};
  } catch (...) {
    // Cleanup uses helpers that do not throw, so the original exception is the one that reaches
    // the caller. A complete downloaded package is kept for the next attempt.
    if (partial) TryDeleteFile(*partial);
    TryDeleteDirectory(work);
    if (packageFile) TryDeleteFile(root / "imported-package.exe");
    throw;
  }
}

}  // namespace vexil::features
