#pragma once

// Shared set-up of the Shadowsocks tests: a store entry, and the engine's
// listener run in-process on a thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio.hpp>

#include "config/app_config.pb.h"
#include "config/config_holder.h"
#include "proxy/proxy_server.h"
#include "tests/support/net_util.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

inline AppConfig::Proxy SsEntry(const std::string& type, std::uint16_t server_port, const std::string& cipher,
                                const std::string& password, const std::string& server = "127.0.0.1") {
  AppConfig::Proxy entry;
  entry.set_name("ss under test");
  entry.set_type(type);
  entry.set_server(server);
  entry.set_port(server_port);
  entry.mutable_shadowsocks()->set_cipher(cipher);
  entry.mutable_shadowsocks()->set_password(password);
  return entry;
}

// Puts `entry` as the only server of the store and selects it for routing.
inline void SelectOnly(ConfigHolder& store, const AppConfig::Proxy& entry) {
  std::lock_guard<std::mutex> lock(store.mutex);
  auto* proxies = store.program_config.mutable_proxy_config()->mutable_proxies();
  proxies->Clear();
  *proxies->Add() = entry;
  store.mode = RoutingMode::Global;
  store.selected_index = 0;
}

// The SOCKS5 listener of the engine (RunProxyServer) on a free port, routing
// every connection through `entry`. Stopped and joined by the destructor.
class InProcessProxy {
 public:
  explicit InProcessProxy(const AppConfig::Proxy& entry) : store_(dir_.path()) {
    SelectOnly(store_, entry);
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      store_.listen_port = port_;
      failed_ = false;
      thread_ = std::thread([this] {
        try {
          RunProxyServer(&store_, io_);
        } catch (const std::exception&) {
          failed_ = true;  // the port was taken meanwhile
        }
      });
      if (WaitForPort("127.0.0.1", port_, std::chrono::seconds(5), [this] { return !failed_.load(); })) return;
      Stop();
      io_.restart();
    }
    throw std::runtime_error("in-process listener did not come up");
  }
  ~InProcessProxy() { Stop(); }
  InProcessProxy(const InProcessProxy&) = delete;
  InProcessProxy& operator=(const InProcessProxy&) = delete;

  std::uint16_t port() const { return port_; }
  ConfigHolder& store() { return store_; }

 private:
  void Stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  TempDir dir_;
  ConfigHolder store_;
  asio::io_context io_;
  std::thread thread_;
  std::atomic<bool> failed_{false};
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
