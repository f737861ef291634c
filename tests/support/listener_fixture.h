#pragma once

// The engine's accept loop in the test process. Header only: it needs the
// engine, which the shared helper library does not link; the test
// executables of the engine do.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "config/config_holder.h"
#include "proxy/proxy_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// Polls `condition` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline AppConfig::Proxy MakeEntry(const std::string& name, const std::string& type) {
  AppConfig::Proxy entry;
  entry.set_name(name);
  entry.set_type(type);
  return entry;
}

// Sessions seen in the log: every session logs one "session create " and,
// when its last reference goes, one "session destroy " line.
struct SessionCounts {
  int created = 0;
  int destroyed = 0;
};

inline SessionCounts CountSessions(const LogCapture& logs) {
  return {logs.CountContaining("session create "), logs.CountContaining("session destroy ")};
}

// True once `connections` accepted connections have all ended: each left a
// destroyed session, and the one prepared session waits for the next client.
inline bool WaitSessionsEnded(const LogCapture& logs, int connections,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return WaitUntil(
      [&] {
        auto c = CountSessions(logs);
        return c.destroyed == connections && c.created == connections + 1;
      },
      timeout);
}

// The lines logged from index `mark` on, without the sessions' create and
// destroy lines.
inline std::vector<LogLine> EngineLinesSince(const LogCapture& logs, std::size_t mark) {
  std::vector<LogLine> out;
  auto lines = logs.Lines();
  for (std::size_t i = mark; i < lines.size(); ++i) {
    const auto& text = lines[i].text;
    if (text.rfind("session create ", 0) == 0 || text.rfind("session destroy ", 0) == 0) continue;
    out.push_back(lines[i]);
  }
  return out;
}

// A message each way between a client through the endpoint and the target's
// side of its connection, then the client ends, the target sees the end and
// ends too. Returns an empty string, or what went wrong.
inline std::string ExchangeAndEnd(RawConnection& client, RawConnection& peer) {
  using namespace std::chrono_literals;
  const std::string up = "hello from the client";
  const std::string down = "hello from the target";
  client.Send(up);
  if (std::string got = peer.Recv(up.size(), 5s); got != up) return "target got [" + got + "]";
  peer.Send(down);
  if (std::string got = client.Recv(down.size(), 5s); got != down) return "client got [" + got + "]";
  client.ShutdownSend();
  if (auto end = peer.WaitEnd(5s); end != PeerEnd::Closed) return std::string("target side: ") + ToString(end);
  peer.Close();
  if (auto end = client.WaitEnd(5s); end != PeerEnd::Closed) return std::string("client side: ") + ToString(end);
  return {};
}

// One good connection through the SOCKS5 endpoint on `socks_port`: the
// greeting, CONNECT <host>:<target port>, a message each way, the client
// ends, the target sees the end and ends too. Returns an empty string, or
// what went wrong.
inline std::string RelayRoundTrip(uint16_t socks_port, RawListener& target,
                                  std::string_view greeting = std::string_view("\x05\x01\x00", 3),
                                  const std::string& host = "localhost") {
  using namespace std::chrono_literals;
  RawConnection client = RawConnection::Connect(socks_port);
  if (!client.Send(greeting)) return "greeting not sent";
  std::string method = client.Recv(2, 5s);
  if (method != std::string("\x05\x00", 2)) return "method reply was [" + Hex(method) + "]";
  if (!client.Send(Socks5DomainRequest(host, target.port()))) return "request not sent";
  std::string reply = client.Recv(kSocksSuccessReply.size(), 5s);
  if (reply != kSocksSuccessReply) return "reply was [" + Hex(reply) + "]";
  auto peer = target.Accept(5s);
  if (!peer) return "the target saw no connection";
  return ExchangeAndEnd(client, *peer);
}

// RunProxyServer on a thread of its own, with a store in a fresh directory
// (no "AppConfig.bin": every connection goes direct) on a free port.
// Construct a LogCapture before it and keep it until after: the default
// logger must not change while the loop runs.
class InProcessListener {
 public:
  InProcessListener() {
    // The free port may be taken before the engine binds it: try again.
    for (int attempt = 0;; ++attempt) {
      store_.listen_port = FreePort();
      auto ready = std::make_shared<std::promise<void>>();
      std::future<void> started = ready->get_future();
      // Runs only once the loop runs, so the endpoint is listening by then.
      asio::post(io_, [ready] {
        try {
          ready->set_value();
        } catch (const std::future_error&) {
          // Left over from an attempt whose bind failed.
        }
      });
      thread_ = std::thread([this, ready] {
        try {
          RunProxyServer(&store_, io_);
        } catch (...) {
          failure_ = std::current_exception();
          try {
            ready->set_exception(failure_);
          } catch (const std::future_error&) {
            // Already started: the failure came later and stays in failure_.
          }
        }
      });
      if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        io_.stop();
        thread_.join();
        throw std::runtime_error("the listener did not start within 10 s");
      }
      try {
        started.get();
        return;
      } catch (const ListenerError& e) {
        thread_.join();
        io_.restart();
        if (attempt == 2 || e.step != "bind") throw;
      }
    }
  }

  ~InProcessListener() { Stop(); }
  InProcessListener(const InProcessListener&) = delete;
  InProcessListener& operator=(const InProcessListener&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(store_.listen_port); }
  ConfigHolder& store() { return store_; }
  asio::io_context& io() { return io_; }
  const TempDir& dir() const { return dir_; }

  // New dispatches go through `entry`: the one server of the list, running.
  void UseEntry(const AppConfig::Proxy& entry) {
    std::lock_guard<std::mutex> lock(store_.mutex);
    auto* proxies = store_.program_config.mutable_proxy_config()->mutable_proxies();
    proxies->Clear();
    *proxies->Add() = entry;
    store_.selected_index = 0;
    store_.mode = RoutingMode::Global;
  }

  // New dispatches go straight to their targets (the built-in DIRECT entry).
  void UseDirect() {
    std::lock_guard<std::mutex> lock(store_.mutex);
    store_.program_config.mutable_proxy_config()->clear_proxies();
    store_.selected_index = -1;
    store_.mode = RoutingMode::Direct;
  }

  // Stops the loop and joins its thread.
  void Stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }
  // What ended the loop, if it did not end by Stop().
  std::exception_ptr failure() const { return failure_; }

 private:
  TempDir dir_;
  ConfigHolder store_{dir_.path()};
  asio::io_context io_;
  std::thread thread_;
  std::exception_ptr failure_;
};

}  // namespace testsupport
