// The Trojan connectivity probe: resolve, connect, TLS handshake, one request
// for an HTTP HEAD through the server, one read of the answer.

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "conntest/probe_target.h"
#include "conntest/test_result.h"
#include "conntest/with_timeout.h"
#include "proxy/session.h"
#include "proxy/trojan.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each of the five steps (resolve, connect, handshake, write, read) gets its own 3000 ms, so the
// waiting alone can add up to about 15 s before the test ends.
constexpr std::int64_t kStepLimitMs = 3000;
// Only one read is made, so at most 2048 bytes of the answer are kept in result.response, and
// anything beyond them is left unread.
constexpr std::size_t kReplyBufferSize = 2048;

// Uses the steady clock, so changes to the wall clock cannot distort a step's time; the result is
// truncated to whole milliseconds.
std::int32_t MillisecondsSince(Clock::time_point start) {
  return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A first read shorter than five bytes fails this test even if the rest of an HTTP status line
// would follow later.
bool HasHttpPrefix(std::string_view text) { return text.size() >= 5 && text.substr(0, 5) == "HTTP/"; }

// Credential, CONNECT to host:port as a domain name, then the HEAD request.
std::vector<std::uint8_t> ProbeRequest(const std::string& password, const ProbeTarget& target) {
  const std::string host = target.host.substr(0, 255);  // it travels behind a one-byte length
  std::string out = TrojanCredential(password);
  // The CRLF closes the credential line; the CONNECT request follows it.
  out += "\r\n";
  out.push_back('\x01');
  out.push_back('\x03');
  out.push_back(static_cast<char>(host.size()));
  out += host;
  // The port goes big-endian: 443 becomes 443 >> 8 = 0x01, then 443 & 0xff = 0xBB.
  out.push_back(static_cast<char>(target.port >> 8));
  out.push_back(static_cast<char>(target.port & 0xff));
  out += "\r\n";
  // The HEAD request follows the request's closing CRLF as the first payload; "Connection: close"
  // asks the target to end the connection after its answer.
  out += "HEAD / HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\nConnection: close\r\n\r\n";
  return {out.begin(), out.end()};
}

}  // namespace

// Every exit sets code and message, then calls finish, so total_ms also covers a failed run. The
// steps share the member resolver, tls_stream and timer, and each WithTimeout call re-arms the
// timer. A step's own time field is set only when that step succeeds, so the failed step and every
// later one stay 0.
asio::awaitable<TestResult> Trojan::trojan_test(std::int32_t index) {
  TestResult result;
  result.index = index;
  const Clock::time_point t0 = Clock::now();
  // Captures by reference and reads the clock when called, not when defined.
  auto finish = [&] { result.total_ms = MillisecondsSince(t0); };

  try {
    std::string server;
    std::uint32_t port = 0;
    std::string password;
    bool found = false;
    {
      // The entry's fields are copied out under the lock so that no lock is held across a
      // co_await; the list may change while the test runs.
      ConfigHolder* store = session->config;
      std::lock_guard<std::mutex> lock(store->mutex);
      const auto& proxies = store->program_config.proxy_config().proxies();
      if (index >= 0 && index < proxies.size()) {
        const AppConfig::Proxy& entry = proxies.Get(index);
        server = entry.server();
        port = entry.port();
        password = entry.trojan().password();
        found = true;
      }
    }
    // The row was removed or the index is negative.
    if (!found) {
      // The row was deleted before the test got to it.
      result.code = OtherError;
      result.message = "Server no longer exists";
      finish();
      co_return result;
    }

    // Resolve.
    spdlog::info("[Trojan Test {}] Resolving {}:{}", index, server, port);
    Clock::time_point step = Clock::now();
    // A timeout comes back as asio::error::timed_out and is also reported as DnsFailed.
    auto resolved =
        co_await WithTimeout(resolver.async_resolve(server, std::to_string(port), kStepToken), kStepLimitMs, *timer);
    if (auto* ec = std::get_if<std::error_code>(&resolved)) {
      result.code = DnsFailed;
      result.message = "DNS resolution failed: " + ec->message();
      spdlog::error("[Trojan Test {}] DNS resolution failed: {}", index, ec->message());
      finish();
      co_return result;
    }
    const auto& endpoints = std::get<0>(resolved);
    result.dns_ms = MillisecondsSince(step);
    if (!endpoints.empty())
      spdlog::debug("[Trojan Test {}] Resolved to {}", index, endpoints.begin()->endpoint().address().to_string());

    // TCP connect, address by address.
    step = Clock::now();
    spdlog::info("[Trojan Test {}] Connecting to {}:{}", index, server, port);
    // async_connect tries the resolved endpoints one after another, and the single 3000 ms limit
    // covers all attempts together. An empty endpoint list is handed over as well.
    auto connected =
        co_await WithTimeout(asio::async_connect(tls_stream.next_layer(), endpoints, kStepToken), kStepLimitMs, *timer);
    if (auto* ec = std::get_if<std::error_code>(&connected)) {
      // The timeout from WithTimeout is asio::error::timed_out, so it maps to ConnectTimedOut just
      // as the system's own timeout does.
      if (*ec == asio::error::timed_out)
        result.code = ConnectTimedOut;
      else if (*ec == asio::error::connection_refused)
        result.code = ConnectionRefused;
      else if (*ec == asio::error::network_unreachable)
        result.code = NetworkUnreachable;
      else
        result.code = OtherError;
      result.message = "TCP connection error: " + ec->message();
      spdlog::error("[Trojan Test {}] TCP connection error: {}", index, ec->message());
      finish();
      co_return result;
    }
    result.tcp_ms = MillisecondsSince(step);

    // TLS handshake, with the relay's settings.
    step = Clock::now();
    spdlog::info("[Trojan Test {}] Performing TLS handshake...", index);
    std::string error_text;
    // The stream's SNI and verification are set up before the handshake; either failure ends the
    // test as OtherError with tls_ms left at 0.
    switch (prepare_stream(server, &error_text)) {
      case StreamSetup::Ok:
        break;
      case StreamSetup::SniRefused:
        spdlog::error("[Trojan Test {}] Failed to set SNI hostname", index);
        result.code = OtherError;
        result.message = "Failed to set SNI";
        finish();
        co_return result;
      case StreamSetup::VerifyCallbackFailed:
        spdlog::error("[Trojan Test {}] Failed to set verify callback: {}", index, error_text);
        result.code = OtherError;
        result.message = "Failed to set verify callback";
        finish();
        co_return result;
    }
    // This overload returns a plain error code, which is empty on success; a timeout is reported
    // as TlsHandshakeFailed.
    const std::error_code handshake_error =
        co_await WithTimeout(tls_stream.async_handshake(asio::ssl::stream_base::client, kStepToken), kStepLimitMs,
                             *timer);
    if (handshake_error) {
      result.code = TlsHandshakeFailed;
      result.message = "TLS handshake failed: " + handshake_error.message();
      spdlog::error("[Trojan Test {}] TLS handshake failed: {}", index, handshake_error.message());
      finish();
      co_return result;
    }
    result.tls_ms = MillisecondsSince(step);

    // The request.
    const ProbeTarget target = GetProbeTarget();
    spdlog::info("[Trojan Test {}] Sending request for {}", index, target.host);
    // The buffer carries the password credential, the CONNECT for the probe target, and the HEAD
    // request, sent in one write.
    const std::vector<std::uint8_t> request = ProbeRequest(password, target);
    auto written =
        co_await WithTimeout(asio::async_write(tls_stream, asio::buffer(request), kStepToken), kStepLimitMs, *timer);
    if (auto* ec = std::get_if<std::error_code>(&written)) {
      result.code = WriteFailed;
      result.message = "Write error: " + ec->message();
      spdlog::error("[Trojan Test {}] Write error: {}", index, ec->message());
      finish();
      co_return result;
    }

    // One read of the answer; its first five bytes decide.
    spdlog::info("[Trojan Test {}] Reading response...", index);
    std::vector<char> reply(kReplyBufferSize);
    // A single read_some: a reply may arrive in pieces, and only what this first piece holds is
    // judged.
    auto read = co_await WithTimeout(tls_stream.async_read_some(asio::buffer(reply), kStepToken), kStepLimitMs, *timer);
    if (auto* ec = std::get_if<std::error_code>(&read)) {
      result.code = ReadFailed;
      // EOF here means the peer closed the connection after the request without sending any bytes.
      if (*ec == asio::error::eof) {
        spdlog::warn("[Trojan Test {}] Read returned EOF, connection likely closed by peer.", index);
        result.message = "Connection closed unexpectedly (EOF)";
      } else {
        result.message = "Read error: " + ec->message();
      }
      spdlog::error("[Trojan Test {}] Read error: {}", index, ec->message());
      finish();
      co_return result;
    }
    const std::size_t n = std::get<0>(read);
    spdlog::debug("[Trojan Test {}] Read {} bytes", index, n);

    // Built with the byte count n, so zero bytes inside the reply are kept and nothing past n is
    // included.
    std::string text(reply.data(), n);
    // Called before the message is built, so "SUCCESS: <n>ms" shows the same value that is stored
    // in total_ms.
    finish();
    if (HasHttpPrefix(text)) {
      spdlog::info("[Trojan Test {}] Received valid HTTP response.", index);
      result.code = Success;
      result.message = "SUCCESS: " + std::to_string(result.total_ms) + "ms";
    } else {
      spdlog::error("[Trojan Test {}] Received invalid/unexpected response.", index);
      result.code = NotHttpResponse;
      result.message = "Received non-HTTP response from proxy";
    }
    result.response = std::move(text);
    co_return result;
  } catch (const std::exception& e) {
    // Exceptions rethrown by WithTimeout, or raised anywhere in the body, end the test as
    // OtherError with the exception's text.
    result.code = OtherError;
    result.message = std::string("Unhandled exception: ") + e.what();
    spdlog::error("[Trojan Test {}] Unhandled exception: {}", index, e.what());
  }
  // Reached only through the catch block; every other path has already returned.
  finish();
  co_return result;
}
