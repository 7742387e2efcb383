#pragma once
// A TCP listener on the loopback address 127.0.0.1 only, and the connections it accepts.
//
// Stop() wakes every wait at once: the accept of the listener and the reads of every
// connection it accepted, so a stopped listener never keeps a thread blocked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::platform {

class LoopbackConnection {
public:
  virtual ~LoopbackConnection() = default;
  // One read of at most `maxBytes`, waiting at most `timeout` (or until the listener stops).
  // None when nothing arrived in time, the listener stopped, or the peer closed at once.
  [[nodiscard]] virtual std::optional<std::string> ReadOnce(std::size_t maxBytes,
                                                            std::chrono::milliseconds timeout) = 0;
  // Writes all bytes, waiting at most `timeout` in all; false when that did not succeed.
  [[nodiscard]] virtual bool WriteAll(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Ends the sending side and closes the connection.
  virtual void Close() noexcept = 0;
  // Ends the connection from another thread: a read or write waiting on it (or started
  // later) returns at once with nothing. The owner still closes it; safe to call only while
  // the owner has not closed it yet.
  virtual void Abort() noexcept = 0;
};

class LoopbackListener {
public:
  virtual ~LoopbackListener() = default;

  // Binds 127.0.0.1 on a port the system picks and listens with the backlog (the system may
  // lower it). None on failure, with the reason in `error`.
  [[nodiscard]] static std::unique_ptr<LoopbackListener> Start(int backlog, std::string& error);

  [[nodiscard]] virtual std::uint16_t Port() const noexcept = 0;

  // Waits for the next connection from a loopback peer until the deadline passes or the
  // listener stops; none then. Connections from any other address are closed unanswered.
  [[nodiscard]] virtual std::unique_ptr<LoopbackConnection> Accept(
      std::chrono::steady_clock::time_point deadline) = 0;

  // Wakes every wait of the listener and its connections; later waits end at once. The
  // port stays bound until the listener is destroyed.
  virtual void Stop() noexcept = 0;
};

}  // namespace vexil::platform
