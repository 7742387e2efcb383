// The loopback listener over Winsock. Every wait is on two events, the socket's and the
// listener's stop event, so Stop() wakes all of them at once.
#include "platform/loopback_listener.h"
#include "platform/windows/win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>


namespace vexil::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The static runs the startup once, even with several threads calling, and keeps its result: a
// failure is not tried again in this process.
bool StartWinsock() {
  static const bool ok = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// A manual-reset event that is never reset: once raised it stays raised, so it wakes every waiter
// and also stops waits that begin later.
class StopSignal {
public:
  StopSignal() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Raise() noexcept { ::SetEvent(event_.get()); }
  [[nodiscard]] HANDLE get() const noexcept { return event_.get(); }
  [[nodiscard]] bool Raised() const noexcept { return ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

private:
  win32::Handle event_;
};

// A passed deadline gives 0. Without that, -5 ms would turn into 4294967291 ms, a wait of about 49
// days.
DWORD Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// Waits until the socket has one of the events, the deadline passes or the stop is raised.
// A connection's own abort counts as a stop of that connection alone.
bool WaitFor(SOCKET s, long events, const StopSignal& stop, Clock::time_point deadline,
             const StopSignal* abort = nullptr) {
  WSAEVENT ev = ::WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return false;
  bool ready = false;
  // Selecting events also signals those whose condition already holds, so data that arrived
  // between the caller's last attempt and this call is not missed.
  if (::WSAEventSelect(s, ev, events) == 0) {
    // The socket's event comes first, so WAIT_OBJECT_0 means the socket. Without an abort signal
    // only two handles are waited on, and the null third is not passed.
    HANDLE handles[3] = {ev, stop.get(), abort ? abort->get() : nullptr};
    const DWORD r = ::WaitForMultipleObjects(abort ? 3 : 2, handles, FALSE, Remaining(deadline));
    ready = r == WAIT_OBJECT_0;
  }
  ::WSACloseEvent(ev);
  // When several events are set, the wait reports the lowest index, which can hide a stop behind
  // socket activity. Both signals are therefore checked again, so that a stop wins.
  return ready && !stop.Raised() && !(abort && abort->Raised());
}

// Shares the listener's stop signal and so keeps it alive after the listener is gone. Abort only
// raises an event: it ends this connection's waits but leaves the socket open until Close.
class Connection final : public LoopbackConnection {
public:
  Connection(SOCKET s, std::shared_ptr<StopSignal> stop) : s_(s), stop_(std::move(stop)) {}
  ~Connection() override { Close(); }

  // Tries to receive first and waits only when nothing is there, then returns whatever has
  // arrived, up to maxBytes. The peer's close, an error, a timeout and a stop all give the same
  // empty result.
  std::optional<std::string> ReadOnce(std::size_t maxBytes, std::chrono::milliseconds timeout) override {
    // Fixed once, so repeated waits share one timeout instead of starting it anew.
    const auto deadline = Clock::now() + timeout;
    // At least one byte is asked for: a receive into an empty buffer could return 0, which is read
    // below as the peer's close.
    std::string buffer(maxBytes ? maxBytes : 1, '\0');
    for (;;) {
      if (s_ == INVALID_SOCKET || stop_->Raised() || abort_.Raised()) return std::nullopt;
      const int n = ::recv(s_, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n > 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      }
      if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
      if (!WaitFor(s_, FD_READ | FD_CLOSE, *stop_, deadline, &abort_)) return std::nullopt;
    }
  }

  // On false, part of the bytes may already have been sent, so repeating the whole call could send
  // them twice.
  bool WriteAll(std::string_view bytes, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
      if (s_ == INVALID_SOCKET || stop_->Raised() || abort_.Raised()) return false;
      // At most 1 MiB goes into one call, which keeps the length within an int. A send may take
      // less, and the view then moves on by what was taken.
      const int n = ::send(s_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
      if (!WaitFor(s_, FD_WRITE | FD_CLOSE, *stop_, deadline, &abort_)) return false;
    }
    return true;
  }

  void Abort() noexcept override { abort_.Raise(); }

  void Close() noexcept override {
    if (s_ == INVALID_SOCKET) return;
    ::shutdown(s_, SD_SEND);
    ::closesocket(s_);
    // Marks the socket as closed, so the destructor or a second Close does not close a handle
    // value that may since belong to another socket.
    s_ = INVALID_SOCKET;
  }

private:
  SOCKET s_;
  std::shared_ptr<StopSignal> stop_;
  StopSignal abort_;  // this connection alone
};

class Listener final : public LoopbackListener {
public:
  Listener(SOCKET s, std::uint16_t port, std::shared_ptr<StopSignal> stop) : s_(s), port_(port), stop_(std::move(stop)) {}
  ~Listener() override {
    // The signal is shared, so destroying the listener also ends reads and writes on the
    // connections it accepted.
    Stop();
    ::closesocket(s_);
  }

  std::uint16_t Port() const noexcept override { return port_; }

  std::unique_ptr<LoopbackConnection> Accept(Clock::time_point deadline) override {
    for (;;) {
      if (stop_->Raised()) return nullptr;
      sockaddr_in peer{};
      int len = sizeof peer;
      SOCKET c = ::accept(s_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c != INVALID_SOCKET) {
        if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
          ::closesocket(c);
          continue;
        }
        // Reads and writes count on WSAEWOULDBLOCK to reach their timed wait; a blocking socket
        // would ignore deadline and stop.
        u_long nonBlocking = 1;
        ::ioctlsocket(c, FIONBIO, &nonBlocking);
        return std::make_unique<Connection>(c, stop_);
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return nullptr;
      if (!WaitFor(s_, FD_ACCEPT, *stop_, deadline)) return nullptr;
    }
  }

  void Stop() noexcept override { stop_->Raise(); }

private:
  SOCKET s_;
  std::uint16_t port_;
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::Start(int backlog, std::string& error) {
  if (!StartWinsock()) {
    error = "Winsock could not be started";
    return nullptr;
  }
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = win32::ErrorMessage(static_cast<DWORD>(::WSAGetLastError()));
    return nullptr;
  }
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads the chosen one back into
  // addr for Port().
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before closesocket, which could replace the Winsock error.
    error = win32::ErrorMessage(static_cast<DWORD>(::WSAGetLastError()));
    ::closesocket(s);
    return nullptr;
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return std::make_unique<Listener>(s, ntohs(addr.sin_port), std::make_shared<StopSignal>());
}

}  // namespace vexil::platform
