/*
 * Speaks SOCKS5 by hand to a proxy on loopback: the constructor runs the whole handshake through
 * Send and Read, after which the test drives the stream with the same calls. Read and ReadUntilEnd
 * share ended_, so once either sees end of stream or an error, later reads return at once with
 * what they have.
 */
#include "tests/support/socks_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 so that an expired deadline makes poll return at once, because a negative timeout
// would make poll wait forever.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SocksClient::SocksClient(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                         std::string_view early_data, std::chrono::milliseconds timeout) {
  if (host.empty() || host.size() > 255) throw std::invalid_argument("socks client: bad host name");
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socks client: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(proxy_port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("socks client: connect to the proxy failed");
  }
  auto fail = [this](const char* what) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(what);
  };
  // Version 5, one method, method 0 (no authentication); the reply must choose exactly that
  // method.
  if (!Send(std::string("\x05\x01\x00", 3))) fail("socks client: greeting not sent");
  if (Read(2, timeout) != std::string("\x05\x00", 2)) fail("socks client: no method reply");
  // Address type 3 is a domain name: a length byte, the name, then the port high byte first, so
  // port 8080 gives the bytes 0x1F 0x90.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  request += early_data;
  if (!Send(request)) fail("socks client: request not sent");
  // Ten bytes fit a reply that carries an IPv4 address; only the version and status bytes are
  // checked.
  const std::string reply = Read(10, timeout);
  if (reply.size() != 10 || reply[0] != 0x05 || reply[1] != 0x00) fail("socks client: no success reply");
}

SocksClient::~SocksClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool SocksClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string SocksClient::Read(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n && !ended_) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll error ends the loop with what has come so far, so the result can be
    // shorter than n.
    if (::poll(&p, 1, Remaining(deadline)) <= 0) break;
    const std::size_t want = std::min(sizeof buf, n - out.size());
    const ssize_t got = ::recv(fd_, buf, want, 0);
    if (got <= 0) {
      ended_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

SocksClient::Drained SocksClient::ReadUntilEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Drained result;
  char buf[65536];
  while (!ended_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, Remaining(deadline)) <= 0) break;
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) {
      ended_ = true;
      break;
    }
    result.data.append(buf, static_cast<std::size_t>(got));
  }
  result.ended = ended_;
  return result;
}

// Half-close: the proxy sees end of stream from this side, while reading still works.
void SocksClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

}  // namespace testsupport
