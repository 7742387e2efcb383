#pragma once
// The sealed API transport: every server call but the update-policy read.
//
// A call is one HTTP POST per attempt whose body is an ApiRequest: the inner record, wrapped
// in an EncryptedEnvelope stamped with the server's clock, sealed with AES-256-GCM under a
// fresh key and nonce, which are each wrapped with RSA-OAEP-SHA256 under the pinned server
// key. The reply comes back sealed under the same one-time key. Every outcome is an
// ApiResponse; the transport never throws towards its callers.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/api_records.h"
#include "platform/crypto.h"
#include "core/http_helper.h"
#include "json/vexil_json_context.h"
#include "util/error.h"
#include "util/secure_buffer.h"
#include "util/thread_pool.h"

namespace vexil::backend {

// A failure inside the transport; its text never reaches a caller, which sees the public
// text ("Unexpected failure", "Server response failed authentication.") instead.
VEXIL_DECLARE_ERROR(ApiTransportError, Error);

// The offset between the local clock and the server's, learned from every reply's Date.
class ServerClock {
public:
  // Local UTC Unix seconds plus the learned offset.
  [[nodiscard]] static std::int64_t UnixNow() noexcept;
  // Learns the offset from the reply's Date header; a reply without one changes nothing.
  static void LearnFrom(const shell::HttpResponse& reply) noexcept;
  // The same from a Date header text against a given local time. An unreadable date
  // changes nothing.
  static void LearnFromDate(std::string_view date, std::chrono::system_clock::time_point localNow) noexcept;
  // Seconds to the nearest whole second, halves to the even neighbour, saturated to the
  // 64-bit range; not-a-number gives 0.
  [[nodiscard]] static std::int64_t RoundOffset(double seconds) noexcept;
  // An HTTP date (IMF-fixdate, RFC 850 or asctime form) in whole seconds, or none. Any year
  // from 0 to 9999 is held without overflow.
  [[nodiscard]] static std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

  [[nodiscard]] static std::int64_t Offset() noexcept;
  static void SetOffset(std::int64_t seconds) noexcept;  // tests
};

// The pinned server public key, validated once and cached.
class ServerKeyProvider {
public:
  // The cached key text, or the setting validated by importing it. Throws ApiTransportError
  // "This build has no pinned server public key." when the setting is empty or blank, or
  // "The pinned server public key is not a readable RSA public key." when it does not import.
  [[nodiscard]] static std::string Get();
  // The same key imported as a key object, once per cache fill; the sealing uses it.
  [[nodiscard]] static std::shared_ptr<const platform::crypto::RsaPublicKey> GetKey();
  // Clears the cache and deletes the credential entry "ServerPublicKey".
  static void Invalidate() noexcept;
  // Throws ApiTransportError unless the text imports as an RSA public key.
  static void ValidatePem(std::string_view pem);
};

// A sealed request body and the one-time AES key its reply will be sealed with.
struct SealedRequest {
  ApiRequest Request;
  SecureBuffer Key;
};

class RequestEncryptor {
public:
  // Seals the inner record's JSON text. Throws ApiTransportError on any failure.
  [[nodiscard]] static SealedRequest Encrypt(std::string_view innerJson);
  // Imports PEM text; throws ApiTransportError when it is not an RSA public key.
  [[nodiscard]] static platform::crypto::RsaPublicKey CreateRsa(std::string_view pem);
  [[nodiscard]] static std::vector<std::uint8_t> CombineCiphertext(std::span<const std::uint8_t> ciphertext,
                                                                   std::span<const std::uint8_t> tag);
};

class ResponseDecryptor {
public:
  // Opens a sealed reply. Throws ApiTransportError ("Encrypted response too short." for data
  // of 16 bytes or fewer) on bad Base64, short data or a tag that does not match.
  [[nodiscard]] static SecureBuffer Decrypt(std::span<const std::uint8_t> key, std::string_view nonceBase64,
                                            std::string_view dataBase64);
};

class ApiHelper {
public:
  static constexpr std::string_view kUnexpectedFailure = "Unexpected failure";
  static constexpr std::string_view kUnauthenticated = "Unauthenticated server response rejected.";
  static constexpr std::string_view kFailedAuthentication = "Server response failed authentication.";
  static constexpr std::string_view kInvalidJson = "Invalid JSON payload.";
  static constexpr std::string_view kClockTooFarOff =
      "Your PC's clock is too far off for the server to accept the request (425). Set the date & time to "
      "update automatically, then try again.";
  static constexpr std::string_view kRateLimited =
      "The server is temporarily limiting requests from your network. Wait about a minute, then try again. (429)";

  // The one entry of every caller: serialises the record, sends it with the retry rules
  // (425 once more; 429 at once as the rate-limit text; 400 after dropping the key cache,
  // once more) and returns the result. Runs on the shared pool; never fails.
  template <class Request>
  [[nodiscard]] static std::future<ApiResponse> PostAsync(std::string url, const Request& request) {
    auto json = SerializeRequest(request);
    return PostJsonAsync(std::move(url), std::move(json));
  }

  // The blocking form, for callers already on a pool thread.
  template <class Request>
  [[nodiscard]] static ApiResponse Post(const std::string& url, const Request& request) {
    auto json = SerializeRequest(request);
    if (!json) return Unexpected();
    ApiResponse result = PostJson(url, *json);
    SecureWipe(json->data(), json->size());  // the request in the clear
    return result;
  }

  // The same with the inner record already written as JSON; none stands for a record that
  // could not be written.
  [[nodiscard]] static std::future<ApiResponse> PostJsonAsync(std::string url, std::optional<std::string> json);
  [[nodiscard]] static ApiResponse PostJson(const std::string& url, const std::string& json) noexcept;

  // One sealed exchange: seal, send, open.
  [[nodiscard]] static ApiResponse SendEncrypted(const std::string& url, const std::string& json) noexcept;
  // One HTTP exchange and the opening of its reply with the key.
  [[nodiscard]] static ApiResponse SendRequest(const std::string& method, const std::string& url,
                                               const std::string& content,
                                               std::span<const std::uint8_t> key) noexcept;
  // The request with "Content-Type", "Authorization" and, only with a session token,
  // "X-Session-Token".
  [[nodiscard]] static shell::HttpRequest CreateRequest(const std::string& method, const std::string& url,
                                                        const std::string& content);
  // Opens a 2xx reply body with the request's key.
  [[nodiscard]] static ApiResponse OpenSealedResponse(std::string_view body,
                                                      std::span<const std::uint8_t> key) noexcept;

  // A failed result with the text. Without a kind it is a failure in someone else's words,
  // as a reply's own Error is; the transport's own failures carry their kind (and status).
  [[nodiscard]] static ApiResponse Error(std::string text);
  [[nodiscard]] static ApiResponse Error(ApiFailure failure, std::string text, int statusCode = 0);
  // The "Unexpected failure" result: nothing came back.
  [[nodiscard]] static ApiResponse Unexpected();
  // A failure by the reply's HTTP status 400, 425 or 429; an opened reply's Error never is
  // one, whatever it says.
  [[nodiscard]] static bool IsBadRequest(const ApiResponse& r) noexcept;
  [[nodiscard]] static bool IsTimestampSkew(const ApiResponse& r) noexcept;
  [[nodiscard]] static bool IsRateLimited(const ApiResponse& r) noexcept;

private:
  [[nodiscard]] static bool IsStatus(const ApiResponse& r, int statusCode) noexcept;

  template <class Request>
  static std::optional<std::string> SerializeRequest(const Request& request) noexcept {
    try {
      return json::JsonHelper::SerializeSecret(request);  // a request may carry tokens
    } catch (...) {
      return std::nullopt;
    }
  }
};

}  // namespace vexil::backend
