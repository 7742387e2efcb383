#include "backend/login_service.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "backend/analytics_service.h"
#include "backend/login_forced_flag.h"
#include "backend/notification_read_storage.h"
#include "core/crash_log.h"
#include "core/exception_handler.h"
#include "core/native_dialog.h"
#include "core/settings.h"
#include "core/session_state.h"
#include "features/machine/user_information_service.h"
#include "json/vexil_json_context.h"
#include "platform/credentials.h"
#include "platform/machine_root.h"
#include "platform/paths.h"
#include "transport/anonymous_mode_storage.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "transport/credential_storage.h"
#include "transport/device_id_storage.h"
#include "transport/refresh_token_storage.h"
#include "tweaks/tweak_actions_client.h"
#include "util/secure_buffer.h"

namespace vexil::backend {

std::string login_texts::NoServerSettings() {
  return "This copy of Tarvo Vexil has no server settings, so it cannot reach the server. Put the server's "
         "address and keys (\"apiBaseUrl\", \"apiClientKey\" and \"serverPublicKey\") in " +
         platform::paths::PathText(platform::MachineRoot() / "settings.json") + ", then start Tarvo Vexil again.";
}

namespace {

using shell::SessionState;
using shell::SharedList;

constexpr std::string_view kStatusSuccess = "login_successful";
constexpr std::string_view kStatusRefused = "account_login_failed";
constexpr std::string_view kStatusHardware = "invalid_hardware_info";

// The browser login in progress, whose expiry decides how long failed polls are waited out.
struct BrowserSession {
  std::mutex Mutex;
  std::string Id;
  std::int64_t ExpiresUnix = 0;
};
BrowserSession& CurrentBrowserSession() {
  static auto* s = new BrowserSession;
  return *s;
}
void RememberBrowserSession(const std::string& id, std::int64_t expiresUnix) {
  auto& current = CurrentBrowserSession();
  std::lock_guard lock(current.Mutex);
  current.Id = id;
  current.ExpiresUnix = expiresUnix;
}
std::optional<std::int64_t> BrowserSessionExpiry(const std::string& id) {
  auto& current = CurrentBrowserSession();
  std::lock_guard lock(current.Mutex);
  if (current.Id.empty() || current.Id != id) return std::nullopt;
  return current.ExpiresUnix;
}

// A failure a later poll may not meet: the rate limit, the server's own trouble (5xx), or a
// server not reached at all. A refusal, the clock, an answer that cannot be verified and an
// error the server's reply gave stay.
bool IsPassingFailure(const ApiResponse& response) {
  switch (response.Failure) {
    case ApiFailure::RateLimited:
    case ApiFailure::Unexpected:
      return true;
    case ApiFailure::Status:
      return response.StatusCode == 429 || (response.StatusCode >= 500 && response.StatusCode <= 599);
    default:
      return false;
  }
}

std::mutex& EnvironmentMutex() {
  static auto* m = new std::mutex;
  return *m;
}
LoginEnvironment& Environment() {
  static auto* e = new LoginEnvironment;
  return *e;
}

void Wipe(std::string& text) noexcept {
  if (!text.empty()) SecureWipe(text.data(), text.size());
  text.clear();
}
void Wipe(std::optional<std::string>& text) noexcept {
  if (text) Wipe(*text);
  text.reset();
}

// The secrets of a login reply are wiped once the reply has been handled.
struct ReplySecrets {
  LoginResponse& reply;
  ~ReplySecrets() {
    Wipe(reply.RefreshToken);
    Wipe(reply.SessionToken);
    Wipe(reply.CatalogKey);
  }
};

bool IsBlank(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c); });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads a login or bootstrap reply. A catalog definition or a notification that does not read
// is left out and logged with its id, as the agent skips such items: one bad item must not
// turn a good reply into "couldn't reach the server". None when the reply itself is no reply.
std::optional<LoginResponse> ReadLoginReply(std::string_view text) noexcept {
  try {
    if (text.empty()) return std::nullopt;
    json::JsonValue root = json::ParseJson(text);
    if (root.is_null()) return std::nullopt;
    std::vector<json::DroppedItem> droppedTweaks, notifications;
    if (auto* block = json::FindMember(root, "tweaks")) droppedTweaks = tweaks::DropUnreadableTweaks(*block);
    for (const std::string_view name : {"notifications", "readNotifications"}) {
      if (auto* list = json::FindMember(root, name)) {
        auto dropped = json::DropUnreadable<NotificationItem>(*list, true);
        notifications.insert(notifications.end(), dropped.begin(), dropped.end());
      }
    }
    auto reply = json::VexilJsonContext::Default().FromNode<LoginResponse>(root);
    if (!droppedTweaks.empty()) {
      shell::CrashLog::Write(std::make_exception_ptr(json::JsonError(json::DescribeDropped("Tweaks", droppedTweaks))),
                             "LoginService.ReadCatalog");
    }
    if (!notifications.empty()) {
      shell::CrashLog::Write(
          std::make_exception_ptr(json::JsonError(json::DescribeDropped("Notifications", notifications))),
          "LoginService.ReadNotifications");
    }
    return reply;
  } catch (...) {
    return std::nullopt;
  }
}

LoginAccountOutcome Transient(std::string_view reason) { return {false, std::string(reason), true}; }

// Wipes an opened reply's message when it goes out of scope, whatever path leaves.
struct WipedReply {
  ApiResponse& Reply;
  ~WipedReply() { Wipe(Reply.Message); }
};

// Posts a login request and wipes its secret at once, turns the reply into an outcome (the
// opened reply wiped after), and on success drops the stored anonymous choice.
template <class Request>
LoginAccountOutcome SendLogin(const std::string& url, const Request& request, std::string& secret) {
  ApiResponse response = ApiHelper::Post(url, request);
  Wipe(secret);
  WipedReply wiped{response};
  LoginAccountOutcome outcome = LoginService::HandleLoginResponse(response);
  if (outcome.Success) CredentialStorage::Delete(AnonymousModeStorage::kEntry);
  return outcome;
}

std::mutex& SlotMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<BrowserLoginCallbackListener>& Slot() {
  static auto* s = new std::shared_ptr<BrowserLoginCallbackListener>;
  return *s;
}
BrowserLoginCallbackListener::Limits& ListenerLimits() {
  static auto* l = new BrowserLoginCallbackListener::Limits;
  return *l;
}

std::shared_ptr<BrowserLoginCallbackListener> ExchangeSlot(std::shared_ptr<BrowserLoginCallbackListener> next) {
  std::lock_guard lock(SlotMutex());
  std::swap(Slot(), next);
  return next;
}

// Disposes `listener`, and empties the slot only while it still holds that one.
void DisposeOwn(const std::shared_ptr<BrowserLoginCallbackListener>& listener) noexcept {
  if (!listener) return;
  {
    std::lock_guard lock(SlotMutex());
    if (Slot() == listener) Slot().reset();
  }
  listener->Dispose();
}

}  // namespace

void LoginEnvironment::Set(LoginEnvironment environment) {
  std::lock_guard lock(EnvironmentMutex());
  Environment() = std::move(environment);
}

LoginEnvironment LoginEnvironment::Get() {
  std::lock_guard lock(EnvironmentMutex());
  return Environment();
}

json::JsonValue LoginEnvironment::CurrentUserInfo() {
  std::function<std::optional<json::JsonValue>()> source;
  {
    std::lock_guard lock(EnvironmentMutex());
    source = Environment().UserInfo;
  }
  if (source) {
    if (auto info = source(); info && info->is_object()) return *info;
    return json::JsonValue::object();
  }
  try {
    if (const auto info = features::UserInformationService::Current())
      return json::VexilJsonContext::Default().Node(*info);
  } catch (...) {
  }
  return json::JsonValue::object();
}

std::optional<std::string> LoginEnvironment::CurrentCpuName() noexcept {
  try {
    std::function<std::optional<std::string>()> source;
    {
      std::lock_guard lock(EnvironmentMutex());
      source = Environment().CpuName;
    }
    if (source) return source();
    auto name = features::HardwareInformationService::Cpu().Name;
    if (name.empty()) return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> LoginService::HandleLoginStatus(const LoginResponse& response) {
  const std::string status = response.LoginStatus.value_or("");
  if (status == kStatusSuccess) return std::nullopt;
  if (status == kStatusRefused) return response.Message;
  if (status == kStatusHardware) {
    // Without the failing part's name there is nothing to name: the sentence alone.
    if (IsBlank(response.Message)) return std::string(login_texts::kHardwarePrefix);
    const std::string part = Lower(*response.Message);
    if (part == "gpu") return std::string(login_texts::kHardwarePrefix) + " " + std::string(login_texts::kGpu);
    return std::string(login_texts::kHardwarePrefix) + " Failed to detect your " + part + ".";
  }
  return std::string(login_texts::kUnknownStatus);
}

bool LoginService::HasServerSettings() {
  return !shell::Settings::ApiBaseUrl().empty() && !shell::Settings::ApiClientKey().empty() &&
         !shell::Settings::ServerPublicKey().empty();
}

std::optional<std::string> LoginService::TransportFailureText(const ApiResponse& response) {
  if (!response.Error) return std::nullopt;
  if (!HasServerSettings()) return login_texts::NoServerSettings();
  switch (response.Failure) {
    case ApiFailure::ClockTooFarOff:
      return std::string(login_texts::kClock);
    case ApiFailure::RateLimited:
      return std::string(login_texts::kRateLimited);
    case ApiFailure::Status:
      // A status the transport's retry did not turn into its own failure: the last send's.
      if (response.StatusCode == 425) return std::string(login_texts::kClock);
      if (response.StatusCode == 429) return std::string(login_texts::kRateLimited);
      if (response.StatusCode == 401) return std::string(login_texts::kClientRefused);
      break;
    case ApiFailure::Unauthenticated:
    case ApiFailure::FailedAuthentication:
    case ApiFailure::InvalidJson:
      return std::string(login_texts::kUnverified);
    default:
      break;
  }
  return std::string(login_texts::kUnreachable);
}

std::optional<std::string> LoginService::AccountFailureText(const ApiResponse& response) {
  if (!response.Error) return std::nullopt;
  // A failure the server's reply gave is in its own words.
  if (response.Failure == ApiFailure::None) return *response.Error;
  return TransportFailureText(response);
}

LoginAccountOutcome LoginService::HandleLoginResponse(const ApiResponse& response) {
  if (auto failure = TransportFailureText(response)) return Transient(*failure);
  if (!response.Message) return Transient(login_texts::kUnreachable);
  auto parsed = ReadLoginReply(*response.Message);
  if (!parsed) return Transient(login_texts::kUnreachable);
  LoginResponse& reply = *parsed;
  ReplySecrets wipe{reply};
  // The rotated token must not reach a log while it is in flight.
  std::optional<shell::ScopedSecret> rotated;
  if (reply.RefreshToken) rotated.emplace(*reply.RefreshToken);

  const std::string status = reply.LoginStatus.value_or("");
  if (status == kStatusRefused) return {false, reply.Message, false};
  const auto statusText = HandleLoginStatus(reply);
  if (status != kStatusSuccess) return {false, statusText ? statusText : reply.Message, false};
  // A session without an order id or an account reads as logged out everywhere else, so it
  // is no login at all.
  if ((!reply.OrderId || reply.OrderId->empty()) && !reply.Account) {
    return {false, std::string(login_texts::kUnknownStatus), false};
  }

  if (!reply.Tweaks) {
    // The reply is not taken, so the event goes under the session that is current.
    AnalyticsService::Track("login_success", AnalyticsProperties{{"status", status}});
    shell::NativeDialog::MessageBoxW(nullptr, login_texts::kTweaksMissingBox, "Tarvo Vexil",
                                     platform::MessageBoxFlags::Ok | platform::MessageBoxFlags::IconError |
                                         platform::MessageBoxFlags::SetForeground);
    // The server's reply was incomplete: that says nothing about the refresh token.
    return {false, std::string(login_texts::kTweaksMissing), true};
  }

  // The one step that can fail comes first, so a failure leaves the store untouched.
  auto key = SessionState::SealCatalogKey(reply.CatalogKey);
  std::shared_ptr<const AccountInfo> account;
  if (reply.Account) account = std::make_shared<const AccountInfo>(*reply.Account);
  // Nothing prefetched for the session before this login is handed to this one.
  tweaks::TweakActionsClient::DrainCache();
  SessionState::SetLogin<AccountInfo>(reply.OrderId, std::move(account));
  SessionState::SetTweaks(*reply.Tweaks);
  SessionState::SetPrograms(reply.Programs);
  SessionState::SetServicesSections(reply.ServicesSections);
  SessionState::SetNotifications<NotificationItem>(reply.Notifications, reply.ReadNotifications);
  SessionState::SetTools(reply.Tools);
  SessionState::SetSession(reply.SessionToken, std::move(key));
  // After the store holds the account, so the event is queued under its order identifier.
  AnalyticsService::Track("login_success", AnalyticsProperties{{"status", status}});
  if (reply.UpdateForced) LoginForcedFlag::Set(*reply.UpdateForced);
  if (reply.RefreshToken && !reply.RefreshToken->empty() && !RefreshTokenStorage::Save(*reply.RefreshToken)) {
    ReportTokenPersistFailure();
  }
  return {true, std::nullopt, false};
}

void LoginService::ReportTokenPersistFailure() noexcept {
  try {
    throw InvalidOperationError(std::string(login_texts::kTokenPersistFailure));
  } catch (...) {
    shell::ExceptionHandler::ReportHandled(std::current_exception(), "RefreshTokenStorage.Save");
  }
}

std::optional<LoginAccountOutcome> LoginService::TryLoginWithRefreshToken() {
  auto stored = RefreshTokenStorage::Get();
  // Taken at the first attempt after the loss, so that it is never shown later out of its
  // context (after a sign-out); told when the saved login was among what was lost.
  const bool lost = platform::TakeCredentialKeyNotice();
  if (!stored || stored->empty()) {
    // The page shows the reason on the login screen, once.
    if (lost) return LoginAccountOutcome{false, std::string(login_texts::kSavedLoginLost)};
    return std::nullopt;
  }
  shell::ScopedSecret sent(*stored);
  RefreshLoginRequest request{*stored, LoginEnvironment::CurrentUserInfo(), DeviceIdStorage::Get()};
  LoginAccountOutcome outcome = SendLogin(ApiEndpoints::Get().LoginRefresh, request, request.RefreshToken);
  if (!outcome.Success && !outcome.Transient) RefreshTokenStorage::DeleteIf(stored);
  Wipe(*stored);
  return outcome;
}

LoginAccountOutcome LoginService::CompleteBrowserLogin(const std::string& sessionId, const std::string& token) {
  shell::ScopedSecret oneTime(token);
  TokenLoginRequest request{sessionId, token, LoginEnvironment::CurrentUserInfo(), DeviceIdStorage::Get()};
  LoginAccountOutcome outcome = SendLogin(ApiEndpoints::Get().LoginToken, request, request.Token);
  if (outcome.Success) DisposeBrowserCallbackListener();
  return outcome;
}

std::pair<std::optional<BrowserAuthStartResponse>, std::optional<std::string>> LoginService::StartBrowserLogin(
    std::function<void()> onCallback) {
  DisposeBrowserCallbackListener();
  std::shared_ptr<BrowserLoginCallbackListener> listener;
  if (onCallback) {
    BrowserLoginCallbackListener::Limits limits;
    {
      std::lock_guard lock(SlotMutex());
      limits = ListenerLimits();
    }
    listener = BrowserLoginCallbackListener::TryStart(std::move(onCallback), kListenerLifetime, limits);
  }
  // A start that raced with this one loses its listener here rather than leaking it.
  if (auto previous = ExchangeSlot(listener)) previous->Dispose();

  BrowserAuthStartRequest request;
  if (listener) {
    request.CallbackPort = listener->Port();
    request.CallbackNonce = listener->Nonce();
  }
  const ApiResponse response = ApiHelper::Post(ApiEndpoints::Get().BrowserAuthStart, request);
  if (response.Error) {
    DisposeOwn(listener);
    auto failure = TransportFailureText(response);
    if (failure == login_texts::kUnreachable) failure.reset();  // the bridge's start text says it
    return {std::nullopt, std::move(failure)};
  }
  std::optional<BrowserAuthStartResponse> reply;
  if (response.Message) reply = json::JsonHelper::Deserialize<BrowserAuthStartResponse>(*response.Message);
  // A reply without a session cannot be polled: the login ends here, like a failed call.
  if (!reply || IsBlank(reply->SessionId)) {
    DisposeOwn(listener);
    return {std::nullopt, std::nullopt};
  }
  // The session's end as the server gave it; without one, the listener's lifetime.
  const auto expiry = reply->ExpiresAt
                          ? (reply->ExpiresAt->UtcTicks() - json::kUnixEpochTicks) / json::kTicksPerSecond
                          : ServerClock::UnixNow() + std::chrono::seconds(kListenerLifetime).count();
  RememberBrowserSession(*reply->SessionId, expiry);
  return {std::move(reply), std::nullopt};
}

BrowserPollResult LoginService::PollBrowserLogin(const std::string& sessionId) {
  ApiResponse response = ApiHelper::Post(ApiEndpoints::Get().BrowserAuthPoll, BrowserAuthPollRequest{sessionId});
  WipedReply wiped{response};
  if (response.Error) {
    if (!IsPassingFailure(response) || !HasServerSettings()) {
      return {"failed", std::nullopt, TransportFailureText(response)};
    }
    // The session lives on at the server: only its own expiry ends the wait.
    const auto expiry = BrowserSessionExpiry(sessionId);
    if (!expiry || ServerClock::UnixNow() >= *expiry) return {"expired"};
    return {"pending"};
  }
  std::optional<BrowserAuthPollResponse> reply;
  if (response.Message) reply = json::JsonHelper::Deserialize<BrowserAuthPollResponse>(*response.Message);
  if (!reply) return {"failed", std::nullopt, std::string(login_texts::kUnverified)};
  return {std::move(reply->Status), std::move(reply->Token)};
}

void LoginService::DisposeBrowserCallbackListener() noexcept {
  if (auto listener = ExchangeSlot(nullptr)) listener->Dispose();
}

std::shared_ptr<BrowserLoginCallbackListener> LoginService::CurrentListenerForTesting() {
  std::lock_guard lock(SlotMutex());
  return Slot();
}

void LoginService::SetListenerLimitsForTesting(const BrowserLoginCallbackListener::Limits& limits) {
  std::lock_guard lock(SlotMutex());
  ListenerLimits() = limits;
}

LoginAccountOutcome AnonymousBootstrapService::TryBootstrap() {
  const LiteBootstrapRequest request{DeviceIdStorage::Get(), LoginEnvironment::CurrentUserInfo()};
  ApiResponse response = ApiHelper::Post(ApiEndpoints::Get().LiteBootstrap, request);
  WipedReply wiped{response};
  if (auto failure = LoginService::TransportFailureText(response)) return Transient(*failure);
  if (!response.Message) return Transient(login_texts::kUnreachable);
  auto parsed = ReadLoginReply(*response.Message);
  if (!parsed || !parsed->Tweaks) return Transient(login_texts::kUnreachable);
  ReplySecrets wipe{*parsed};

  const features::ProgramsResponse* programs = parsed->Programs ? &*parsed->Programs : nullptr;
  const features::ServicesResponse* services = parsed->ServicesSections ? &*parsed->ServicesSections : nullptr;
  tweaks::TweakActionsClient::DrainCache();
  SessionState::SetAnonymous(*parsed->Tweaks, programs, services);
  // A reply without the list says nothing about which notifications still exist: the
  // stored read marks are kept for a reply that has one.
  std::vector<NotificationItem> notifications;
  if (parsed->Notifications) notifications = NotificationReadStorage::Apply(*parsed->Notifications);
  SessionState::SetNotificationList(SharedList<NotificationItem>::From(std::move(notifications)));
  SessionState::SetTools(parsed->Tools);
  if (parsed->UpdateForced) LoginForcedFlag::Set(*parsed->UpdateForced);
  AnonymousModeStorage::Enable();
  return {true, std::nullopt, false};
}

}  // namespace vexil::backend
