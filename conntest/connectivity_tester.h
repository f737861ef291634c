#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <asio.hpp>

#include "conntest/test_result.h"

class ConfigHolder;
class wxEvtHandler;

// Probes one configured server on request, on a network thread of its own,
// and queues the result to `event_sink` as a wxNetworkTestEvent.
class ConnectivityTester {
 public:
  explicit ConnectivityTester(ConfigHolder* config);
  // Stops the loop and joins the thread; no result is delivered afterwards.
  ~ConnectivityTester();
  ConnectivityTester(const ConnectivityTester&) = delete;
  ConnectivityTester& operator=(const ConnectivityTester&) = delete;

  // GUI thread: starts the test of row `index` and returns at once.
  void StartConnectivityTest(std::int32_t index);

  // Orderly end: stop the loop and join the thread. Safe to call twice.
  void Stop();

  // Set on the GUI thread before any test starts.
  void SetEventSink(wxEvtHandler* sink) { event_sink = sink; }

  ConfigHolder* config;
  asio::io_context io_context;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard;
  std::thread worker_thread;
  std::atomic<wxEvtHandler*> event_sink{nullptr};

 private:
  void ThreadMain();
  asio::awaitable<void> TestProxy(std::int32_t index);
  void UpdateConnectivityResult(const TestResult& result);
  void QueueResultEvent(const TestResult& result);
  std::atomic<bool> stopped_{false};
};
