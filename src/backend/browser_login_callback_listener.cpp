#include "backend/browser_login_callback_listener.h"

#include <climits>

#include "core/settings.h"
#include "platform/crypto.h"

namespace vexil::backend {
namespace {

using Clock = std::chrono::steady_clock;

// A setting is one header value: characters that could end the line are dropped.
std::string HeaderValue(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

}  // namespace

std::string BrowserLoginCallbackListener::Reply(std::string_view webOrigin) {
  return "HTTP/1.1 204 No Content\r\n"
         "Access-Control-Allow-Origin: " + HeaderValue(webOrigin) + "\r\n"
         "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
         "Access-Control-Allow-Private-Network: true\r\n"
         "Connection: close\r\n"
         "\r\n";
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
    std::uint8_t bytes[16];
    if (!platform::crypto::RandomBytes(bytes)) return nullptr;  // the socket closes with it
    std::string nonce = platform::crypto::ToHex(bytes);
    std::shared_ptr<BrowserLoginCallbackListener> listener(
        new BrowserLoginCallbackListener(std::move(socket), std::move(nonce), std::move(onCallback), limits));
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
      reply_(Reply(shell::Settings::WebOrigin())) {}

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
    if (active_ >= limits_.MaxConcurrent) {
      lock.unlock();
      client->Close();  // a flood of connections never starves the one that matters for long
      continue;
    }
    ++active_;
    lock.unlock();
    try {
      std::thread([this, c = std::move(client)]() mutable { HandleClient(std::move(c)); }).detach();
    } catch (...) {
      std::lock_guard again(mutex_);
      --active_;
      idle_.notify_all();
    }
  }
}

void BrowserLoginCallbackListener::HandleClient(std::unique_ptr<platform::LoopbackConnection> client) {
  try {
    if (auto request = client->ReadOnce(limits_.MaxRequestBytes, limits_.ReadTimeout)) {
      // Bytes beyond ASCII cannot be part of the nonce; they are read as '?'.
      for (char& c : *request)
        if (static_cast<unsigned char>(c) > 0x7F) c = '?';
      if (Matches(*request, nonce_) && fired_.exchange(1) == 0 && onCallback_) {
        try {
          onCallback_();
        } catch (...) {
        }
      }
      [[maybe_unused]] const bool sent = client->WriteAll(reply_, limits_.ReadTimeout);
    }
    client->Close();
  } catch (...) {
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
