/*
 * Turns one accepted client connection into a relay. The constructor sizes both relay buffers and
 * hands the client socket, timer and local buffer to the SOCKS5 handshake, which calls
 * handle_connect_request with the request bytes. That parses the target, and handle_proxy_type
 * picks and starts the outbound for the current upstream entry. The outbound is built with
 * pointers to this session's members, which stay valid because the session owns it.
 */
#include "proxy/session.h"

#include <functional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "proxy/direct_relay.h"
#include "proxy/outbound.h"
#include "proxy/outbound_factory.h"
#include "proxy/socks5_handshake.h"

Session::Session(ConfigHolder* config_, asio::io_context* io_)
    : config(config_), io(io_), socket(*io_), timer(*io_) {
  proxy = config->CurrentProxy();
  spdlog::trace("session create {}", fmt::ptr(this));
  local_buffer.assign(kRelayBufferSize, 0);
  remote_buffer.assign(kRelayBufferSize, 0);
  handshake = std::make_unique<Socks5Handshake>(this, &local_buffer, &socket, &timer);
}

Session::~Session() { spdlog::trace("session destroy {}", fmt::ptr(this)); }

void Session::handle_connect_request(std::size_t n) {
  const std::uint8_t* b = local_buffer.data();
  // The raw copy is kept whole, since the Shadowsocks outbound sends the target from it.
  request.raw.assign(b, b + n);
  request.ver = b[0];
  request.cmd = b[1];
  request.rsv = b[2];
  request.atyp = b[3];
  // The port is always the last two bytes received, whatever the name length says.
  request.port = static_cast<std::uint16_t>((b[n - 2] << 8) | b[n - 1]);

  switch (request.atyp) {
    case 3: {
      // The name length is not checked against n: bytes past the request are
      // what the buffer holds there, never outside it (5 + 255 < 8192).
      const std::size_t length = b[4];
      // For a 3-byte name n is 10: the name is b[5..7], and the port bytes 01 BB at b[8..9] give
      // 443.
      request.host.assign(reinterpret_cast<const char*>(b + 5), length);
      spdlog::debug("inbound>>>>>>>>>>>>>>address: {:<20}\t port: {:<20}", request.host, request.port);
      handle_proxy_type();
      return;
    }
    case 1:
      spdlog::error("IPv4 address not supported.");
      break;
    case 4:
      spdlog::error("IPv6 not supported.");
      break;
    default:
      spdlog::error("Unknown address type.");
      break;
  }
  close_local();
}

void Session::handle_proxy_type() {
  // The entry selected now, not the one of the session's construction.
  proxy.Clear();
  proxy.MergeFrom(config->CurrentProxy());
  spdlog::debug("proxy type: {:<20}\t proxy name: {:<20}", proxy.type(), proxy.name());

  const auto& factories = OutboundFactories();
  auto it = factories.find(proxy.type());
  // An unknown or empty type leaves outbound null, so a later fail only closes the client side.
  if (it == factories.end()) {
    spdlog::trace("REJECT connection.");
    close_local();
    return;
  }
  outbound = it->second(this, io, &socket, &timer, &local_buffer, &remote_buffer);
  outbound->start();
}

void Session::close_local() {
  timer.cancel();
  shutdown_and_close(socket, "local");
}

void Session::fail(const std::exception& error) {
  spdlog::error("Session error: {}", error.what());
  // The outbound is closed before the client socket, so its timer, look-up and upstream socket are
  // cancelled too.
  if (outbound) outbound->close();
  close_local();
}
