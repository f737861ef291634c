#include "proxy/proxy_server.h"

#include <cerrno>
#include <chrono>

#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "proxy/session.h"
#include "proxy/socks5_handshake.h"

namespace {

// asio's system errors do not compare equal to std::errc conditions, so
// they are matched by asio's own codes (ENFILE has none: by its value).
bool OutOfDescriptors(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::error_code(ENFILE, asio::error::get_system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

ListenerError::ListenerError(const std::string& step_, const std::error_code& ec)
    : std::runtime_error(step_ + ": " + ec.message() + " (" + std::to_string(ec.value()) + ")"),
      step(step_),
      code(ec) {}

ProxyServer::ProxyServer(ConfigHolder* config_, asio::io_context* io_)
    : config(config_), io(io_), acceptor(*io_), accept_pause_(*io_) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(),
                                         static_cast<unsigned short>(config->listen_port));
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) throw ListenerError("open", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) throw ListenerError("set_option", ec);
  acceptor.bind(endpoint, ec);
  if (ec) throw ListenerError("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ListenerError("listen", ec);
}

ProxyServer::~ProxyServer() {
  std::error_code ignored;
  acceptor.close(ignored);
}

void ProxyServer::do_accept() {
  try {
    auto session = std::make_shared<Session>(config, io);
    acceptor.async_accept(session->socket,
                          [this, session](const std::error_code& ec) { on_accept(ec, session); });
  } catch (const std::exception& e) {
    // The next session could not be set up (out of memory, say): that one
    // is lost, and the loop tries again after a pause rather than spinning.
    spdlog::error("Listener callback error: {}", e.what());
    pause_then_accept();
  }
}

void ProxyServer::pause_then_accept() {
  accept_pause_.expires_after(std::chrono::milliseconds(100));
  accept_pause_.async_wait([this](const std::error_code& wait_ec) {
    if (!wait_ec) do_accept();
  });
}

void ProxyServer::on_accept(const std::error_code& ec, const std::shared_ptr<Session>& session) {
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    try {
      session->handshake->start();
    } catch (const std::exception& e) {
      session->fail(e);
    }
    do_accept();
    return;
  }
  if (OutOfDescriptors(ec)) {
    pause_then_accept();
    return;
  }
  do_accept();
}

void RunProxyServer(ConfigHolder* config, asio::io_context& io) {
  ProxyServer server(config, &io);
  server.do_accept();
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      // Sessions contain their own errors; this is the last line of defence.
      spdlog::error("Listener callback error: {}", e.what());
    }
  }
}
