#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <asio.hpp>

#include "tests/fuzz/fuzz_check.h"

namespace testsupport {

// Every wait of a fuzz input ends within this time, or the input fails.
inline constexpr auto kFuzzWaitBound = std::chrono::seconds(2);

// The harness's own end of a loopback TCP connection, on plain system calls:
// libFuzzer's timer signal interrupts blocking calls, and each call here
// retries after an interruption.
class LoopbackPeer {
 public:
  // Connects to `server` (a loopback endpoint).
  explicit LoopbackPeer(const asio::ip::tcp::endpoint& server)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    FUZZ_CHECK(fd_ >= 0);
    FUZZ_CHECK(server.address().is_loopback());
    Configure();
    if (::connect(fd_, server.data(), static_cast<socklen_t>(server.size())) != 0) {
      FUZZ_CHECK(errno == EINPROGRESS || errno == EINTR);
      Await(POLLOUT);
      int error = 0;
      socklen_t len = sizeof error;
      FUZZ_CHECK(::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0);
    }
  }

  // Takes the next connection that arrives at `acceptor`, running `io` while
  // it waits (the connecting side may be driven by it).
  LoopbackPeer(asio::ip::tcp::acceptor& acceptor, asio::io_context& io) : fd_(-1) {
    const auto deadline = std::chrono::steady_clock::now() + kFuzzWaitBound;
    for (;;) {
      fd_ = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd_ >= 0) break;
      FUZZ_CHECK(errno == EAGAIN || errno == EINTR);
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
    }
    Configure();
  }

  ~LoopbackPeer() { ::close(fd_); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  void Write(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (sent < 0) {
        FUZZ_CHECK(errno == EAGAIN || errno == EINTR);
        Await(POLLOUT);
        continue;
      }
      p += sent;
      n -= static_cast<std::size_t>(sent);
    }
  }

  void EndStream() { FUZZ_CHECK(::shutdown(fd_, SHUT_WR) == 0); }

  // Appends what has arrived so far to `out`; false once the stream has ended.
  bool ReadAvailable(std::string& out) {
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        out.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || errno == ECONNRESET) return false;
      FUZZ_CHECK(errno == EAGAIN || errno == EINTR);
      if (errno == EAGAIN) return true;
    }
  }

  // Appends everything up to the other side's end of stream to `out`.
  void ReadToEnd(std::string& out) {
    while (ReadAvailable(out)) Await(POLLIN);
  }

 private:
  void Configure() {
    const int one = 1;
    FUZZ_CHECK(::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0);
    // A reset instead of a lingering close: no port waits in TIME_WAIT.
    const linger reset{1, 0};
    FUZZ_CHECK(::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0);
  }

  void Await(short events) {
    const auto deadline = std::chrono::steady_clock::now() + kFuzzWaitBound;
    for (;;) {
      pollfd pfd{fd_, events, 0};
      const int ready = ::poll(&pfd, 1, 100);
      if (ready > 0) return;
      FUZZ_CHECK(ready == 0 || errno == EINTR);
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    }
  }

  int fd_;
};

// Runs every handler of `io` that is ready, until it is idle.
inline void Settle(asio::io_context& io) {
  for (int idle = 0; idle < 2;) {
    io.restart();
    idle = io.poll() ? 0 : idle + 1;
  }
}

// Waits until `socket` holds at least n unread bytes in its receive queue.
inline void AwaitQueued(asio::ip::tcp::socket& socket, std::size_t n) {
  FUZZ_CHECK(socket.is_open());
  const auto deadline = std::chrono::steady_clock::now() + kFuzzWaitBound;
  for (;;) {
    int queued = 0;
    FUZZ_CHECK(::ioctl(socket.native_handle(), FIONREAD, &queued) == 0);
    if (static_cast<std::size_t>(queued) >= n) return;
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    std::this_thread::yield();
  }
}

}  // namespace testsupport
