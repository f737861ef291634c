#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The parsed CONNECT request of a session.
struct SocksRequest {
  std::uint8_t ver = 0;
  std::uint8_t cmd = 0;
  std::uint8_t rsv = 0;
  std::uint8_t atyp = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;
  std::uint16_t port = 0;  // host byte order
  // Every request byte as received; from offset 3 on (address type, address,
  // port) it is the target that the Shadowsocks and Trojan outbounds send.
  std::vector<std::uint8_t> raw;
};
