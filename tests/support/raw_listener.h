#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/raw_connection.h"

namespace testsupport {

// A listening TCP socket on a loopback address and a port of the system's
// choice: a scripted target for the proxy to connect to.
class RawListener {
 public:
  // "127.0.0.1" or "::1" (an IPv6 socket that takes IPv6 only). `port` 0
  // lets the system choose. A `backlog` of 0 queues one connection: connects
  // beyond it stay pending while nothing is accepted. Throws
  // std::runtime_error.
  explicit RawListener(const std::string& address = "127.0.0.1", uint16_t port = 0, int backlog = -1);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, or nothing when none came within `timeout`.
  std::optional<RawConnection> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listener on 127.0.0.1 whose accept queue is full: further SYNs are
// dropped, so a connect to port() stays pending until the caller gives up.
class FullListener {
 public:
  FullListener() : listener_("127.0.0.1", 0, 0), queued_(RawConnection::Connect(listener_.port())) {}
  uint16_t port() const { return listener_.port(); }

 private:
  RawListener listener_;  // a backlog of 0 queues one connection
  RawConnection queued_;  // that one, never accepted
};

}  // namespace testsupport
