#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// How the wait for the peer's end of a connection turned out.
enum class PeerEnd {
  Closed,     // orderly end of stream (FIN)
  Reset,      // connection reset
  StillOpen,  // nothing ended within the time limit
};
const char* ToString(PeerEnd end);

// One blocking TCP connection on loopback, for scripted clients and fake
// targets. Every wait is bounded: reads by the time limit given, sends by a
// 10-second send time-out on the socket.
class RawConnection {
 public:
  // Connects to a numeric loopback address ("127.0.0.1", "::1"), from the
  // numeric address `source` when one is given (an address the test added to
  // loopback, to stand for a client from the network). Throws
  // std::runtime_error when the connect fails or takes longer than `timeout`.
  static RawConnection Connect(uint16_t port, const std::string& address = "127.0.0.1",
                               std::chrono::milliseconds timeout = std::chrono::seconds(5),
                               const std::string& source = {});

  RawConnection() = default;
  explicit RawConnection(int fd);  // takes ownership of a connected socket
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Sends every byte; false on an error (the peer has gone, time-out).
  bool Send(std::string_view bytes);
  // Sends what the socket takes now without waiting; returns the count.
  std::size_t SendAvailable(std::string_view bytes);
  // Reads until `n` bytes have come, the peer ends or `timeout` passes;
  // returns what came.
  std::string Recv(std::size_t n, std::chrono::milliseconds timeout);
  // Reads until the peer ends or `timeout` passes; what was read meanwhile
  // goes to `*bytes` when given.
  PeerEnd WaitEnd(std::chrono::milliseconds timeout, std::string* bytes = nullptr);

  void ShutdownSend();
  void Close();
  // Closes with SO_LINGER 0, so the peer gets a reset instead of an end.
  void Reset();

 private:
  int fd_ = -1;
};

// Hexadecimal form of bytes ("05 00"), for failure messages.
std::string Hex(std::string_view bytes);

// The 10-byte success reply our SOCKS5 endpoint always sends.
inline const std::string kSocksSuccessReply("\x05\x00\x00\x01\x33\x33\x33\x33\x1f\xbb", 10);

// A CONNECT request with `host` as a domain name (05 01 00 03 L name port).
std::string Socks5DomainRequest(std::string_view host, uint16_t port);

// Client side of a no-authentication SOCKS5 CONNECT by name: greeting
// 05 01 00, expects 05 00, then the request, then the success reply. Returns
// an empty string on success, else what went wrong.
std::string Socks5Connect(RawConnection& c, std::string_view host, uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
