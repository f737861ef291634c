// The Shadowsocks connectivity probe: one encrypted HEAD request through the
// server and one read, whose first chunk must decrypt.
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "conntest/probe_target.h"
#include "conntest/test_result.h"
#include "conntest/with_timeout.h"
#include "proxy/session.h"
#include "proxy/shadowsocks.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every network step of the probe gets this long.
constexpr std::int64_t kStepLimitMs = 1500;

// Whole milliseconds since `start`, rounded down: 2,999,999 ns elapsed gives 2.
std::int32_t MillisSince(Clock::time_point start) {
  return static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000);
}

// The probe target as a Shadowsocks address (type 03, length, name, port).
// Built once and shared by every probe; rebuilt only if the target changes.
std::vector<std::uint8_t> ProbeAddress(const ProbeTarget& target) {
  // The cache lives across calls and threads; the mutex keeps a rebuild and a read of `address`
  // from overlapping.
  static std::mutex mutex;
  static std::optional<ProbeTarget> built_for;
  static std::vector<std::uint8_t> address;
  std::lock_guard<std::mutex> lock(mutex);
  // Rebuilt only when host or port differ from the last build. The size check throws before
  // clear(), so a rejected target leaves the previous bytes in place. Example: host "a.test", port
  // 8080 gives 03 06 'a' '.' 't' 'e' 's' 't' 1F 90.
  if (!built_for || built_for->host != target.host || built_for->port != target.port) {
    // The name travels behind a one-byte length.
    if (target.host.empty() || target.host.size() > 255) throw std::length_error("probe host name empty or too long");
    address.clear();
    address.push_back(3);
    address.push_back(static_cast<std::uint8_t>(target.host.size()));
    address.insert(address.end(), target.host.begin(), target.host.end());
    address.push_back(static_cast<std::uint8_t>(target.port >> 8));
    address.push_back(static_cast<std::uint8_t>(target.port & 0xff));
    built_for = target;
  }
  // Returned by value, so the caller keeps its bytes after the lock is released and a later
  // rebuild cannot change them.
  return address;
}

// Port 8080 gives the header "Host: a.test:8080"; port 80 gives "Host: a.test".
std::string ProbeRequest(const ProbeTarget& target) {
  // The default port stays out of the Host header, as browsers send it.
  const std::string host = target.port == 80 ? target.host : fmt::format("{}:{}", target.host, target.port);
  return "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

// Copies the entry's Shadowsocks settings under the config mutex and calls prepare after releasing
// it, so the lock is not held through prepare. An entry without Shadowsocks settings leaves them
// at their defaults; a vanished row throws out_of_range, which shadowsocks_test reports as an
// unhandled exception.
bool Shadowsocks::init_for_test(std::int32_t index) {
  AppConfig::Shadowsocks settings;
  {
    ConfigHolder* store = session->config;
    std::lock_guard<std::mutex> lock(store->mutex);
    const auto& proxies = store->program_config.proxy_config().proxies();
    if (index < 0 || index >= proxies.size()) throw std::out_of_range("Server no longer exists");
    const AppConfig::Proxy& entry = proxies.Get(index);
    if (entry.has_shadowsocks()) settings = entry.shadowsocks();
  }
  return prepare(settings, ProbeAddress(GetProbeTarget()), kOutBufferSize);
}

// Each step returns a coded result at its first failure; result.code starts as OtherError, so any
// return that sets no code still reports failure.
asio::awaitable<TestResult> Shadowsocks::shadowsocks_test(std::int32_t index) {
  TestResult result;
  result.index = index;
  result.code = OtherError;

  // Server and port are copied out under the lock, so the network steps run without holding it and
  // a row edited meanwhile cannot change them midway.
  std::string server;
  std::uint32_t port = 0;
  {
    ConfigHolder* store = session->config;
    std::lock_guard<std::mutex> lock(store->mutex);
    const auto& proxies = store->program_config.proxy_config().proxies();
    if (index < 0 || index >= proxies.size()) {
      // The list was shortened after the test was asked for.
      result.message = "Server no longer exists";
      co_return result;
    }
    server = proxies.Get(index).server();
    port = proxies.Get(index).port();
  }

  // t0 stays empty until just before DNS, so a failure in init reports total_ms 0; once set,
  // total_ms covers resolve, connect, write and read.
  std::optional<Clock::time_point> t0;
  auto settle = [&] { result.total_ms = t0 ? MillisSince(*t0) : 0; };
  auto fail = [&](std::int32_t code, std::string message) {
    result.code = code;
    result.message = std::move(message);
    settle();
  };

  try {
    if (!init_for_test(index)) {
      spdlog::error("Shadowsocks init failed");
      fail(OtherError, "Shadowsocks init failed");
      co_return result;
    }
    const ProbeTarget target = GetProbeTarget();

    t0 = Clock::now();
    spdlog::info("Resolving {}:{}", server, port);

    const auto dns_start = Clock::now();
    // WithTimeout yields either the operation's value or an error_code, with each step limited to
    // kStepLimitMs; every step below tests for the error_code alternative first.
    auto resolved =
        co_await WithTimeout(resolver.async_resolve(server, std::to_string(port), kStepToken), kStepLimitMs, *timer);
    if (const auto* ec = std::get_if<std::error_code>(&resolved)) {
      fail(DnsFailed, "DNS resolution failed: " + ec->message());
      spdlog::error("Shadowsocks proxy server test DNS resolution failed: {}", ec->message());
      co_return result;
    }
    // dns_ms and tcp_ms are filled only when their step succeeds; a failed step leaves them
    // untouched by this code.
    result.dns_ms = MillisSince(dns_start);
    const auto& results = std::get<0>(resolved);
    // Only the first resolved endpoint is logged; async_connect tries each endpoint in turn until
    // one connects.
    const auto first = results.begin()->endpoint();
    spdlog::debug("Resolve {}:{}", first.address().to_string(), first.port());

    const auto tcp_start = Clock::now();
    auto connected = co_await WithTimeout(asio::async_connect(remote_socket, results, kStepToken), kStepLimitMs, *timer);
    if (const auto* ec = std::get_if<std::error_code>(&connected)) {
      // Three errors map to codes of their own; any other becomes OtherError carrying asio's
      // message.
      if (*ec == asio::error::timed_out) {
        fail(ConnectTimedOut, "Connection timed out");
      } else if (*ec == asio::error::connection_refused) {
        fail(ConnectionRefused, "Connection refused");
      } else if (*ec == asio::error::network_unreachable) {
        fail(NetworkUnreachable, "Network unreachable");
      } else {
        fail(OtherError, "Connection error: " + ec->message());
      }
      spdlog::debug("Shadowsocks proxy server test connection error: {} {}ms", ec->message(), result.total_ms);
      co_return result;
    }
    result.tcp_ms = MillisSince(tcp_start);

    const std::string request = ProbeRequest(target);
    spdlog::debug("Request data: {}", request);
    // This must come before the write below, which sends the first out_len bytes of out_buffer.
    encrypt_chunk(std::vector<std::uint8_t>(request.begin(), request.end()), static_cast<std::int32_t>(request.size()));

    spdlog::debug("Writing to server: {}:{}", server, port);
    auto written = co_await WithTimeout(
        asio::async_write(remote_socket, asio::buffer(out_buffer.data(), static_cast<std::size_t>(out_len)), kStepToken),
        kStepLimitMs, *timer);
    if (const auto* ec = std::get_if<std::error_code>(&written)) {
      fail(WriteFailed, "Write error: " + ec->message());
      spdlog::debug("Shadowsocks proxy server test write error: {} {}ms", ec->message(), result.total_ms);
      co_return result;
    }

    spdlog::debug("Reading response from server: {}:{}", server, port);
    // A single read_some: the salt, the length block and the whole first payload block must all
    // arrive in it, or the reply counts as incomplete.
    auto read =
        co_await WithTimeout(remote_socket.async_read_some(asio::buffer(*remote_buffer), kStepToken), kStepLimitMs, *timer);
    if (const auto* ec = std::get_if<std::error_code>(&read)) {
      fail(ReadFailed, "Read error: " + ec->message());
      spdlog::debug("Shadowsocks proxy server test read error: {} {}ms", ec->message(), result.total_ms);
      co_return result;
    }
    const std::size_t n = std::get<0>(read);
    spdlog::debug("Read {} bytes from server", n);

    const std::size_t salt_size = crypto->salt_size;
    const std::size_t tag_size = crypto->tag_size;
    auto incomplete = [&] {
      fail(OtherError, "Incomplete response from server");
      spdlog::debug("Shadowsocks proxy server test incomplete response: {} {}ms", result.message, result.total_ms);
    };
    const std::uint8_t* reply = remote_buffer->data();

    // Each check compares n with the bytes consumed so far plus the next part, so no slice reads
    // past what arrived.
    if (n < salt_size) {
      incomplete();
      co_return result;
    }
    // The reply's first salt_size bytes are its salt; decrypting everything after it depends on
    // this call.
    crypto->init_decrypt(std::vector<std::uint8_t>(reply, reply + salt_size));

    if (n < salt_size + kLengthBlockSize) {
      incomplete();
      co_return result;
    }
    const std::vector<std::uint8_t> length_block(reply + salt_size, reply + salt_size + kLengthBlockSize);
    // The length block must decrypt to exactly 2 bytes; any other count, a failed decrypt
    // included, ends the probe.
    const std::int32_t got = crypto->decrypt(length_block, kLengthBlockSize, decrypt_nonce, length_decrypted, 0);
    if (got != 2) {
      fail(OtherError, "Failed to decrypt response prefix" + std::to_string(got));
      spdlog::debug("Shadowsocks proxy server test decrypt prefix error: {} {}ms", result.message, result.total_ms);
      co_return result;
    }
    // Advanced once, so the payload block is decrypted with the nonce after the one the length
    // block used.
    increment_decrypt_nonce();
    spdlog::debug("Decrypt response data");
    // Big-endian: bytes 01 2C give 300. Zero, or more than kMaxChunkPayload, is rejected.
    const std::int32_t length = (length_decrypted[0] << 8) | length_decrypted[1];
    if (length == 0 || length > kMaxChunkPayload) {
      fail(OtherError, "Invalid response payload length");
      spdlog::debug("Shadowsocks proxy server test invalid payload length: {} {}ms", result.message, result.total_ms);
      co_return result;
    }

    // The payload block is the length plus tag_size; with length 300, n must be at least salt_size
    // + kLengthBlockSize + 300 + tag_size.
    const std::size_t payload_block = static_cast<std::size_t>(length) + tag_size;
    const std::size_t payload_start = salt_size + kLengthBlockSize;
    if (n < payload_start + payload_block) {
      incomplete();
      co_return result;
    }
    const std::vector<std::uint8_t> block(reply + payload_start, reply + payload_start + payload_block);
    const std::int32_t plain =
        crypto->decrypt(block, static_cast<std::int32_t>(payload_block), decrypt_nonce, plain_buffer, 0);

    spdlog::debug("Response data:\n{}",
                  std::string(reinterpret_cast<const char*>(plain_buffer.data()), static_cast<std::size_t>(plain)));
    // Reached once the whole first chunk arrived and the payload decrypt call returned; total_ms
    // is taken here, so it spans all four network steps.
    result.code = Success;
    settle();
    result.message = "SUCCESS: " + std::to_string(result.total_ms) + "ms";
    result.response = "Connected to server successfully";
    co_return result;
  } catch (const std::exception& e) {
    result.code = OtherError;
    result.message = std::string("Unhandled exception: ") + e.what();
    settle();
    spdlog::debug("Shadowsocks proxy server test exception: {} {}", e.what(), result.total_ms);
  }
  co_return result;
}
