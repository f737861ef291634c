/*
 * Creates a listening TCP socket on a numeric address and records the port the system actually
 * gave it. Accept waits with poll up to a time-out and wraps the accepted socket in a
 * RawConnection that owns it.
 */
#include "tests/support/raw_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/net_util.h"
#include <stdexcept>

namespace testsupport {

// A negative backlog means SOMAXCONN. V6ONLY keeps an IPv6 listener off IPv4, and SO_REUSEADDR
// lets a recently used port be bound again.
RawListener::RawListener(const std::string& address, uint16_t port, int backlog) {
  SocketAddress endpoint = NumericAddress(address, port, "RawListener");
  sockaddr_storage& addr = endpoint.storage;
  socklen_t len = endpoint.length;
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, backlog < 0 ? SOMAXCONN : backlog) != 0) {
    // errno is saved before Close, which could change it.
    std::string why = std::strerror(errno);
    Close();
    throw std::runtime_error("listen on " + address + ": " + why);
  }
  // getsockname gives the real port when 0 was asked for.
  len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

RawListener::~RawListener() { Close(); }

std::optional<RawConnection> RawListener::Accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A time-out and a poll error both return nothing; accept4 sets close-on-exec so child processes
  // do not inherit the socket.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return RawConnection(fd);
}

void RawListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace testsupport
