#include "core/http_helper.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "util/scope_exit.h"
#include "util/thread_pool.h"

namespace vexil::shell {
namespace {

constexpr long kDefaultTimeoutMs = 30'000;
std::atomic<long> g_timeoutMs{kDefaultTimeoutMs};
// How long a download's body may bring no byte before it counts as stalled.
std::atomic<long> g_stallMs{kDefaultTimeoutMs};
// The window over which a download must keep kLeastDownloadRate.
constexpr long kDefaultLeastRateSeconds = 30;
std::atomic<long> g_leastRateSeconds{kDefaultLeastRateSeconds};
constexpr std::size_t kBlock = 32'768;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::mutex g_caMutex;
std::optional<std::string> g_caOverride;

// Headers of the response being received; a new status line (redirect, 100 Continue)
// starts them over so that only the final response's headers remain.
struct HeaderSink {
  long status = 0;
  std::string reason;
  HttpHeaders headers;
  // Called when a final (non-1xx, non-redirect) header block is complete; false aborts.
  std::function<bool()> onHeadersDone;
  bool done = false;

  bool Line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      headers.clear();
      reason.clear();
      status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
        if (rest.size() > 4) reason = Trim(rest.substr(4));
      }
      return true;
    }
    auto trimmed = Trim(line);
    if (trimmed.empty()) {
      bool redirect = status >= 300 && status < 400 &&
                      std::any_of(headers.begin(), headers.end(),
                                  [](const auto& h) { return EqualsNoCase(h.first, "Location"); });
      if (status >= 200 && !redirect && !done) {
        done = true;
        if (onHeadersDone) return onHeadersDone();
      }
      return true;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string::npos) return true;
    headers.emplace_back(Trim(std::string_view(trimmed).substr(0, colon)),
                         Trim(std::string_view(trimmed).substr(colon + 1)));
    return true;
  }
};

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  try {
    return sink->Line(std::string_view(data, size * count)) ? size * count : 0;
  } catch (...) {
    return 0;
  }
}

struct Transfer {
  std::stop_token stop;
  bool canceled = false;
  // For downloads: headers must arrive within the time-out; the body has no time limit.
  bool headerDeadline = false;
  bool headerTimedOut = false;
  // For downloads, after the headers: a body that brings no byte for the time-out stalled.
  bool stalled = false;
  // For downloads: the least rate applies, so a time-out from the library means too slow.
  bool leastRate = false;
  long leastRateSeconds = g_leastRateSeconds.load();
  curl_off_t lastReceived = -1;
  std::chrono::steady_clock::time_point lastChange;
  long timeoutMs = g_timeoutMs.load();
  long stallMs = g_stallMs.load();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  HeaderSink* headers = nullptr;
};

int ProgressCallback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->canceled = true;
    return 1;
  }
  if (!t->headerDeadline) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!t->headers->done) {
    if (now - t->started > std::chrono::milliseconds(t->timeoutMs)) {
      t->headerTimedOut = true;
      return 1;
    }
    return 0;
  }
  if (received != t->lastReceived) {
    t->lastReceived = received;
    t->lastChange = now;
  } else if (now - t->lastChange > std::chrono::milliseconds(t->stallMs)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    curl_global_init(CURL_GLOBAL_ALL);
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    // Not the connections: curl does not guard a shared connection cache against transfers
    // on other threads, which then write to one connection at once. Each thread keeps its
    // own (ThreadHandle below).
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // A client of its own (a long download) goes with its connections; the shared client is
  // never destroyed. Every transfer has released the share by then.
  ~Share() {
    if (handle) curl_share_cleanup(handle);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[data].unlock();
  }
};

// The handle of each thread's last transfer through the process's client, kept with its open
// connections for that thread's next transfer. Only that client's handles are kept: it is
// never destroyed, so its share outlives every kept handle.
//
// They are kept in a table, not in a thread_local object: with the emulated thread-local
// storage of the Windows build, a thread_local object's storage may already have been freed
// and reused when its destructor runs at the thread's end. The marker below, whose destructor
// ends the thread's handle, reads nothing of its own.
struct KeptHandles {
  std::mutex mutex;
  std::map<std::thread::id, CURL*> byThread;
  // Set by an exit handler that runs before OpenSSL's clean-up (registered after curl's
  // start-up, so it runs first): a handle still kept then goes with the process, as closing
  // its connections would use what OpenSSL has freed.
  bool exiting = false;
  // Handles finished after that: held here to the end, never closed (the table is never
  // destroyed, so they are not lost memory either).
  std::vector<CURL*> leftAtExit;
};

KeptHandles& Kept() {
  static auto* kept = [] {
    auto* made = new KeptHandles;
    std::atexit([] {
      std::lock_guard lock(Kept().mutex);
      Kept().exiting = true;
    });
    return made;
  }();
  return *kept;
}

struct ThreadEnd {
  ~ThreadEnd() {
    auto& kept = Kept();
    std::lock_guard lock(kept.mutex);
    const auto it = kept.byThread.find(std::this_thread::get_id());
    if (it == kept.byThread.end() || kept.exiting) return;  // at exit it stays in the table
    curl_easy_cleanup(it->second);
    kept.byThread.erase(it);
  }
};
thread_local ThreadEnd t_end;

// The calling thread's kept handle, taken out while its transfer runs (a transfer started
// from inside another on the same thread gets a new one), or none.
CURL* TakeKept() {
  auto& kept = Kept();
  std::lock_guard lock(kept.mutex);
  const auto it = kept.byThread.find(std::this_thread::get_id());
  if (it == kept.byThread.end()) return nullptr;
  CURL* h = it->second;
  kept.byThread.erase(it);
  return h;
}

// Keeps a finished transfer's handle for the calling thread, with every option cleared (none
// may point at the finished transfer's buffers). False when the thread already keeps one.
bool Keep(CURL* h) noexcept {
  try {
    (void)&t_end;  // the thread's end now ends what it keeps
    curl_easy_reset(h);
    auto& kept = Kept();
    std::lock_guard lock(kept.mutex);
    if (kept.exiting) {
      kept.leftAtExit.push_back(h);
      return true;
    }
    return kept.byThread.try_emplace(std::this_thread::get_id(), h).second;
  } catch (...) {
    return false;
  }
}

// Ends a transfer's handle: the process's client keeps it for the thread, any other is
// cleaned up.
struct EasyRelease {
  bool keep = false;
  void operator()(CURL* h) const noexcept {
    if (!keep || !Keep(h)) curl_easy_cleanup(h);
  }
};
using EasyPtr = std::unique_ptr<CURL, EasyRelease>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

[[noreturn]] void ThrowTransport(CURLcode code, const char* errorBuffer, const Transfer& t) {
  if (t.canceled) throw OperationCanceledError("The operation was canceled.");
  char seconds[32];
  if (t.stalled) {
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(t.stallMs) / 1000.0);
    throw HttpTimeoutError(std::string("The download stalled: no data arrived for ") + seconds + " seconds.");
  }
  if (code == CURLE_OPERATION_TIMEDOUT && t.leastRate && !t.headerTimedOut) {
    throw HttpTimeoutError("The download was too slow: less than " + std::to_string(kLeastDownloadRate) +
                           " bytes a second arrived over " + std::to_string(t.leastRateSeconds) + " seconds.");
  }
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(t.timeoutMs) / 1000.0);
  if (code == CURLE_OPERATION_TIMEDOUT || t.headerTimedOut) {
    throw HttpTimeoutError(std::string("The request was canceled due to the configured time-out of ") + seconds +
                           " seconds elapsing.");
  }
  std::string detail = (errorBuffer && *errorBuffer) ? errorBuffer : curl_easy_strerror(code);
  throw HttpRequestError("An error occurred while sending the request: " + detail);
}

}  // namespace

struct HttpClient::Impl {
  Share share;
  std::optional<long> timeoutMs;  // none: the shared time-out
  bool keepsHandles = false;      // the process's client (HttpHelper::Client)

  // A handle with the fixed transport settings and the caller's request.
  EasyPtr Prepare(const HttpRequest& request, curl_slist** list, char* errorBuffer,
                  Transfer& transfer, HeaderSink& sink) {
    CURL* reused = keepsHandles ? TakeKept() : nullptr;
    EasyPtr easy(reused ? reused : curl_easy_init(), EasyRelease{keepsHandles});
    if (!easy) throw HttpRequestError("An error occurred while sending the request: out of memory");
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_SHARE, share.handle);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves https for plain http.
    const bool secure = request.Url.size() >= 8 && EqualsNoCase(std::string_view(request.Url).substr(0, 8), "https://");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");  // decoded on arrival
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, transfer.timeoutMs);
#ifdef _WIN32
    // Windows keeps the authorities it trusts in its own store, which curl's OpenSSL reads only
    // when asked; the extra file below is trusted beside them.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (auto ca = HttpHelper::ExtraCaFile()) {
      // The extra file replaces curl's bundle; the system's own store stays trusted.
      curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
#ifndef _WIN32
      const auto* info = curl_version_info(CURLVERSION_NOW);
      curl_easy_setopt(h, CURLOPT_CAPATH, info->capath ? info->capath : "/etc/ssl/certs");
#endif
    }

    // No default request headers: drop the ones curl would add unless the caller sets them.
    curl_slist* l = nullptr;
    auto append = [&](const std::string& line) {
      auto* next = curl_slist_append(l, line.c_str());
      if (!next) throw HttpRequestError("An error occurred while sending the request: out of memory");
      l = next;
      *list = l;
    };
    for (const auto& [name, value] : request.Headers) {
      if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        throw ArgumentError("Invalid header: " + name);
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!HasHeader(request.Headers, "Accept")) append("Accept:");
    if (!HasHeader(request.Headers, "Expect")) append("Expect:");
    if (request.Body && !HasHeader(request.Headers, "Content-Type")) append("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, l);

    if (request.Method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.Method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    if (request.Body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body->data());
    } else if (request.Method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    transfer.headers = &sink;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    return easy;
  }
};

HttpStatusError::HttpStatusError(long statusCode, const std::string& reason)
    : HttpRequestError("Response status code does not indicate success: " + std::to_string(statusCode) +
                       (reason.empty() ? std::string() : " (" + reason + ")") + "."),
      status_(statusCode) {}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (EqualsNoCase(n, name)) return v;
  return std::nullopt;
}

void HttpResponse::EnsureSuccess() const {
  if (!IsSuccess()) throw HttpStatusError(StatusCode, ReasonPhrase);
}

HttpClient::HttpClient() : impl_(new Impl) {}
HttpClient::HttpClient(std::chrono::milliseconds timeout) : impl_(new Impl) {
  impl_->timeoutMs = static_cast<long>(timeout.count());
}
HttpClient::~HttpClient() { delete impl_; }

namespace {
struct BodySink {
  std::string* Body;
  std::size_t Limit;
  bool Over = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  try {
    if (size * count > sink->Limit - sink->Body->size()) {
      sink->Over = true;
      return 0;  // ends the transfer
    }
    sink->Body->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}
}  // namespace

HttpResponse HttpClient::Send(const HttpRequest& request, std::stop_token stop) const {
  if (stop.stop_requested()) throw OperationCanceledError("The operation was canceled.");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* rawList = nullptr;
  Transfer transfer{.stop = stop};
  if (impl_->timeoutMs) transfer.timeoutMs = *impl_->timeoutMs;
  HeaderSink sink;
  HttpResponse response;
  ListPtr list(nullptr, &curl_slist_free_all);
  EasyPtr easy = [&] {
    auto guard = scope_exit([&] { curl_slist_free_all(rawList); });
    auto e = impl_->Prepare(request, &rawList, errorBuffer, transfer, sink);
    guard.release();
    return e;
  }();
  list.reset(rawList);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, transfer.timeoutMs);
  BodySink body{&response.Body, request.MaxBodyBytes};
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK && body.Over && !transfer.canceled) {
    throw HttpReplyTooLargeError("The reply is larger than the limit of " + std::to_string(request.MaxBodyBytes) + " bytes.");
  }
  if (code != CURLE_OK) ThrowTransport(code, errorBuffer, transfer);
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.StatusCode);
  response.ReasonPhrase = std::move(sink.reason);
  response.Headers = std::move(sink.headers);
  return response;
}

HttpResponse HttpClient::Get(const std::string& url, const HttpHeaders& headers,
                             std::stop_token stop) const {
  return Send(HttpRequest{.Method = "GET", .Url = url, .Headers = headers}, std::move(stop));
}

HttpResponse HttpClient::Post(const std::string& url, std::string body, const HttpHeaders& headers,
                              std::stop_token stop) const {
  return Send(HttpRequest{.Method = "POST", .Url = url, .Headers = headers, .Body = std::move(body)},
              std::move(stop));
}

std::future<HttpResponse> HttpClient::SendAsync(HttpRequest request, std::stop_token stop) const {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto future = promise->get_future();
  ThreadPool::Shared().Submit([this, promise, request = std::move(request), stop = std::move(stop)] {
    try {
      promise->set_value(Send(request, stop));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

HttpClient& HttpHelper::Client() {
  // Never destroyed: pool threads may still use it while the process ends.
  static HttpClient* client = [] {
    auto* made = new HttpClient;
    made->impl_->keepsHandles = true;
    return made;
  }();
  return *client;
}

void HttpHelper::SetTimeoutForTests(std::optional<std::chrono::milliseconds> timeout) {
  g_timeoutMs.store(timeout ? static_cast<long>(timeout->count()) : kDefaultTimeoutMs);
}

void HttpHelper::SetStallTimeoutForTests(std::optional<std::chrono::milliseconds> timeout) {
  g_stallMs.store(timeout ? static_cast<long>(timeout->count()) : kDefaultTimeoutMs);
}

void HttpHelper::SetLeastRateWindowForTests(std::optional<std::chrono::seconds> window) {
  g_leastRateSeconds.store(window ? std::max(1L, static_cast<long>(window->count())) : kDefaultLeastRateSeconds);
}

void HttpHelper::SetExtraCaFile(std::optional<std::string> path) {
  std::lock_guard lock(g_caMutex);
  g_caOverride = std::move(path);
}

std::optional<std::string> HttpHelper::ExtraCaFile() {
  {
    std::lock_guard lock(g_caMutex);
    if (g_caOverride) return g_caOverride->empty() ? std::nullopt : g_caOverride;
  }
  // VEXIL_TRUSTED_CA_FILE, or "trustedCaFile" in the machine root's settings file.
  try {
    if (auto file = Settings::TrustedCaFile(); !file.empty()) return file;
  } catch (...) {
  }
  return std::nullopt;
}

namespace {

// The body's way to disk: 32 KiB blocks into a temporary file beside the destination.
struct DownloadSink {
  std::filesystem::path destination;
  std::optional<platform::AtomicTempFile> file;
  const DownloadProgress* progress = nullptr;
  std::int64_t length = -1;
  std::int64_t received = 0;
  std::uint64_t limit = 0;
  bool tooLarge = false;
  std::int64_t lastPercent = -1;
  std::vector<char> block;
  std::stop_token stop;
  bool canceled = false;
  std::error_code fileError;

  bool Open() {
    file = platform::AtomicTempFile::Create(destination, fileError);
    if (!file) return false;
    block.reserve(kBlock);
    return true;
  }

  bool WriteAll(const char* data, size_t size) { return file->Write(data, size, fileError); }

  bool Flush() {
    if (block.empty()) return true;
    if (!WriteAll(block.data(), block.size())) return false;
    received += static_cast<std::int64_t>(block.size());
    block.clear();
    if (*progress && length > 0) {
      std::int64_t percent = received * 100 / length;
      if (percent > lastPercent) {
        lastPercent = percent;
        (*progress)(static_cast<double>(percent) / 100.0);
      }
    }
    return true;
  }

  bool Take(const char* data, size_t size) {
    if (stop.stop_requested()) {
      canceled = true;
      return false;
    }
    // Counted as it arrives, decoded: a body that runs on, or decodes to far more than was
    // sent, stops here instead of filling the disk.
    if (size > limit - static_cast<std::uint64_t>(received) - block.size()) {
      tooLarge = true;
      return false;
    }
    while (size > 0) {
      size_t n = std::min(size, kBlock - block.size());
      block.insert(block.end(), data, data + n);
      data += n;
      size -= n;
      if (block.size() == kBlock && !Flush()) return false;
    }
    return true;
  }
};

size_t DownloadWrite(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  try {
    return sink->Take(data, size * count) ? size * count : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

HttpHeaders HttpHelper::DownloadFile(const std::string& url, const std::string& destination,
                                     const DownloadProgress& progress, std::stop_token stop,
                                     std::optional<std::uint64_t> maxBytes) {
  if (url.size() < 8 || !EqualsNoCase(std::string_view(url).substr(0, 8), "https://"))
    throw ArgumentError("Refusing non-https download: " + url);
  if (stop.stop_requested()) throw OperationCanceledError("The operation was canceled.");

  HttpClient& client = Client();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* rawList = nullptr;
  Transfer transfer{.stop = stop, .headerDeadline = true, .leastRate = true};
  HeaderSink headers;
  DownloadSink sink;
  sink.destination = platform::paths::ToPath(destination);
  sink.progress = &progress;
  sink.stop = stop;
  sink.limit = maxBytes ? *maxBytes : Settings::DownloadLimitBytes();
  bool statusFailed = false;

  HttpRequest request{.Method = "GET", .Url = url};
  ListPtr list(nullptr, &curl_slist_free_all);
  EasyPtr easy = [&] {
    auto guard = scope_exit([&] { curl_slist_free_all(rawList); });
    auto e = client.impl_->Prepare(request, &rawList, errorBuffer, transfer, headers);
    guard.release();
    return e;
  }();
  list.reset(rawList);
  CURL* h = easy.get();
  // A redirect may not leave https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DownloadWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLeastDownloadRate);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, transfer.leastRateSeconds);
  headers.onHeadersDone = [&] {
    if (headers.status < 200 || headers.status > 299) {
      statusFailed = true;
      return false;
    }
    // A decoded body has no known length: the declared one counts encoded bytes.
    bool encoded = false;
    if (auto enc = std::find_if(headers.headers.begin(), headers.headers.end(),
                                [](const auto& x) { return EqualsNoCase(x.first, "Content-Encoding"); });
        enc != headers.headers.end())
      encoded = !EqualsNoCase(enc->second, "identity");
    curl_off_t declared = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    sink.length = encoded ? -1 : static_cast<std::int64_t>(declared);
    if (sink.length > 0 && static_cast<std::uint64_t>(sink.length) > sink.limit) {
      sink.tooLarge = true;
      return false;
    }
    return sink.Open();
  };

  CURLcode code = curl_easy_perform(h);
  if (statusFailed) throw HttpStatusError(headers.status, headers.reason);
  if (sink.tooLarge) {
    throw HttpReplyTooLargeError("The download is larger than the limit of " + std::to_string(sink.limit) + " bytes.");
  }
  if (sink.fileError) throw std::system_error(sink.fileError, "Cannot write " + destination);
  if (sink.canceled) throw OperationCanceledError("The operation was canceled.");
  if (code != CURLE_OK) ThrowTransport(code, errorBuffer, transfer);
  if (!sink.file) {
    // Headers never completed as a final reply (e.g. a bare 3xx): treat the status as failure.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    throw HttpStatusError(status, headers.reason);
  }

  if (!sink.Flush()) throw std::system_error(sink.fileError, "Cannot write " + destination);
  std::error_code ec;
  if (!sink.file->Commit(ec)) throw std::system_error(ec, "Cannot write " + destination);
  if (progress && (sink.length <= 0)) progress(1.0);
  return std::move(headers.headers);
}

std::future<void> HttpHelper::DownloadFileAsync(std::string url, std::string destination,
                                                DownloadProgress progress, std::stop_token stop,
                                                std::optional<std::uint64_t> maxBytes) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  ThreadPool::Shared().Submit([promise, url = std::move(url), destination = std::move(destination),
                               progress = std::move(progress), stop = std::move(stop), maxBytes] {
    try {
      DownloadFile(url, destination, progress, stop, maxBytes);
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

}  // namespace vexil::shell
