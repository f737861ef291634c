#pragma once
// A connectivity probe set up as the tester sets it up: a store holding the
// entries under test, a session that never has a client on an I/O context of
// the test's own, and an outbound of `Kind` built on that session's members
// and never started. The test spawns the probe coroutine on `io`.

#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include "config/config_holder.h"
#include "proxy/session.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

template <class Kind>
struct ProbeHarness {
  explicit ProbeHarness(const std::vector<AppConfig::Proxy>& entries) : store(dir.path()) {
    {
      std::lock_guard<std::mutex> lock(store.mutex);
      for (const auto& entry : entries) *store.program_config.mutable_proxy_config()->add_proxies() = entry;
    }
    session = std::make_shared<Session>(&store, &io);
    outbound = std::make_unique<Kind>(session.get(), &io, &session->socket, &session->timer, &session->local_buffer,
                                      &session->remote_buffer);
  }

  // Members end in reverse order: the outbound before the session it points
  // into, both before the I/O context.
  TempDir dir;
  ConfigHolder store;
  asio::io_context io;
  std::shared_ptr<Session> session;
  std::unique_ptr<Kind> outbound;
};

}  // namespace testsupport
