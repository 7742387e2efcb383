/*
 * Drives an update from check to restart over the update kit. Check stores the release it finds in
 * pending_, Download works on a copy of that and records the tested result in downloaded_ and
 * package_, and ApplyAndRestart hands those two to the kit. m_ guards the stored state and is held
 * only for short reads and writes, gate_ is held for a whole download, and subscribers_ guards the
 * handler lists. Network work and handlers run without m_, so the page can read state and progress
 * meanwhile.
 */
#include "backend/update_service.h"

#include <cstdlib>
#include <filesystem>

#include "backend/login_forced_flag.h"
#include "core/crash_log.h"
#include "core/http_helper.h"
#include "core/settings.h"
#include "core/system_directories.h"
#include "core/system_work.h"
#include "features/downloads/authenticode_verifier.h"
#include "json/vexil_json_context.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "transport/api_endpoints.h"
#include "transport/api_records.h"
#include "util/ascii_text.h"
#include "util/secure_buffer.h"
#include "util/thread_pool.h"

namespace vexil::backend {
namespace kit = platform::update_kit;

// The switch has no default, so a compiler can warn about a member added without a name. None and
// values outside the enumeration give "".
std::string_view NameOf(UpdateCheckResult result) noexcept {
  switch (result) {
    case UpdateCheckResult::UpToDate: return "UpToDate";
    case UpdateCheckResult::UpdateAvailableOptional: return "UpdateAvailableOptional";
    case UpdateCheckResult::UpdateAvailableForced: return "UpdateAvailableForced";
    case UpdateCheckResult::NetworkError: return "NetworkError";
    case UpdateCheckResult::None: break;
  }
  return "";
}

std::string_view NameOf(DownloadState state) noexcept {
  switch (state) {
    case DownloadState::Idle: return "Idle";
    case DownloadState::Downloading: return "Downloading";
    case DownloadState::Ready: return "Ready";
    case DownloadState::Failed: return "Failed";
    case DownloadState::HashMismatch: return "HashMismatch";
  }
  return "";
}

namespace {

// A failed step leaves its reason in the crash log, where the maker's support reads it.
void LogFailure(std::string_view context, const std::string& text) noexcept {
  // The crash log takes an exception, so the text is wrapped in one that is never thrown.
  shell::CrashLog::Write(std::make_exception_ptr(kit::UpdateKitError(text)), context);
}

bool IsHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

kit::WebSource MakeSource() {
  kit::WebSource source;
  source.FeedUrl = shell::Settings::UpdateFeed();
  source.GetText = [](const std::string& url) {
    if (!IsHttps(url)) throw kit::UpdateKitError("The update feed is not an https address.");
    auto reply = shell::HttpHelper::Client().Get(url);
    reply.EnsureSuccess();
    return std::move(reply.Body);
  };
  source.Download = [](const std::string& url, const std::filesystem::path& file, std::function<void(double)> progress,
                       std::uint64_t maxBytes) {
    try {
      const auto headers = shell::HttpHelper::DownloadFile(url, platform::paths::PathText(file), progress, {}, maxBytes);
      // A body the host gave a length for arrived whole, or the transfer failed; a decoded one
      // has no length of its own.
      bool length = false, encoded = false;
      for (const auto& [name, value] : headers) {
        if (util::EqualsIgnoringCase(name, "Content-Length")) length = true;
        if (util::EqualsIgnoringCase(name, "Content-Encoding") && !util::EqualsIgnoringCase(value, "identity")) encoded = true;
      }
      // For example, a Content-Length together with gzip encoding gives false, while the same
      // length with "identity" or no encoding header gives true.
      return length && !encoded;
    } catch (const shell::HttpReplyTooLargeError&) {
      // Download reports this exception type as HashMismatch, where other failures become Failed.
      throw kit::UpdateIntegrityError("The downloaded update is larger than the feed gives.");
    }
  };
  return source;
}

}  // namespace

UpdateService& UpdateService::Shared() {
  static UpdateService instance;
  return instance;
}

// A new manager is built for each call, so the feed setting is read afresh each time. kAppVersion
// must parse as a semantic version, because the result is dereferenced directly.
kit::UpdateManager UpdateService::Manager() const {
  return kit::UpdateManager(MakeSource(), *kit::SemanticVersion::Parse(shell::kAppVersion),
                            shell::SystemDirectories::ProtectedData() / "updates");
}

bool UpdateService::TryFetchForceFlag() {
  // The login's answer takes precedence and saves the request.
  if (auto flag = LoginForcedFlag::Get()) return *flag;
  try {
    const auto reply = shell::HttpHelper::Client().Get(ApiEndpoints::Get().UpdatePolicy);
    if (!reply.IsSuccess()) return false;
    auto response = json::JsonHelper::Deserialize<ApiResponse>(reply.Body);
    // The policy is JSON inside JSON: the reply's Message is itself a text that has to be parsed a
    // second time.
    if (!response || !response->Message || response->Message->empty()) return false;
    const auto policy = json::JsonHelper::Deserialize<UpdatePolicy>(*response->Message);
    // The wipe must follow the parsing, which reads this same buffer.
    SecureWipe(response->Message->data(), response->Message->size());
    return policy && policy->IsForced;
  } catch (...) {
    return false;
  }
}

UpdateCheckResult UpdateService::Check() {
  // The policy request runs on the pool while this thread asks the feed, so the check takes about
  // as long as the slower of the two.
  auto forced = ThreadPool::Shared().Run([this] { return TryFetchForceFlag(); });
  std::optional<kit::UpdateInfo> found;
  std::optional<std::string> error;
  try {
    found = Manager().CheckForUpdates();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "The update check failed.";
  }
  // Waits for the policy before taking m_; with the lock held, every reader of the state would
  // wait for the server too.
  const bool isForced = forced.get();
  std::lock_guard lock(m_);
  forced_ = isForced;
  if (error) {
    // A failed check leaves pending_ as it was, so a release found earlier can still be
    // downloaded. The forced flag is updated either way.
    lastError_ = error;
    LogFailure("Update.Check", *error);
    return UpdateCheckResult::NetworkError;
  }
  lastError_.reset();
  pending_ = std::move(found);
  if (!pending_) return UpdateCheckResult::UpToDate;
  return forced_ ? UpdateCheckResult::UpdateAvailableForced : UpdateCheckResult::UpdateAvailableOptional;
}

std::future<UpdateCheckResult> UpdateService::CheckAsync() {
  return ThreadPool::Shared().Run([this] { return Check(); });
}

DownloadState UpdateService::Download() {
  // A second caller waits here until the first download ends, and then returns at the Ready test
  // below if it succeeded. Handlers raised during a download run with gate_ held, so they must not
  // call Download or ResetForTesting on that thread.
  std::lock_guard gate(gate_);
  std::optional<kit::UpdateInfo> pending;
  int progress = 0;
  {
    std::lock_guard lock(m_);
    if (state_ == DownloadState::Ready) return DownloadState::Ready;
    // A copy, so a check that replaces pending_ during the download does not change which release
    // is fetched and recorded.
    pending = pending_;
    progress = progress_;
  }
  if (!pending) return SetState(DownloadState::Failed);
  SetState(DownloadState::Downloading);
  if (progress != 0) SetProgress(0);
  std::string failure;
  // A package that arrived changed ends as an integrity failure rather than a failed download.
  bool changed = false;
  try {
    auto package = Manager().DownloadUpdates(*pending, [this](int percent) { SetProgress(percent); });
    // The package carries the new program: it must be signed by the update publisher.
    if (features::AuthenticodeVerifier::IsSignedBy(platform::paths::PathText(package), shell::Settings::UpdatePublisher())) {
      {
        // The release and its package are stored before the state becomes Ready, because
        // ApplyAndRestart relies on both once it sees Ready.
        std::lock_guard lock(m_);
        downloaded_ = pending;
        package_ = platform::paths::PathText(package);
        lastError_.reset();
      }
      return SetState(DownloadState::Ready);
    }
    std::error_code ec;
    // A package that fails the signer test is not kept. This case ends as Failed, since changed is
    // set only by an integrity error.
    std::filesystem::remove(package, ec);
    failure = "The update package is not signed by the update publisher.";
  } catch (const kit::UpdateIntegrityError& e) {
    changed = true;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "The update download failed.";
  }
  {
    std::lock_guard lock(m_);
    lastError_ = failure;
  }
  LogFailure("Update.Download", failure);
  return SetState(changed ? DownloadState::HashMismatch : DownloadState::Failed);
}

std::future<DownloadState> UpdateService::DownloadAsync() {
  return ThreadPool::Shared().Run([this] { return Download(); });
}

std::optional<std::string> UpdateService::ApplyAndRestart() {
  std::optional<kit::UpdateInfo> release;
  std::string package;
  {
    std::lock_guard lock(m_);
    // State, release and package are read under one lock, so they belong together.
    if (state_ != DownloadState::Ready || !downloaded_) return std::nullopt;
    release = downloaded_;
    package = package_;
  }
  // Refused while system work runs. The state stays Ready, so the user can try again without a new
  // download.
  if (!shell::SystemWork::TryClose()) return std::string(update_texts::kWorkRunning);
  try {
    std::string target;
    {
      std::lock_guard lock(m_);
      if (target_) target = *target_;
    }
    // Without a target set by a test, the running executable is the one to replace.
    if (target.empty()) target = platform::process::CurrentExecutablePath().value_or("");
    if (target.empty()) throw kit::UpdateKitError("The program's own file cannot be found.");
    Manager().ApplyUpdatesAndRestart(*release, platform::paths::ToPath(package), platform::paths::ToPath(target),
                                     platform::process::CurrentProcessId(), true);
  } catch (const std::exception& e) {
    // The process lives on after a failed hand-over, so the close made by TryClose has to be
    // undone.
    shell::SystemWork::Reopen();
    {
      std::lock_guard lock(m_);
      // Together with the Failed state below this makes a new download possible; while the state
      // is Ready, Download returns at once.
      downloaded_.reset();
      lastError_ = e.what();
    }
    LogFailure("Update.Apply", e.what());
    SetState(DownloadState::Failed);
    return std::string(update_texts::kNotDownloaded);
  }
  std::function<void(int)> exit;
  {
    std::lock_guard lock(m_);
    exit = exit_;
  }
  if (exit) {
    // Called with m_ released, so the replacement may use this instance. Unlike std::exit it can
    // return, and the caller then gets none.
    exit(0);
    return std::nullopt;
  }
  // No lock of this instance may be held here: std::exit destroys static objects, and the shared
  // instance with its mutexes is one.
  std::exit(0);
}

std::optional<std::string> UpdateService::LatestVersion() const {
  std::lock_guard lock(m_);
  if (!pending_) return std::nullopt;
  // This is the release of the last successful check, which can be newer than the downloaded one
  // that ApplyAndRestart installs.
  return pending_->TargetFullRelease.Version.ToString();
}

bool UpdateService::IsForced() const {
  std::lock_guard lock(m_);
  return forced_;
}

DownloadState UpdateService::State() const {
  std::lock_guard lock(m_);
  return state_;
}

int UpdateService::Progress() const {
  std::lock_guard lock(m_);
  return progress_;
}

std::optional<std::string> UpdateService::LastError() const {
  std::lock_guard lock(m_);
  return lastError_;
}

void UpdateService::OnProgressChanged(std::function<void(int)> handler) {
  std::lock_guard lock(subscribers_);
  progressHandlers_.push_back(std::move(handler));
}

void UpdateService::OnStateChanged(std::function<void(DownloadState)> handler) {
  std::lock_guard lock(subscribers_);
  stateHandlers_.push_back(std::move(handler));
}

DownloadState UpdateService::SetState(DownloadState state) {
  {
    std::lock_guard lock(m_);
    state_ = state;
  }
  std::vector<std::function<void(DownloadState)>> handlers;
  {
    std::lock_guard lock(subscribers_);
    // Handlers are called from a copy with no lock of m_ or subscribers_ held, so one may read the
    // state or subscribe another. They run on the thread that sets the state, for DownloadAsync a
    // pool thread.
    handlers = stateHandlers_;
  }
  for (const auto& h : handlers) {
    try {
      // A handler that throws stops neither the other handlers nor the download.
      h(state);
    } catch (...) {
    }
  }
  return state;
}

void UpdateService::SetProgress(int percent) {
  {
    std::lock_guard lock(m_);
    // Repeated values raise nothing: 41, 41, 42 calls the handlers twice.
    if (progress_ == percent) return;
    progress_ = percent;
  }
  std::vector<std::function<void(int)>> handlers;
  {
    std::lock_guard lock(subscribers_);
    handlers = progressHandlers_;
  }
  for (const auto& h : handlers) {
    try {
      h(percent);
    } catch (...) {
    }
  }
}

void UpdateService::ResetForTesting() {
  // Waits for a running download to end, so that it cannot write into the fresh state. gate_ is
  // taken before m_, as in Download; the reverse order could deadlock.
  std::lock_guard gate(gate_);
  std::lock_guard lock(m_);
  pending_.reset();
  downloaded_.reset();
  package_.clear();
  forced_ = false;
  state_ = DownloadState::Idle;
  progress_ = 0;
  lastError_.reset();
}

void UpdateService::SetExitForTesting(std::function<void(int)> exit) {
  std::lock_guard lock(m_);
  exit_ = std::move(exit);
}

// None or an empty text makes ApplyAndRestart use the running executable again.
void UpdateService::SetTargetForTesting(std::optional<std::string> target) {
  std::lock_guard lock(m_);
  target_ = std::move(target);
}

}  // namespace vexil::backend
