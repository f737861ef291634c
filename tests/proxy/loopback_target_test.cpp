// The open endpoint and this machine's loopback-only services: on the direct
// route a client from the network is refused a target on loopback, while a
// client on loopback still reaches it and the network client still reaches
// the machine's own network address. Each case runs in a network namespace of
// its own whose loopback carries a second address outside 127.0.0.0/8; a
// client bound to it stands for a device on the local network.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <dlfcn.h>
#include <netdb.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"

// A name whose first address has no route here and whose second is
// 127.0.0.1: the connect falls through to loopback when the first fails.
constexpr const char* kUnreachableThenLoopback = "unreachable-then-loopback.test";

// Defined in the executable, this getaddrinfo is found before the C library's
// (and before a sanitizer's wrapper of it, which RTLD_NEXT then reaches). It
// answers that one name from two numeric look-ups and passes every other on.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Next = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || std::strcmp(node, kUnreachableThenLoopback) != 0) return next(node, service, hints, result);
  struct addrinfo* unreachable = nullptr;
  if (const int rc = next(testsupport::kUnroutedAddress, service, hints, &unreachable); rc != 0) return rc;
  struct addrinfo* loopback = nullptr;
  if (const int rc = next("127.0.0.1", service, hints, &loopback); rc != 0) {
    freeaddrinfo(unreachable);
    return rc;
  }
  // freeaddrinfo frees the entries one by one, so the two lists may be joined.
  struct addrinfo* last = unreachable;
  while (last->ai_next) last = last->ai_next;
  last->ai_next = loopback;
  *result = unreachable;
  return 0;
}

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using spdlog::level::level_enum;

// The address that the namespace added to loopback, without its prefix
// length; empty where no namespace could be made.
std::string NetworkAddress() {
  const char* added = std::getenv("QUILL_LO_ADDRESSES");
  if (!added) return {};
  const std::string list = added;
  return list.substr(0, list.find_first_of("/ "));
}

// A service that takes connections on one port of several addresses and
// lets the test take them one at a time.
class Service {
 public:
  explicit Service(const std::vector<std::string>& addresses) {
    // The first address gets a port of the system's choice, the others the same.
    for (const auto& address : addresses)
      listeners_.push_back(std::make_unique<ts::RawListener>(address, port()));
  }
  uint16_t port() const { return listeners_.empty() ? 0 : listeners_.front()->port(); }

  // The next connection on any of its addresses.
  std::optional<ts::RawConnection> Accept(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
      for (auto& listener : listeners_)
        if (auto c = listener->Accept(10ms)) return c;
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

 private:
  std::vector<std::unique_ptr<ts::RawListener>> listeners_;
};

class LoopbackTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (network.empty()) GTEST_SKIP() << "no network namespace of the test's own could be made here";
  }

  // A client through the endpoint to `host`:`port`: from the second address
  // (to the endpoint on that address), or from loopback.
  ts::RawConnection Open(bool from_network, const std::string& host, uint16_t port) {
    ts::RawConnection c = from_network ? ts::RawConnection::Connect(listener.port(), network, 5s, network)
                                       : ts::RawConnection::Connect(listener.port());
    EXPECT_EQ(ts::Socks5Connect(c, host, port), "");
    return c;
  }

  // Bytes go both ways between the client and the service's side of it, and
  // the connection ends cleanly.
  void ExpectRelayed(ts::RawConnection& client, Service& service) {
    auto peer = service.Accept(5s);
    ASSERT_TRUE(peer.has_value()) << "the service saw no connection\n" << logs.Dump();
    EXPECT_EQ(ts::ExchangeAndEnd(client, *peer), "") << logs.Dump();
    ASSERT_TRUE(ts::WaitSessionsEnded(logs, 1)) << logs.Dump();
    EXPECT_EQ(logs.Texts(level_enum::warn), std::vector<std::string>{});
    EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{});
  }

  const std::string network = NetworkAddress();
  ts::LogCapture logs;
  ts::InProcessListener listener;
};

struct Target {
  const char* name;
  // Sent as a domain name, of three bytes at least: the endpoint takes no
  // request shorter than 10 bytes, so "::" is written "::0".
  const char* host;
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// Where each target lands on Linux: localhost, 0.0.0.0 and the mapped form
// on 127.0.0.1, :: on ::1.
const std::vector<std::string> kLoopbackAddresses{"127.0.0.1", "127.5.5.5", "::1"};

class LoopbackTargetFrom : public LoopbackTarget, public ::testing::WithParamInterface<std::tuple<Target, bool>> {};

TEST_P(LoopbackTargetFrom, IsRefusedToTheNetworkOnly) {
  const auto& [target, from_network] = GetParam();
  Service service(kLoopbackAddresses);
  ts::RawConnection client = Open(from_network, target.host, service.port());
  if (!from_network) {
    ExpectRelayed(client, service);
    return;
  }
  std::string more;
  EXPECT_EQ(client.WaitEnd(5s, &more), ts::PeerEnd::Closed);
  EXPECT_EQ(ts::Hex(more), "") << "nothing beyond the success reply";
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, 1)) << logs.Dump();
  EXPECT_EQ(logs.Texts(level_enum::warn),
            std::vector<std::string>{std::string("Refused loopback target ") + target.host + ":" +
                                     std::to_string(service.port()) + " for network client " + network});
  EXPECT_FALSE(service.Accept(200ms).has_value()) << "no connection reached the service";
  EXPECT_EQ(logs.CountContaining("connect remote server"), 0) << logs.Dump();
  EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{});
  EXPECT_EQ(logs.Count("outbound destroy."), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Direct, LoopbackTargetFrom,
    ::testing::Combine(::testing::Values(Target{"Localhost", "localhost"}, Target{"Ipv4Loopback", "127.0.0.1"},
                                         Target{"OtherLoopbackAddress", "127.5.5.5"},
                                         Target{"Unspecified", "0.0.0.0"}, Target{"Ipv6Loopback", "::1"},
                                         Target{"Ipv6Unspecified", "::0"},
                                         Target{"MappedIpv4Loopback", "::ffff:127.0.0.1"},
                                         Target{"UnreachableThenLoopback", kUnreachableThenLoopback}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "FromNetwork" : "FromLoopback");
    });

// The machine's own network address is not loopback: the network client
// reaches a service there.
TEST_F(LoopbackTarget, NetworkClientReachesTheNetworkAddress) {
  Service service({network});
  ts::RawConnection client = Open(true, network, service.port());
  ExpectRelayed(client, service);
}

}  // namespace
