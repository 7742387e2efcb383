/*
 * Listens on a loopback TCP port picked by the system and hands out connections whose waits end by
 * a deadline or by a shared stop signal. Start builds the signal and the socket; Accept passes the
 * same signal to each connection, so stopping the listener also ends the waits of connections
 * already accepted. The sockets don't block: WaitFor does the waiting with poll, and the calls
 * after it retry or give up when nothing is ready.
 */
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vexil::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Becomes readable for good once raised: every poll that includes it wakes from then on.
class StopSignal {
public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  [[nodiscard]] bool Valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int Fd() const noexcept { return fd_; }
  // Nothing reads the counter back, so once it is above zero the descriptor stays readable and
  // can't be reset.
  void Raise() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }

private:
  int fd_;
};

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Capped so the value fits poll's int. WaitFor loops until the real deadline: 150 seconds become
  // polls of about 60, 60 and 30 seconds.
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Waits until `fd` has `events` or the deadline passes or the signal is raised. True only
// for `fd` ready (and the signal not raised).
bool WaitFor(int fd, short events, const StopSignal& stop, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.Fd(), POLLIN, 0}};
    const int timeout = RemainingMs(deadline);
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the socket, so a raised signal wins even when data is waiting.
    if (fds[1].revents != 0) return false;
    // A hang-up or error counts as ready too; the caller's next socket call then finds out what
    // happened.
    if (n > 0 && fds[0].revents != 0) return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    // Tested after the poll, so a deadline already past still gets one look at the socket with a
    // timeout of 0.
    if (timeout == 0 || Clock::now() >= deadline) return false;
  }
}

bool IsLoopback(const sockaddr_storage& peer) {
  if (peer.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
  return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

class Connection final : public LoopbackConnection {
public:
  Connection(int fd, std::shared_ptr<StopSignal> stop) : fd_(fd), stop_(std::move(stop)) {}
  ~Connection() override { Close(); }

  std::optional<std::string> ReadOnce(std::size_t maxBytes, std::chrono::milliseconds timeout) override {
    if (fd_ < 0 || maxBytes == 0) return std::nullopt;
    if (!WaitFor(fd_, POLLIN, *stop_, Clock::now() + timeout)) return std::nullopt;
    std::string buffer(maxBytes, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // The peer's orderly end (0) and a failed read look the same to the caller.
      if (n <= 0) return std::nullopt;
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
  }

  bool WriteAll(std::string_view bytes, std::chrono::milliseconds timeout) override {
    if (fd_ < 0) return false;
    // One deadline covers the whole text, so a peer that takes it in small pieces can't stretch
    // the time.
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
      if (!WaitFor(fd_, POLLOUT, *stop_, deadline)) return false;
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which ends the process by default.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      // send may take only a part: if 4096 of 10000 bytes went, the loop waits again for the other
      // 5904.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Both directions shut: a poll on the socket wakes and the read gives nothing.
  void Abort() noexcept override {
    // The descriptor stays open and is released only by Close.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  void Close() noexcept override {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
  // Shared ownership keeps the signal's descriptor open for a connection that outlives its
  // listener.
  std::shared_ptr<StopSignal> stop_;
};

class Listener final : public LoopbackListener {
public:
  Listener(int fd, std::uint16_t port, std::shared_ptr<StopSignal> stop)
      : fd_(fd), port_(port), stop_(std::move(stop)) {}
  ~Listener() override {
    Stop();
    ::close(fd_);
  }

  std::uint16_t Port() const noexcept override { return port_; }

  std::unique_ptr<LoopbackConnection> Accept(Clock::time_point deadline) override {
    for (;;) {
      if (!WaitFor(fd_, POLLIN, *stop_, deadline)) return nullptr;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int client = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        // The client may be gone between the poll and the accept; that costs only this round, and
        // the wait resumes with the same deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        return nullptr;
      }
      if (!IsLoopback(peer)) {
        ::close(client);
        continue;
      }
      return std::make_unique<Connection>(client, stop_);
    }
  }

  void Stop() noexcept override { stop_->Raise(); }

private:
  int fd_;
  std::uint16_t port_;
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::Start(int backlog, std::string& error) {
  auto stop = std::make_shared<StopSignal>();
  if (!stop->Valid()) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    error = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Listener>(fd, ntohs(address.sin_port), std::move(stop));
}

}  // namespace vexil::platform
