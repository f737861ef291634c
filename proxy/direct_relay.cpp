#include "proxy/direct_relay.h"

#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "proxy/session.h"

namespace {

// Addresses that reach this machine itself: 127.0.0.0/8 and ::1, and the
// unspecified 0.0.0.0 and ::, which Linux connects to the local host; an
// IPv4-mapped IPv6 address counts as its IPv4 address.
bool IsLoopbackOrUnspecified(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return IsLoopbackOrUnspecified(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  return address.is_loopback() || address.is_unspecified();
}

// Any address counts, not only the first: the connect falls through to the
// next address when one fails, so a name that lists an unreachable address
// before 127.0.0.1 would otherwise lead there.
bool ReachesThisMachine(const asio::ip::tcp::resolver::results_type& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const auto& entry) { return IsLoopbackOrUnspecified(entry.endpoint().address()); });
}

}  // namespace

DirectRelay::~DirectRelay() {
  std::error_code ignored;
  remote_socket.close(ignored);
}

void DirectRelay::start() { resolve(); }

void DirectRelay::resolve() {
  rearm_timer();
  // The port as decimal digits, never a service name.
  resolver.async_resolve(session->request.host, std::to_string(session->request.port),
                         session->guarded([this](const std::error_code& ec,
                                                 const asio::ip::tcp::resolver::results_type& results) {
                           on_resolve(ec, results);
                         }));
}

void DirectRelay::on_resolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
  if (ec) {
    spdlog::error("Resolve remote server error: {}", ec.message());
    close();
    return;
  }
  const auto first = results.begin()->endpoint();
  spdlog::debug("Resolve {}: {}:{}", session->request.host, first.address().to_string(), first.port());
  // The endpoint serves the network without authentication, and services on
  // this machine trust loopback to mean its own user: only a client on
  // loopback may reach them. A client whose address cannot be read (it has
  // gone already) counts as one from the network.
  if (ReachesThisMachine(results)) {
    std::error_code client_ec;
    const auto client = local_socket->remote_endpoint(client_ec);
    if (client_ec || !IsLoopbackOrUnspecified(client.address())) {
      spdlog::warn("Refused loopback target {}:{} for network client {}", session->request.host,
                   session->request.port, client_ec ? std::string("unknown") : client.address().to_string());
      close();
      return;
    }
  }
  rearm_timer();
  asio::async_connect(remote_socket, results,
                      session->guarded([this](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                        on_connect(ec);
                      }));
}

void DirectRelay::on_connect(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Connect remote server error: {}", ec.message());
    close();
    return;
  }
  spdlog::info("connect remote server: {}:{}", session->request.host, session->request.port);
  read_local();
  read_remote();
}

void DirectRelay::read_local() {
  rearm_timer();
  local_socket->async_read_some(asio::buffer(*local_buffer),
                                session->guarded([this](const std::error_code& ec, std::size_t n) {
                                  on_read_local(ec, n);
                                }));
}

void DirectRelay::on_read_local(const std::error_code& ec, std::size_t n) {
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::eof) {
    on_end_of_stream(true, remote_socket);
    return;
  }
  if (ec) {
    close();
    return;
  }
  write_remote(n);
}

void DirectRelay::write_remote(std::size_t n) {
  rearm_timer();
  asio::async_write(remote_socket, asio::buffer(local_buffer->data(), n),
                    session->guarded([this](const std::error_code& ec, std::size_t) { on_write_remote(ec); }));
}

void DirectRelay::on_write_remote(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Outbound remote write error: {}", ec.message());
    close();
    return;
  }
  read_local();
}

void DirectRelay::read_remote() {
  rearm_timer();
  remote_socket.async_read_some(asio::buffer(*remote_buffer),
                                session->guarded([this](const std::error_code& ec, std::size_t n) {
                                  on_read_remote(ec, n);
                                }));
}

void DirectRelay::on_read_remote(const std::error_code& ec, std::size_t n) {
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::eof) {
    on_end_of_stream(false, remote_socket);
    return;
  }
  if (ec) {
    close();
    return;
  }
  write_local(n);
}

void DirectRelay::write_local(std::size_t n) {
  rearm_timer();
  asio::async_write(*local_socket, asio::buffer(remote_buffer->data(), n),
                    session->guarded([this](const std::error_code& ec, std::size_t) { on_write_local(ec); }));
}

void DirectRelay::on_write_local(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Outbound local write error: {}", ec.message());
    close();
    return;
  }
  read_remote();
}

void DirectRelay::close() {
  if (state == OutboundState::Closed) return;
  spdlog::trace("outbound destroy.");
  state = OutboundState::Closed;
  close_sockets(remote_socket);
}
