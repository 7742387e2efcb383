#pragma once
// The one HTTP client of the process, and the https-only streaming file download.
//
// Transport settings are fixed: TLS 1.2 and 1.3 only, automatic gzip/deflate/br decoding,
// a 30 second time-out, no default request headers. All requests share one connection
// cache, so connections are pooled across callers. The client is safe for concurrent use.
//
// Certificate checks are never turned off. Tests (and local runs against a test server)
// add one extra trusted CA file through `HttpHelper::SetExtraCaFile` or the setting
// "trustedCaFile" (VEXIL_TRUSTED_CA_FILE); the system's trust store stays in force beside it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vexil::shell {

// Transport failure: name resolution, connect, TLS (also a refused certificate), a broken
// or undecodable reply.
VEXIL_DECLARE_ERROR(HttpRequestError, Error);
// The request time-out elapsed (30 s for a request; until the headers for a download).
VEXIL_DECLARE_ERROR(HttpTimeoutError, HttpRequestError);
// The reply body grew past the request's MaxBodyBytes.
VEXIL_DECLARE_ERROR(HttpReplyTooLargeError, HttpRequestError);

// A reply whose status is not a success code (2xx), where the caller asked for one.
class HttpStatusError : public HttpRequestError {
public:
  HttpStatusError(long statusCode, const std::string& reason);
  [[nodiscard]] const char* TypeName() const noexcept override { return "HttpStatusError"; }
  [[nodiscard]] long StatusCode() const noexcept { return status_; }

private:
  long status_;
};

// Header lines in the order given or received; names compare without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Size limits for reply bodies read into memory (decoded size), by the reply's kind: a server
// or a man in the middle sending without end must not exhaust memory.
inline constexpr std::size_t kReplyLimit = 8 * 1024 * 1024;         // lookups, feeds and every other reply
inline constexpr std::size_t kCatalogReplyLimit = 64 * 1024 * 1024;  // login replies, which carry the catalog

// A download that keeps below this many bytes a second over the whole window (30 s) fails:
// a server sending a byte now and then would otherwise hold it open without end.
inline constexpr long kLeastDownloadRate = 1024;

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;
  HttpHeaders Headers;
  // Sent as the request body when present (also an empty body).
  std::optional<std::string> Body;
  // A reply body beyond this many bytes fails the request with HttpReplyTooLargeError.
  std::size_t MaxBodyBytes = kReplyLimit;
};

struct HttpResponse {
  long StatusCode = 0;
  std::string ReasonPhrase;
  // Headers of the final response (after redirects), as received.
  HttpHeaders Headers;
  // The body, already decoded when it came gzip, deflate or br encoded.
  std::string Body;

  [[nodiscard]] bool IsSuccess() const noexcept { return StatusCode >= 200 && StatusCode <= 299; }
  // First header of that name (case-insensitive), e.g. Header("Date").
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  // Throws HttpStatusError unless IsSuccess().
  void EnsureSuccess() const;
};

// The shared client. Send returns any status the server answers with; it throws
// HttpRequestError / HttpTimeoutError for transport failures and OperationCanceledError
// when the stop token fires.
class HttpClient {
public:
  HttpClient();
  // A client of its own with a longer whole-request time-out than the shared 30 s (for
  // callers that fetch large files in one request).
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] HttpResponse Send(const HttpRequest& request, std::stop_token stop = {}) const;
  [[nodiscard]] HttpResponse Get(const std::string& url, const HttpHeaders& headers = {},
                                 std::stop_token stop = {}) const;
  [[nodiscard]] HttpResponse Post(const std::string& url, std::string body,
                                  const HttpHeaders& headers = {}, std::stop_token stop = {}) const;
  // Runs Send on the shared thread pool.
  [[nodiscard]] std::future<HttpResponse> SendAsync(HttpRequest request,
                                                    std::stop_token stop = {}) const;

  struct Impl;

private:
  friend class HttpHelper;
  Impl* impl_;
};

// Receives download progress as fractions between 0 and 1.
using DownloadProgress = std::function<void(double)>;

class HttpHelper {
public:
  // The one client of the process, built on first use and never destroyed.
  static HttpClient& Client();

  // Downloads an https URL to a file. Fails with ArgumentError "Refusing non-https download: "
  // + url before anything is sent for any other scheme; with HttpStatusError for a non-2xx
  // reply; with HttpRequestError / HttpTimeoutError (30 s until the headers) for transport
  // failures; with OperationCanceledError; with an std::system_error for file errors. The
  // body may hold at most `maxBytes` bytes (counted decoded), or the "downloadLimitBytes"
  // setting when none is given: a declared length beyond that fails before the body, and a
  // body that passes it fails as soon as it does, both with HttpReplyTooLargeError "The
  // download is larger than the limit of N bytes.". A body that brings no byte for 30 s
  // fails as stalled, one that brings less than kLeastDownloadRate bytes a second over 30 s
  // as too slow (both HttpTimeoutError), and one that ends before its declared length with
  // HttpRequestError.
  // Returns the headers of the final reply (the caller judges its Content-Type).
  // The body streams through a temporary file beside the destination, which replaces the
  // destination only when the whole body arrived: a failed download leaves no partial
  // file, and an existing destination stays as it was. Progress reports each new whole
  // percentage of the declared length (32 KiB blocks); with no declared length (or a
  // compressed body, whose decoded size is unknown) it reports 1.0 once at the end.
  // The receiver is called on the downloading thread and should return quickly.
  static HttpHeaders DownloadFile(const std::string& url, const std::string& destination,
                                  const DownloadProgress& progress = {}, std::stop_token stop = {},
                                  std::optional<std::uint64_t> maxBytes = std::nullopt);
  // DownloadFile on the shared thread pool.
  [[nodiscard]] static std::future<void> DownloadFileAsync(std::string url, std::string destination,
                                                           DownloadProgress progress = {},
                                                           std::stop_token stop = {},
                                                           std::optional<std::uint64_t> maxBytes = std::nullopt);

  // One extra CA certificate file (PEM) trusted beside the system store; nullopt falls back
  // to the "trustedCaFile" setting (VEXIL_TRUSTED_CA_FILE or the settings file), an empty
  // text to the system store alone. Applies to later requests.
  static void SetExtraCaFile(std::optional<std::string> path);
  [[nodiscard]] static std::optional<std::string> ExtraCaFile();

  // Tests: a shorter time-out than the fixed 30 s for later requests; none restores it.
  static void SetTimeoutForTests(std::optional<std::chrono::milliseconds> timeout);
  // Tests: a shorter stall window than 30 s for later downloads; none restores it.
  static void SetStallTimeoutForTests(std::optional<std::chrono::milliseconds> timeout);
  // Tests: a shorter window than 30 s over which a download must keep its least rate; none
  // restores it. Whole seconds, as the transfer library counts them.
  static void SetLeastRateWindowForTests(std::optional<std::chrono::seconds> window);
};

}  // namespace vexil::shell
