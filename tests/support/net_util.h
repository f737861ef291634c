#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

// A socket address for a numeric IPv4 or IPv6 address and a port; throws
// std::invalid_argument naming `who` for anything else (no name look-up).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};
SocketAddress NumericAddress(const std::string& address, uint16_t port, const std::string& who);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Outside the test's own network namespace another process may
// still take it before the caller binds it: the peer fixtures retry with a
// new port when their peer fails to start.
uint16_t FreePort();

// Polls until a TCP connect to host:port is accepted or `timeout` passes.
// `host` is a numeric address or "localhost" (taken as 127.0.0.1), so no name
// look-up leaves the machine. `keep_going`, when given, is asked between
// attempts; returning false ends the wait early (e.g. the peer has died).
bool WaitForPort(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                 const std::function<bool()>& keep_going = {});

// True inside the network namespace of the test's own that netns_run.sh
// makes: only loopback is there, no other route.
bool InOwnNetworkNamespace();
// An address (TEST-NET-1) to which such a namespace has no route, so a
// connect fails at once with "Network is unreachable". Outside one it may
// be routed off the machine: tests use it only where InOwnNetworkNamespace().
inline constexpr const char* kUnroutedAddress = "192.0.2.1";

// Who listens on TCP `port` besides this process and the processes it
// started, as "python3 (pid 7383)"; empty when nobody else does.
std::string OtherListener(uint16_t port);

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view bytes);
// Lower-case hex SHA-224, the form of a Trojan credential.
std::string Sha224Hex(std::string_view bytes);
std::string Sha256File(const std::filesystem::path& path);  // throws if unreadable

// `n` pseudo-random bytes, the same for the same seed (xorshift; fast enough
// for tens of MiB). WriteRandomFile writes RandomBytes(n, seed) in pieces and
// returns its SHA-256 hex.
std::string RandomBytes(size_t n, uint64_t seed);
std::string WriteRandomFile(const std::filesystem::path& path, size_t n, uint64_t seed);

}  // namespace testsupport
