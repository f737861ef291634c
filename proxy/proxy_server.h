#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <asio.hpp>

class ConfigHolder;
class Session;

// A failure to open the local endpoint; names the failing step ("open",
// "set_option", "bind", "listen") with the system's error code and text.
class ListenerError : public std::runtime_error {
 public:
  ListenerError(const std::string& step, const std::error_code& ec);
  std::string step;
  std::error_code code;
};

// The accept loop of the local SOCKS5 endpoint, 0.0.0.0 at the store's
// listen port. Exactly one prepared session waits in the pending accept.
class ProxyServer {
 public:
  // Opens, configures, binds and listens; throws ListenerError.
  ProxyServer(ConfigHolder* config, asio::io_context* io);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  void do_accept();

  ConfigHolder* config;
  asio::io_context* io;
  asio::ip::tcp::acceptor acceptor;

 private:
  void on_accept(const std::error_code& ec, const std::shared_ptr<Session>& session);
  // Holds the loop off briefly while the process is out of descriptors or
  // a session cannot be set up, so that the failure cannot spin a core.
  void pause_then_accept();
  asio::steady_timer accept_pause_;
};

// Runs the listener on the calling thread until `io` runs out of work or is
// stopped. An error raised inside a callback that escaped its session is
// logged and the loop goes on. Throws ListenerError if the endpoint cannot
// be opened.
void RunProxyServer(ConfigHolder* config, asio::io_context& io);
