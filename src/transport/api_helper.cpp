/*
 * Sends JSON requests to the server API in sealed form and opens the sealed replies. PostJson is
 * the outer path: SendEncrypted encrypts the text under a new AES key and wraps that key with the
 * server's RSA key, then SendRequest posts it and opens the reply with the same AES key. Two
 * pieces of process-wide state steer this: the clock offset, learned from reply dates and used in
 * the next envelope, and the cached RSA key, dropped after a 400. Inner failures are thrown and
 * become ApiResponse errors in the noexcept functions.
 */
#include "transport/api_helper.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "transport/api_endpoints.h"
#include "transport/credential_storage.h"
#include "core/session_state.h"
#include "core/settings.h"
#include "json/text_members.h"
#include "util/scope_exit.h"

namespace vexil::backend {
namespace {

namespace crypto = platform::crypto;
using std::chrono::system_clock;

// Seconds to add to the local clock to get the server's; negative when the local clock runs ahead,
// 0 until a reply has been learned from.
std::atomic<std::int64_t> g_offset{0};

bool IsBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// The pinned key, imported once and shared by every sealing until a 400 drops it.
struct CachedKey {
  std::string Pem;
  std::shared_ptr<const crypto::RsaPublicKey> Key;
};
std::mutex& KeyCacheLock() {
  static std::mutex m;
  return m;
}
CachedKey& KeyCache() {
  static CachedKey key;
  return key;
}

// The cache, filled from the setting when empty. Throws ApiTransportError.
CachedKey LoadKey() {
  {
    std::lock_guard lock(KeyCacheLock());
    if (KeyCache().Key) return KeyCache();
  }
  // The key is read and parsed outside the lock, so two threads may do this work at the same time.
  CachedKey loaded;
  loaded.Pem = shell::Settings::ServerPublicKey();
  if (IsBlank(loaded.Pem)) throw ApiTransportError("This build has no pinned server public key.");
  loaded.Key = std::make_shared<const crypto::RsaPublicKey>(RequestEncryptor::CreateRsa(loaded.Pem));
  std::lock_guard lock(KeyCacheLock());
  // The first thread to get here fills the cache. A later one drops its own copy and returns the
  // cached key, so both go on with the same one.
  if (!KeyCache().Key) KeyCache() = loaded;
  return KeyCache();
}

// The session token, when the session store holds a non-empty one.
std::optional<std::string> SessionToken();

}  // namespace

// ---------------------------------------------------------------------------------------------
// ServerClock

std::int64_t ServerClock::UnixNow() noexcept {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t offset = g_offset.load();
  std::int64_t out;
  // A sum beyond 64 bits is pinned to the end it ran past, which the sign of the offset tells,
  // instead of wrapping round.
  if (__builtin_add_overflow(now, offset, &out)) {
    return offset > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t ServerClock::RoundOffset(double seconds) noexcept {
  // NaN passes every comparison below as false and has no integer value, so it is sorted out
  // first.
  if (std::isnan(seconds)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (seconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Exactly -2^63 is let through, because it still fits the result type; only smaller values are
  // pinned.
  if (seconds < -kLimit) return std::numeric_limits<std::int64_t>::min();
  // The default rounding mode is to nearest with ties to even.
  const double r = std::nearbyint(seconds);
  // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
  if (r >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

// Accepts three date forms, told apart by their word count: six, four or five. The weekday is not
// checked against the date, and month names must match in case. Anything else gives nullopt.
std::optional<std::chrono::sys_seconds> ServerClock::ParseHttpDate(std::string_view t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  t = trim(t);
  // Split into words on spaces, commas and hyphens between date parts.
  std::vector<std::string_view> w;
  std::size_t i = 0;
  // Runs of separators yield no empty words, so the two spaces before a one-digit day in the
  // asctime form do no harm. A hyphenated date stays one word.
  while (i < t.size()) {
    while (i < t.size() && (t[i] == ' ' || t[i] == ',')) ++i;
    std::size_t j = i;
    while (j < t.size() && t[j] != ' ' && t[j] != ',') ++j;
    if (j > i) w.push_back(t.substr(i, j - i));
    i = j;
  }
  auto number = [](std::string_view s, int& out) {
    // At most four digits are taken, so the value cannot exceed 9999 and the int cannot overflow.
    if (s.empty() || s.size() > 4) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  auto month = [&](std::string_view s, int& out) {
    for (int m = 0; m < 12; ++m) {
      if (s == kMonths[m]) {
        out = m + 1;
        return true;
      }
    }
    return false;
  };
  int day = 0, mon = 0, year = 0, hh = 0, mm = 0, ss = 0;
  std::string_view clock;
  if (w.size() == 6 && (w[5] == "GMT" || w[5] == "UTC" || w[5] == "+0000")) {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (!number(w[1], day) || !month(w[2], mon) || !number(w[3], year)) return std::nullopt;
    clock = w[4];
  } else if (w.size() == 4 && w[3] == "GMT") {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    const auto d = w[1];
    // The date word is cut by position: in 06-Nov-94 the hyphens stand at 2 and 6, leaving the day
    // at 0, the month at 3 and the year at 7.
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    if (!number(d.substr(0, 2), day) || !month(d.substr(3, 3), mon) || !number(d.substr(7, 2), year)) {
      return std::nullopt;
    }
    // Two-digit years below 70 belong to the 2000s: 69 becomes 2069, 70 becomes 1970 and 94
    // becomes 1994.
    year += year < 70 ? 2000 : 1900;
    clock = w[2];
  } else if (w.size() == 5) {
    // asctime: Sun Nov  6 08:49:37 1994
    if (!month(w[1], mon) || !number(w[2], day) || !number(w[4], year)) return std::nullopt;
    clock = w[3];
  } else {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds; 23:59:60 comes out as midnight of the next day.
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !number(clock.substr(0, 2), hh) ||
      !number(clock.substr(3, 2), mm) || !number(clock.substr(6, 2), ss) || hh > 23 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the calendar lacks, such as 31 Feb, before they are converted.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss);
}

void ServerClock::LearnFromDate(std::string_view date, system_clock::time_point localNow) noexcept {
  try {
    const auto server = ParseHttpDate(date);
    // An unreadable date keeps the offset learned earlier.
    if (!server) return;
    // Whole seconds first: a date far off (year 9999, or 1601) lies beyond the range of the
    // nanosecond clock, and its difference from now would wrap.
    const auto localSeconds = std::chrono::floor<std::chrono::seconds>(localNow);
    const double fraction = std::chrono::duration<double>(localNow - localSeconds).count();
    const std::int64_t whole = server->time_since_epoch().count() - localSeconds.time_since_epoch().count();
    // With the server at 12:00:10 and the local clock at 12:00:07.25, whole is 3 and fraction
    // 0.25; 2.75 rounds to an offset of 3.
    g_offset.store(RoundOffset(static_cast<double>(whole) - fraction));
  } catch (...) {
  }
}

void ServerClock::LearnFrom(const shell::HttpResponse& reply) noexcept {
  try {
    if (auto date = reply.Header("Date")) LearnFromDate(*date, system_clock::now());
  } catch (...) {
  }
}

std::int64_t ServerClock::Offset() noexcept { return g_offset.load(); }
void ServerClock::SetOffset(std::int64_t seconds) noexcept { g_offset.store(seconds); }

// ---------------------------------------------------------------------------------------------
// ServerKeyProvider

void ServerKeyProvider::ValidatePem(std::string_view pem) { (void)RequestEncryptor::CreateRsa(pem); }

std::string ServerKeyProvider::Get() { return LoadKey().Pem; }

// The caller shares ownership, so a key in use for sealing survives an Invalidate from another
// thread.
std::shared_ptr<const crypto::RsaPublicKey> ServerKeyProvider::GetKey() {
  {
    std::lock_guard lock(KeyCacheLock());
    if (KeyCache().Key) return KeyCache().Key;  // every request: no copy of the PEM text
  }
  return LoadKey().Key;
}

void ServerKeyProvider::Invalidate() noexcept {
  {
    std::lock_guard lock(KeyCacheLock());
    // Only the cache needs the lock. The stored entry is deleted after it is released, and the
    // next sealing reads the setting again through LoadKey.
    KeyCache() = {};
  }
  CredentialStorage::Delete("ServerPublicKey");
}

// ---------------------------------------------------------------------------------------------
// Sealing and opening

crypto::RsaPublicKey RequestEncryptor::CreateRsa(std::string_view pem) {
  auto key = crypto::RsaPublicKey::FromPem(pem);
  if (!key) throw ApiTransportError("The pinned server public key is not a readable RSA public key.");
  return std::move(*key);
}

// Joins both parts into one block with the tag last: 3 bytes of ciphertext and a 16-byte tag give
// 19 bytes.
std::vector<std::uint8_t> RequestEncryptor::CombineCiphertext(std::span<const std::uint8_t> ciphertext,
                                                              std::span<const std::uint8_t> tag) {
  std::vector<std::uint8_t> out;
  out.reserve(ciphertext.size() + tag.size());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

SealedRequest RequestEncryptor::Encrypt(std::string_view innerJson) {
  // The time is taken at sealing, so a repeated request must be sealed again to carry a corrected
  // clock.
  EncryptedEnvelope envelope{ServerClock::UnixNow(), std::string(innerJson), true};
  // The envelope text holds the plaintext request: keep it only in wiping buffers.
  SecureBuffer plain;
  {
    std::string text;
    // Declared after the text, so it runs before the string is destroyed, also when serializing
    // throws.
    auto wipe = scope_exit([&] {
      SecureWipe(envelope.Payload.data(), envelope.Payload.size());
      SecureWipe(text.data(), text.size());
    });
    text = json::JsonHelper::SerializeSecret(envelope);
    plain = SecureBuffer{std::string_view(text)};
  }

  // Key and nonce are drawn anew for each request, so no nonce is reused under the same key.
  auto key = crypto::RandomSecret(crypto::kAesKeySize);
  auto nonce = crypto::RandomSecret(crypto::kGcmNonceSize);
  if (!key || !nonce) throw ApiTransportError("The random source failed.");

  auto sealed = crypto::AesGcmSeal(key->span(), nonce->span(), plain.span());
  // Wiped before the result is tested, so the plaintext is gone on the failure path as well.
  plain.Wipe();
  if (!sealed) throw ApiTransportError("AES-GCM encryption failed.");
  SecureBuffer data{std::span<const std::uint8_t>(*sealed)};
  SecureWipe(sealed->data(), sealed->size());

  const auto rsa = ServerKeyProvider::GetKey();
  auto wrappedKey = rsa->EncryptOaepSha256(key->span());
  auto wrappedNonce = rsa->EncryptOaepSha256(nonce->span());
  nonce->Wipe();
  if (!wrappedKey || !wrappedNonce) throw ApiTransportError("RSA-OAEP encryption failed.");

  SealedRequest out;
  out.Request.Key = crypto::Base64Encode(*wrappedKey);
  out.Request.Nonce = crypto::Base64Encode(*wrappedNonce);
  out.Request.Data = crypto::Base64Encode(data.span());
  // The AES key goes back to the caller in the clear, since the reply can be opened only with it;
  // the copy that is sent is the wrapped one.
  out.Key = std::move(*key);
  return out;
}

SecureBuffer ResponseDecryptor::Decrypt(std::span<const std::uint8_t> key, std::string_view nonceBase64,
                                        std::string_view dataBase64) {
  auto nonce = crypto::Base64Decode(nonceBase64);
  auto data = crypto::Base64Decode(dataBase64);
  if (!nonce || !data) throw ApiTransportError("The encrypted response is not Base64.");
  // The data must hold more than the tag; a block of just the tag's length would carry no reply
  // text.
  if (data->size() <= crypto::kGcmTagSize) throw ApiTransportError("Encrypted response too short.");
  auto plain = crypto::AesGcmOpen(key, nonce->span(), data->span());
  if (!plain) throw ApiTransportError("The encrypted response did not authenticate.");
  return std::move(*plain);
}

// ---------------------------------------------------------------------------------------------
// ApiHelper

ApiResponse ApiHelper::Error(std::string text) { return ApiResponse{std::move(text), std::nullopt}; }

ApiResponse ApiHelper::Error(ApiFailure failure, std::string text, int statusCode) {
  return ApiResponse{std::move(text), std::nullopt, failure, statusCode};
}

ApiResponse ApiHelper::Unexpected() { return Error(ApiFailure::Unexpected, std::string(kUnexpectedFailure)); }

bool ApiHelper::IsBadRequest(const ApiResponse& r) noexcept { return IsStatus(r, 400); }
bool ApiHelper::IsTimestampSkew(const ApiResponse& r) noexcept { return IsStatus(r, 425); }
bool ApiHelper::IsRateLimited(const ApiResponse& r) noexcept { return IsStatus(r, 429); }
bool ApiHelper::IsStatus(const ApiResponse& r, int statusCode) noexcept {
  // Only raw status failures match. The final errors PostJson builds with 425 or 429 have another
  // Failure kind and no longer count here.
  return r.Error && r.Failure == ApiFailure::Status && r.StatusCode == statusCode;
}

ApiResponse ApiHelper::OpenSealedResponse(std::string_view body, std::span<const std::uint8_t> key) noexcept {
  try {
    auto sealed = json::DeserializeTexts<ApiEncryptedResponse>(body);
    // A reply that parses but lacks a nonce or data is reported as unauthenticated, apart from one
    // that fails to decrypt.
    if (!sealed || !sealed->Nonce || sealed->Nonce->empty() || !sealed->Data || sealed->Data->empty()) {
      return Error(ApiFailure::Unauthenticated, std::string(kUnauthenticated));
    }
    SecureBuffer plain;
    try {
      plain = ResponseDecryptor::Decrypt(key, *sealed->Nonce, *sealed->Data);
    } catch (...) {
      return Error(ApiFailure::FailedAuthentication, std::string(kFailedAuthentication));
    }
    auto opened = json::DeserializeTexts<ApiResponse>(plain.view());
    if (!opened) return Error(ApiFailure::InvalidJson, std::string(kInvalidJson));
    // The decrypted text is itself an ApiResponse, so an error the server put inside it reaches
    // the caller unchanged.
    return std::move(*opened);
  } catch (...) {
    return Unexpected();
  }
}

shell::HttpRequest ApiHelper::CreateRequest(const std::string& method, const std::string& url,
                                            const std::string& content) {
  shell::HttpRequest request;
  request.Method = method;
  request.Url = url;
  request.Body = content;
  // Login replies carry the whole catalog; every other reply is small.
  const auto& endpoints = ApiEndpoints::Get();
  // The larger limit goes by exact match with the current endpoint table, so a URL built in
  // another way gets the default limit.
  if (url == endpoints.LoginRefresh || url == endpoints.LoginToken || url == endpoints.LiteBootstrap) {
    request.MaxBodyBytes = shell::kCatalogReplyLimit;
  }
  request.Headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  request.Headers.emplace_back("Authorization", "CLI-" + shell::Settings::ApiClientKey());
  if (auto token = SessionToken()) request.Headers.emplace_back("X-Session-Token", *token);
  return request;
}

ApiResponse ApiHelper::SendRequest(const std::string& method, const std::string& url, const std::string& content,
                                   std::span<const std::uint8_t> key) noexcept {
  try {
    const auto reply = shell::HttpHelper::Client().Send(CreateRequest(method, url, content));
    // Comes before the status test because error replies teach the clock too; the repeat after a
    // 425 in PostJson depends on it.
    ServerClock::LearnFrom(reply);
    if (!reply.IsSuccess()) {
      return Error(ApiFailure::Status, "Status Code: (" + std::to_string(reply.StatusCode) + ")", reply.StatusCode);
    }
    return OpenSealedResponse(reply.Body, key);
  } catch (const shell::HttpReplyTooLargeError& e) {
    return Error(ApiFailure::ReplyTooLarge, e.what());
  } catch (...) {
    return Unexpected();
  }
}

ApiResponse ApiHelper::SendEncrypted(const std::string& url, const std::string& json) noexcept {
  try {
    SealedRequest sealed = RequestEncryptor::Encrypt(json);
    const std::string body = json::JsonHelper::Serialize(sealed.Request);
    ApiResponse result = SendRequest("POST", url, body, sealed.Key.span());
    // The key has served once the reply is opened, so it is wiped here rather than when the
    // function ends.
    sealed.Key.Wipe();
    return result;
  } catch (...) {
    // The key, if one was drawn, is wiped by its buffer on the way out.
    return Unexpected();
  }
}

// Sends at most three times: once, again after a 425, and again after a 400. Each round seals the
// text anew, with a fresh time and key.
ApiResponse ApiHelper::PostJson(const std::string& url, const std::string& json) noexcept {
  try {
    ApiResponse result = SendEncrypted(url, json);
    if (IsTimestampSkew(result)) {
      // The 425 reply's Date, when it had one, has just corrected the clock.
      result = SendEncrypted(url, json);
      if (IsTimestampSkew(result)) return Error(ApiFailure::ClockTooFarOff, std::string(kClockTooFarOff), 425);
    }
    // A rate limit is reported at once and not retried.
    if (IsRateLimited(result)) return Error(ApiFailure::RateLimited, std::string(kRateLimited), 429);
    if (IsBadRequest(result)) {
      // The cached key may be the reason for the 400, so it is dropped before the last try. That
      // result is returned as it comes, even if it is a 400 again.
      ServerKeyProvider::Invalidate();
      return SendEncrypted(url, json);
    }
    return result;
  } catch (...) {
    return Unexpected();
  }
}

std::future<ApiResponse> ApiHelper::PostJsonAsync(std::string url, std::optional<std::string> json) {
  // Shared because both the pool task and the catch below may have to fulfil it; a refused Submit
  // would otherwise leave the future without an answer.
  auto promise = std::make_shared<std::promise<ApiResponse>>();
  auto future = promise->get_future();
  try {
    ThreadPool::Shared().Submit([promise, url = std::move(url), json = std::move(json)]() mutable {
      // No JSON means nothing is sent and the future gets the unexpected-failure reply. Given JSON
      // is wiped before the result is published.
      ApiResponse result = json ? PostJson(url, *json) : Unexpected();
      if (json) SecureWipe(json->data(), json->size());
      promise->set_value(std::move(result));
    });
  } catch (...) {
    promise->set_value(Unexpected());
  }
  return future;
}

namespace {
std::optional<std::string> SessionToken() {
  auto token = shell::SessionState::SessionToken();
  // An empty token counts as none, so CreateRequest leaves the session header out instead of
  // sending it empty.
  if (token && token->empty()) token.reset();
  return token;
}
}  // namespace

}  // namespace vexil::backend
