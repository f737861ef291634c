#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "config/app_config.pb.h"
#include "proxy/engine.h"
#include "proxy/socks_request.h"

class ConfigHolder;
class Outbound;
class Socks5Handshake;

// One local client connection: its socket, idle timer, relay buffers,
// handshake, request, outbound and copy of its upstream entry. Lives only
// through the shared references that its pending callbacks hold.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConfigHolder* config, asio::io_context* io);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // n request bytes are at the front of local_buffer (n >= 10, 05 01 00).
  void handle_connect_request(std::size_t n);
  void handle_proxy_type();
  void close_local();

  // Ends this connection after an error raised inside one of its callbacks:
  // both sides are closed, so every pending operation releases the session.
  void fail(const std::exception& error);

  // Wraps a completion handler so that it holds the session and so that an
  // error it raises ends this session only.
  template <class Handler>
  auto guarded(Handler handler) {
    return [self = shared_from_this(), handler = std::move(handler)](auto&&... args) mutable {
      try {
        handler(std::forward<decltype(args)>(args)...);
      } catch (const std::exception& e) {
        self->fail(e);
      }
    };
  }

  ConfigHolder* config;
  asio::io_context* io;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  std::vector<std::uint8_t> local_buffer;
  std::vector<std::uint8_t> remote_buffer;
  std::unique_ptr<Socks5Handshake> handshake;
  std::unique_ptr<Outbound> outbound;
  SocksRequest request;
  AppConfig::Proxy proxy;
};
