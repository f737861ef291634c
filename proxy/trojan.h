#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "proxy/outbound.h"

struct TestResult;

// Longest wait for the server's answer to our close-notify before the TCP
// socket is closed anyway.
inline constexpr std::chrono::seconds kTlsShutdownTimeout{5};

// Hex SHA-224 of the password: the 56-digit credential that opens every
// request to a Trojan server.
std::string TrojanCredential(const std::string& password);

// Carries one client connection through a Trojan server over TLS. The first
// end of stream in either direction closes both sides.
class Trojan : public Outbound {
 public:
  // Throws std::system_error when the TLS context cannot be set up.
  Trojan(Session* session, asio::io_context* io, asio::ip::tcp::socket* local_socket, asio::steady_timer* timer,
         std::vector<std::uint8_t>* local_buffer, std::vector<std::uint8_t>* remote_buffer);
  ~Trojan() override;

  void start() override;
  void close() override;

  // Connectivity probe of entry `index`, on an outbound that is never
  // started. Never throws: every failure becomes the result's code.
  asio::awaitable<TestResult> trojan_test(std::int32_t index);

  asio::ssl::context tls_context;
  asio::ssl::stream<asio::ip::tcp::socket> tls_stream;
  asio::steady_timer shutdown_timer;

 private:
  void resolve();
  void on_resolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results,
                  const std::string& server);
  void on_connect(const std::error_code& ec);
  void on_handshake(const std::error_code& ec);
  void start_relay();
  void on_first_read(const std::error_code& ec, std::size_t n);
  void send_request(std::size_t n);
  std::string auth_line() const;
  void write_request();
  void read_local();
  void on_read_local(const std::error_code& ec, std::size_t n);
  void write_remote(std::size_t n);
  void on_write_remote(const std::error_code& ec);
  void read_remote();
  void on_read_remote(const std::error_code& ec, std::size_t n);
  void write_local(std::size_t n);
  void on_write_local(const std::error_code& ec);
  void on_shutdown(const std::error_code& ec);

  // Server name indication and host-name verification for `server` on the
  // stream; the relay and the probe log the failures each in their own way.
  enum class StreamSetup { Ok, SniRefused, VerifyCallbackFailed };
  StreamSetup prepare_stream(const std::string& server, std::string* error_text);

  // The request, alive until its write has completed.
  std::vector<std::uint8_t> request_;
};
