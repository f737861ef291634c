#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// A raw SOCKS5 client for tests that need control a ready-made client lacks:
// half-closes, data sent behind the request, waiting on the far side. It
// connects to 127.0.0.1 only. Every read has a time limit.
class SocksClient {
 public:
  // Connects to 127.0.0.1:proxy_port, offers the one method "no
  // authentication", sends a CONNECT for the domain name `host` and `port`
  // (followed in the same write by `early_data`) and reads the 10-byte reply.
  // Throws std::runtime_error when any of that fails.
  SocksClient(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
              std::string_view early_data = {}, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~SocksClient();
  SocksClient(const SocksClient&) = delete;
  SocksClient& operator=(const SocksClient&) = delete;

  // Writes all of `bytes`; false if the connection failed.
  bool Send(std::string_view bytes);
  // Reads until `n` bytes are there, the stream ends or `timeout` passes.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout);
  // Reads until the stream ends; `ended` tells whether it did within timeout.
  struct Drained {
    std::string data;
    bool ended = false;
  };
  Drained ReadUntilEnd(std::chrono::milliseconds timeout);
  void ShutdownSend();

 private:
  int fd_ = -1;
  bool ended_ = false;
};

}  // namespace testsupport
