#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

#include <asio.hpp>

class Session;

// "05 00": version 5, no authentication required.
extern const std::vector<std::uint8_t> kSocks5NoAuthReply;
extern const asio::const_buffer kSocks5NoAuthReplyBuffer;
// "05 00 00 01 33 33 33 33 1F BB": success, bound to 51.51.51.51:8123. Sent
// before the upstream side exists; it never reflects the real outcome.
extern const std::vector<std::uint8_t> kSocks5SuccessReply;
extern const asio::const_buffer kSocks5SuccessReplyBuffer;

// Server side of the SOCKS5 exchange: greeting, no-authentication reply,
// CONNECT request, success reply; then the request goes to the session.
class Socks5Handshake {
 public:
  Socks5Handshake(Session* session, std::vector<std::uint8_t>* buffer, asio::ip::tcp::socket* socket,
                  asio::steady_timer* timer);

  void start();

  Session* session;
  std::vector<std::uint8_t>* buffer;
  asio::ip::tcp::socket* socket;
  asio::steady_timer* timer;

 private:
  void on_greeting(std::size_t n);
  void on_method_selected(const std::error_code& ec);
  void read_request();
  void on_request(const std::error_code& ec, std::size_t n);
  void on_reply_sent(const std::error_code& ec);
  void rearm_timer();
};
