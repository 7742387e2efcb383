#pragma once
// The loopback listener of a browser login. The approval page on this computer sends one
// request to it with the listener's nonce in the path; the first such request runs the
// callback, which makes the page poll at once. The request carries no credential: it only
// shortens the wait, so every request gets the same empty reply and a wrong nonce changes
// nothing. A request that a page of another site sends (its Origin is not the web origin
// setting) is refused and never runs the callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/loopback_listener.h"

namespace vexil::backend {

class BrowserLoginCallbackListener {
public:
  struct Limits {
    std::chrono::milliseconds ReadTimeout{5000};  // per connection, for its one read
    std::size_t MaxRequestBytes = 4096;           // what that one read takes
    int MaxConcurrent = 8;                        // connections handled at once; when full, the oldest
                                                  // one still waiting for its request is dropped
  };

  // Binds 127.0.0.1 on a free port with a fresh nonce and starts accepting for `lifetime`.
  // None when the listener cannot start (the login then polls only). The callback runs at
  // most once, on a connection's thread, and must not dispose the listener.
  [[nodiscard]] static std::shared_ptr<BrowserLoginCallbackListener> TryStart(std::function<void()> onCallback,
                                                                              std::chrono::milliseconds lifetime);
  [[nodiscard]] static std::shared_ptr<BrowserLoginCallbackListener> TryStart(std::function<void()> onCallback,
                                                                              std::chrono::milliseconds lifetime,
                                                                              const Limits& limits);

  ~BrowserLoginCallbackListener();
  BrowserLoginCallbackListener(const BrowserLoginCallbackListener&) = delete;
  BrowserLoginCallbackListener& operator=(const BrowserLoginCallbackListener&) = delete;

  // 32 lower-case hexadecimal characters.
  [[nodiscard]] const std::string& Nonce() const noexcept { return nonce_; }
  [[nodiscard]] std::uint16_t Port() const noexcept { return port_; }
  // Whether the callback has run.
  [[nodiscard]] bool Fired() const noexcept { return fired_.load() != 0; }
  // Connections being handled right now (tests).
  [[nodiscard]] int ActiveConnectionsForTesting();

  // Stops accepting, wakes the connections still being read (they are closed without a
  // reply) and waits until every connection thread has ended. Safe to call twice.
  void Dispose() noexcept;

  // The exact reply to a request from the web origin (or from no page at all): the origin
  // allowed, and private-network access too only for a preflight (an OPTIONS request that
  // names its origin).
  [[nodiscard]] static std::string Reply(std::string_view webOrigin, bool preflight = false);
  // The reply to a request whose Origin is another site's: it never runs the callback.
  [[nodiscard]] static std::string RefusedReply();
  // The request's Origin header value (name ignoring case, value trimmed); "null" when it
  // has two; none without one.
  [[nodiscard]] static std::optional<std::string> OriginOf(std::string_view request);
  // True when the request names no origin, or the web origin (ignoring case and a trailing
  // "/" of the setting).
  [[nodiscard]] static bool IsFromWebOrigin(std::string_view request, std::string_view webOrigin);
  // Whether a request's first read asks for the nonce: its request line holds "/" + nonce + " ".
  [[nodiscard]] static bool Matches(std::string_view request, std::string_view nonce);

private:
  BrowserLoginCallbackListener(std::unique_ptr<platform::LoopbackListener> socket, std::string nonce,
                               std::function<void()> onCallback, Limits limits);
  void AcceptLoop(std::chrono::steady_clock::time_point end);
  void HandleClient(std::uint64_t id, std::unique_ptr<platform::LoopbackConnection> client);

  std::unique_ptr<platform::LoopbackListener> socket_;
  std::string nonce_;
  std::uint16_t port_ = 0;
  std::function<void()> onCallback_;
  Limits limits_;
  std::string webOrigin_;
  std::atomic<std::int32_t> fired_{0};

  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;  // connection threads still running
  // Connections still waiting for their request, oldest first; each is closed only by its
  // own thread, which takes it out of here first.
  std::map<std::uint64_t, platform::LoopbackConnection*> waiting_;
  std::uint64_t nextId_ = 0;
  bool disposed_ = false;
  std::thread acceptThread_;
};

}  // namespace vexil::backend
