#include "conntest/connectivity_tester.h"

#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <wx/event.h>

#include "config/config_holder.h"
#include "conntest/network_test_event.h"
#include "proxy/session.h"
#include "proxy/shadowsocks.h"
#include "proxy/trojan.h"

namespace {

// The type of entry `index`, or nothing when the list no longer has that row
// (rows may have been deleted since the test was asked for).
std::optional<std::string> EntryType(ConfigHolder* config, std::int32_t index) {
  std::lock_guard<std::mutex> lock(config->mutex);
  const auto& proxies = config->program_config.proxy_config().proxies();
  if (index < 0 || index >= proxies.size()) return std::nullopt;
  return proxies.Get(index).type();
}

TestResult FailedResult(std::int32_t index, std::string message) {
  TestResult result;
  result.index = index;
  result.code = OtherError;
  result.message = std::move(message);
  return result;
}

}  // namespace

ConnectivityTester::ConnectivityTester(ConfigHolder* config_)
    : config(config_), work_guard(asio::make_work_guard(io_context)) {
  // Started last, once every member it reads exists.
  worker_thread = std::thread(&ConnectivityTester::ThreadMain, this);
}

ConnectivityTester::~ConnectivityTester() { Stop(); }

void ConnectivityTester::Stop() {
  if (stopped_.exchange(true)) return;
  work_guard.reset();
  io_context.stop();
  // Once joined, no handler of ours runs again: tests still pending are
  // destroyed with the io_context and deliver nothing.
  if (worker_thread.joinable()) worker_thread.join();
}

void ConnectivityTester::ThreadMain() { io_context.run(); }

void ConnectivityTester::StartConnectivityTest(std::int32_t index) {
  if (stopped_) return;
  asio::co_spawn(io_context, TestProxy(index), asio::detached);
}

asio::awaitable<void> ConnectivityTester::TestProxy(std::int32_t index) {
  try {
    auto session = std::make_shared<Session>(config, &io_context);

    const auto type = EntryType(config, index);
    if (!type) {
      // Say so rather than leave the user waiting for a result.
      UpdateConnectivityResult(FailedResult(index, "Server no longer exists"));
      co_return;
    }

    // The outbound is declared after the session, so it goes first.
    if (*type == "shadowsocks") {
      auto outbound = std::make_unique<Shadowsocks>(session.get(), &io_context, &session->socket, &session->timer,
                                                    &session->local_buffer, &session->remote_buffer);
      TestResult result = co_await outbound->shadowsocks_test(index);
      UpdateConnectivityResult(result);
    } else if (*type == "trojan") {
      auto outbound = std::make_unique<Trojan>(session.get(), &io_context, &session->socket, &session->timer,
                                               &session->local_buffer, &session->remote_buffer);
      TestResult result = co_await outbound->trojan_test(index);
      UpdateConnectivityResult(result);
    }
    // Any other type has no probe: no result.
  } catch (const std::exception& e) {
    std::cerr << "Exception: " << e.what() << std::endl;
    UpdateConnectivityResult(FailedResult(index, e.what()));
  }
}

void ConnectivityTester::UpdateConnectivityResult(const TestResult& result) {
  spdlog::info("update connectivity result");
  // Always later, from the loop, even though we are on the loop's thread.
  asio::post(io_context, [this, result] { QueueResultEvent(result); });
}

void ConnectivityTester::QueueResultEvent(const TestResult& result) {
  wxNetworkTestEvent event(wxEVT_NETWORK_TEST, 0);
  event.result = result;
  wxEvent* copy = event.Clone();
  wxEvtHandler* sink = stopped_ ? nullptr : event_sink.load();
  if (sink == nullptr) {
    delete copy;
    return;
  }
  wxQueueEvent(sink, copy);  // the sink owns it from here
}
