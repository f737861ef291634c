#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/trojan_server.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

// One accepted connection of a FakeTlsServer, handed to the test's script on
// the server's thread. Every call is bounded by its timeout.
class FakeTlsConnection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class End { None, CloseNotify, TcpClose, Error, Timeout };

  FakeTlsConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Application data until `n` bytes have come, the stream ends or the time
  // is up (then fewer).
  std::string Read(size_t n, std::chrono::milliseconds timeout);
  // Application data until the peer ends the stream or the time is up;
  // end() and end_time() then tell how and when it ended.
  std::string ReadToEnd(std::chrono::milliseconds timeout);
  // Exactly one TLS record's worth of application data (one SSL_read of
  // 16 KiB, a record's most): what the peer sent in one write.
  std::string ReadRecord(std::chrono::milliseconds timeout);
  bool Write(std::string_view bytes);
  // Writes `chunk` again and again until the peer ends the stream (end()
  // and end_time() then tell how and when), a write fails or the time is up.
  void WriteUntilPeerEnds(std::string_view chunk, std::chrono::milliseconds timeout);
  // Our close-notify; the TCP connection stays open.
  void SendCloseNotify();
  // `count` TLS 1.3 session tickets at once: records that carry no
  // application data, so the peer's read takes them in and goes on reading.
  bool SendSessionTickets(int count);
  // Without reading TLS any more: waits until the peer closes the TCP
  // connection; the time it did, or nullopt when the time is up.
  std::optional<Clock::time_point> WaitTcpClose(std::chrono::milliseconds timeout);

  End end() const { return end_; }
  Clock::time_point end_time() const { return end_time_; }
  int fd() const { return fd_; }

 private:
  // One SSL_read into `out`; false when the stream ended (end_ set).
  bool ReadOnce(std::string* out, size_t max, Clock::time_point deadline);

  int fd_;
  SSL* ssl_;  // null for a plain TCP server
  End end_ = End::None;
  Clock::time_point end_time_{};
};

struct FakeTlsOptions {
  // No TLS at all: the script gets the bare TCP connection (Read and Write
  // are not to be used then; WaitTcpClose is).
  bool plain_tcp = false;
  // Highest protocol offered (an OpenSSL version constant such as
  // TLS1_1_VERSION); 0 for the library's range.
  int max_version = 0;
  // Held before the TLS handshake is answered.
  std::chrono::milliseconds handshake_delay{0};
};

// A scripted server on 127.0.0.1 for what a real peer will not do on
// demand: it accepts connections one at a time, runs the TLS handshake and
// hands each to `script` on its own thread. The script's failures (and
// exceptions) are collected in Errors().
class FakeTlsServer {
 public:
  using Script = std::function<void(FakeTlsConnection&)>;

  // Throws std::runtime_error when the socket or the TLS set-up fails.
  FakeTlsServer(const CertPair& cert, Script script, FakeTlsOptions options = {});
  ~FakeTlsServer();
  FakeTlsServer(const FakeTlsServer&) = delete;
  FakeTlsServer& operator=(const FakeTlsServer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until `count` connections have been through the script (or
  // failed their handshake).
  bool WaitConnections(int count, std::chrono::milliseconds timeout);
  int connections() const;
  int handshake_failures() const;
  std::string Errors() const;

 private:
  void Serve();
  void Handle(int fd);
  void AddError(const std::string& text);

  Script script_;
  FakeTlsOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool stop_ = false;
  int connections_ = 0;
  int handshake_failures_ = 0;
  std::vector<std::string> errors_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace testsupport
