#pragma once

#include <cstdint>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// shadowsocks-libev's ss-server on 127.0.0.1 (TCP only), resolving names
// through 127.0.0.1 so that no look-up leaves the machine ("localhost" comes
// from /etc/hosts). A client with a wrong key gets no answer at all and the
// server logs "authentication error": clients need their own time limits.
class SsServer {
 public:
  // cipher: aes-128-gcm, aes-256-gcm or chacha20-ietf-poly1305. Throws
  // std::runtime_error, with the server's log, if it does not come up.
  SsServer(std::string cipher, std::string password);
  SsServer(const SsServer&) = delete;
  SsServer& operator=(const SsServer&) = delete;

  uint16_t port() const { return server_.port; }
  const std::string& cipher() const { return cipher_; }
  const std::string& password() const { return password_; }
  std::string Log() const { return server_.process.Log(); }

 private:
  std::string cipher_;
  std::string password_;
  TempDir logs_;
  StartedServer server_;
};

}  // namespace testsupport
