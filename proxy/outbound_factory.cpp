/*
 * Maps each outbound type name to a factory that builds that kind from the session's socket, timer
 * and buffers. The table is a function-local static, so it is built once, on the first call.
 */
#include "proxy/outbound_factory.h"

#include "proxy/direct_relay.h"
#include "proxy/shadowsocks.h"
#include "proxy/trojan.h"

namespace {

// Kind must take the six arguments of OutboundFactory, in that order.
template <class Kind>
OutboundFactory Make() {
  return [](Session* session, asio::io_context* io, asio::ip::tcp::socket* socket, asio::steady_timer* timer,
            std::vector<std::uint8_t>* local_buffer, std::vector<std::uint8_t>* remote_buffer) {
    return std::make_unique<Kind>(session, io, socket, timer, local_buffer, remote_buffer);
  };
}

}  // namespace

const std::unordered_map<std::string, OutboundFactory>& OutboundFactories() {
  static const std::unordered_map<std::string, OutboundFactory> table{
      {"direct", Make<DirectRelay>()},
      {"ss", Make<Shadowsocks>()},
      {"shadowsocks", Make<Shadowsocks>()},
      {"trojan", Make<Trojan>()},
  };
  return table;
}
