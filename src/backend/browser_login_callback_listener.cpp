#include "backend/browser_login_callback_listener.h"

#include <climits>
#include <optional>

#include "core/settings.h"
#include "platform/crypto.h"
#include "util/ascii_text.h"

namespace vexil::backend {
namespace {

using Clock = std::chrono::steady_clock;

using util::EqualsIgnoringCase;

std::string_view Trim(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A setting is one header value: characters that could end the line are dropped.
std::string HeaderValue(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

}  // namespace

std::string BrowserLoginCallbackListener::Reply(std::string_view webOrigin, bool preflight) {
  // Private-network access is granted only to the web origin's own preflight, never to a
  // plain request.
  return "HTTP/1.1 204 No Content\r\n"
         "Access-Control-Allow-Origin: " + HeaderValue(webOrigin) + "\r\n"
         "Access-Control-Allow-Methods: GET, OPTIONS\r\n" +
         std::string(preflight ? "Access-Control-Allow-Private-Network: true\r\n" : "") +
         "Connection: close\r\n"
         "\r\n";
}

std::string BrowserLoginCallbackListener::RefusedReply() {
  return "HTTP/1.1 403 Forbidden\r\n"
         "Content-Length: 0\r\n"
         "Connection: close\r\n"
         "\r\n";
}

std::optional<std::string> BrowserLoginCallbackListener::OriginOf(std::string_view request) {
  std::optional<std::string> origin;
  std::size_t at = request.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const auto end = request.find("\r\n", at);
    const auto line = request.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.empty()) break;  // the end of the headers
    constexpr std::string_view kName = "origin:";
    if (line.size() >= kName.size() && EqualsIgnoringCase(line.substr(0, kName.size()), kName)) {
      // Two origins name no single page: the request is taken as from a foreign one.
      if (origin) return std::string("null");
      origin = std::string(Trim(line.substr(kName.size())));
    }
    at = end;
  }
  return origin;
}

bool BrowserLoginCallbackListener::IsFromWebOrigin(std::string_view request, std::string_view webOrigin) {
  const auto origin = OriginOf(request);
  if (!origin) return true;  // not sent by a web page's script
  std::string_view expected = Trim(webOrigin);
  while (expected.ends_with('/')) expected.remove_suffix(1);
  return !expected.empty() && EqualsIgnoringCase(*origin, expected);
}

bool BrowserLoginCallbackListener::Matches(std::string_view request, std::string_view nonce) {
  if (nonce.empty()) return false;
  // The request line: the text before the first carriage return that follows a character.
  if (const auto cr = request.find('\r', 1); cr != std::string_view::npos) request = request.substr(0, cr);
  const std::string needle = "/" + std::string(nonce) + " ";
  return request.find(needle) != std::string_view::npos;
}

std::shared_ptr<BrowserLoginCallbackListener> BrowserLoginCallbackListener::TryStart(
    std::function<void()> onCallback, std::chrono::milliseconds lifetime) {
  return TryStart(std::move(onCallback), lifetime, Limits{});
}

std::shared_ptr<BrowserLoginCallbackListener> BrowserLoginCallbackListener::TryStart(
    std::function<void()> onCallback, std::chrono::milliseconds lifetime, const Limits& limits) {
  try {
    std::string error;
    auto socket = platform::LoopbackListener::Start(INT_MAX, error);
    if (!socket) return nullptr;
    auto nonce = platform::crypto::RandomHex(16);
    if (!nonce) return nullptr;  // the socket closes with it
    std::shared_ptr<BrowserLoginCallbackListener> listener(
        new BrowserLoginCallbackListener(std::move(socket), std::move(*nonce), std::move(onCallback), limits));
    const auto end = Clock::now() + lifetime;
    listener->acceptThread_ = std::thread([raw = listener.get(), end] { raw->AcceptLoop(end); });
    return listener;
  } catch (...) {
    return nullptr;
  }
}

BrowserLoginCallbackListener::BrowserLoginCallbackListener(std::unique_ptr<platform::LoopbackListener> socket,
                                                           std::string nonce, std::function<void()> onCallback,
                                                           Limits limits)
    : socket_(std::move(socket)),
      nonce_(std::move(nonce)),
      port_(socket_->Port()),
      onCallback_(std::move(onCallback)),
      limits_(limits),
      webOrigin_(shell::Settings::WebOrigin()) {}

BrowserLoginCallbackListener::~BrowserLoginCallbackListener() { Dispose(); }

int BrowserLoginCallbackListener::ActiveConnectionsForTesting() {
  std::lock_guard lock(mutex_);
  return active_;
}

void BrowserLoginCallbackListener::AcceptLoop(Clock::time_point end) {
  // After the lifetime the loop ends; the port stays bound (unanswered) until disposal.
  for (;;) {
    if (Clock::now() >= end) return;
    auto client = socket_->Accept(end);
    if (!client) return;
    std::unique_lock lock(mutex_);
    if (disposed_) return;
    if (active_ >= limits_.MaxConcurrent && !waiting_.empty()) {
      // Full: the connection that has waited longest without a word makes room, so idle
      // connections of another process can never crowd out the right callback.
      waiting_.begin()->second->Abort();
      waiting_.erase(waiting_.begin());
      idle_.wait(lock, [this] { return active_ < limits_.MaxConcurrent || disposed_; });
      if (disposed_) return;
    }
    if (active_ >= limits_.MaxConcurrent) {
      lock.unlock();
      client->Close();  // every slot is answering a request: this one is closed unanswered
      continue;
    }
    ++active_;
    const std::uint64_t id = nextId_++;
    waiting_.emplace(id, client.get());
    lock.unlock();
    try {
      std::thread([this, id, c = std::move(client)]() mutable { HandleClient(id, std::move(c)); }).detach();
    } catch (...) {
      std::lock_guard again(mutex_);
      waiting_.erase(id);
      --active_;
      idle_.notify_all();
    }
  }
}

void BrowserLoginCallbackListener::HandleClient(std::uint64_t id, std::unique_ptr<platform::LoopbackConnection> client) {
  try {
    auto request = client->ReadOnce(limits_.MaxRequestBytes, limits_.ReadTimeout);
    {
      // From here on nobody else may abort it: it is closed by this thread alone.
      std::lock_guard lock(mutex_);
      waiting_.erase(id);
    }
    if (request) {
      // Bytes beyond ASCII cannot be part of the nonce; they are read as '?'.
      for (char& c : *request)
        if (static_cast<unsigned char>(c) > 0x7F) c = '?';
      std::string reply;
      if (!IsFromWebOrigin(*request, webOrigin_)) {
        reply = RefusedReply();  // a page of another site, even one that knows the nonce
      } else {
        if (Matches(*request, nonce_) && fired_.exchange(1) == 0 && onCallback_) {
          try {
            onCallback_();
          } catch (...) {
          }
        }
        const bool preflight = request->starts_with("OPTIONS ") && OriginOf(*request).has_value();
        reply = Reply(webOrigin_, preflight);
      }
      [[maybe_unused]] const bool sent = client->WriteAll(reply, limits_.ReadTimeout);
    }
    client->Close();
  } catch (...) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
  }
  client.reset();
  std::lock_guard lock(mutex_);
  --active_;
  idle_.notify_all();
}

void BrowserLoginCallbackListener::Dispose() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
  }
  socket_->Stop();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id()) acceptThread_.detach();
    else acceptThread_.join();
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return active_ == 0; });
  socket_.reset();  // releases the port
}

}  // namespace vexil::backend
