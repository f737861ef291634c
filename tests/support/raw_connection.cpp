/*
 * Scripted TCP client sockets for tests, and SOCKS5 client helpers built on them. Connect opens
 * the socket non-blocking so the connect can be bounded by poll, then switches it to blocking. The
 * constructor gives every connection a 10-second send time-out and TCP_NODELAY. Reads are bounded
 * by a deadline through WaitReadable, sends by that time-out. The object owns its descriptor;
 * moves hand it over, and Close and Reset leave fd_ at -1.
 */
#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/net_util.h"
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, since a negative poll time-out would wait forever.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the socket to become readable; false at the deadline.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

const char* ToString(PeerEnd end) {
  switch (end) {
    case PeerEnd::Closed:
      return "closed";
    case PeerEnd::Reset:
      return "reset";
    case PeerEnd::StillOpen:
      return "still open";
  }
  return "?";
}

RawConnection RawConnection::Connect(uint16_t port, const std::string& address, std::chrono::milliseconds timeout,
                                     const std::string& source) {
  SocketAddress endpoint = NumericAddress(address, port, "RawConnection");
  sockaddr_storage& addr = endpoint.storage;
  socklen_t len = endpoint.length;
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Wrapped at once so the descriptor is closed on any later throw.
  RawConnection c(fd);
  if (!source.empty()) {
    // Port 0 lets the system choose the source port.
    SocketAddress from = NumericAddress(source, 0, "RawConnection");
    if (::bind(fd, from.get(), from.length) != 0)
      throw std::runtime_error("bind " + source + ": " + std::strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    // Any poll result other than 1 is reported as a time-out.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) throw std::runtime_error("connect: timed out");
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(err));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return c;
}

RawConnection::RawConnection(int fd) : fd_(fd) {
  // After 10 s without buffer space a blocking send fails, so Send returns false instead of
  // hanging.
  timeval send_limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { Close(); }

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Partial sends loop on the rest. MSG_NOSIGNAL turns a vanished peer into an error return
    // instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stops at the first error, including a full send buffer, which makes it usable for filling the
// buffer.
std::size_t RawConnection::SendAvailable(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

std::string RawConnection::Recv(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!WaitReadable(fd_, deadline)) break;
    // Never asks for more than is still missing, so no byte beyond `n` is consumed. If 4 of 10
    // bytes arrive and the peer then closes, 4 bytes are returned.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

PeerEnd RawConnection::WaitEnd(std::chrono::milliseconds timeout, std::string* bytes) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return PeerEnd::StillOpen;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0) return PeerEnd::Closed;
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any receive error other than EINTR is taken as a reset.
      return PeerEnd::Reset;
    }
    if (bytes) bytes->append(buf, static_cast<std::size_t>(r));
  }
}

void RawConnection::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::Reset() {
  if (fd_ < 0) return;
  // Lingering on with a zero time-out makes close() send a reset instead of a FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// For the bytes 0x05 0x00 the result is "05 00".
std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// For host "a.b" and port 443 (0x01bb) the result is 05 01 00 03 03 'a' '.' 'b' 01 bb; the port
// goes big-endian.
std::string Socks5DomainRequest(std::string_view host, uint16_t port) {
  if (host.size() > 255) throw std::invalid_argument("SOCKS5 names are at most 255 bytes");
  std::string r("\x05\x01\x00\x03", 4);
  r.push_back(static_cast<char>(host.size()));
  r.append(host);
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

std::string Socks5Connect(RawConnection& c, std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
  if (!c.Send(std::string_view("\x05\x01\x00", 3))) return "greeting not sent";
  // The endpoint reads the greeting and the request separately: the request
  // may only go once the method reply is in.
  std::string method = c.Recv(2, timeout);
  if (method != std::string("\x05\x00", 2)) return "method reply was [" + Hex(method) + "]";
  if (!c.Send(Socks5DomainRequest(host, port))) return "request not sent";
  // A reply shorter than expected after the time-out fails the comparison and shows in hex.
  std::string reply = c.Recv(kSocksSuccessReply.size(), timeout);
  if (reply != kSocksSuccessReply) return "reply was [" + Hex(reply) + "]";
  return {};
}

}  // namespace testsupport
