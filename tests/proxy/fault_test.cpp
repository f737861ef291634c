// Faults in the middle of a transfer through the Shadowsocks and Trojan
// outbounds with real servers: the connection that meets the fault ends, a
// connection open beside it carries on, and a new one works.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/proxy/shadowsocks_fixture.h"
#include "tests/support/http_target.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/ss_server.h"
#include "tests/support/trojan_server.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// The one password for both server kinds; the Trojan server gets it as the only entry of its
// password list, and the outbound entry sends the same string.
constexpr const char* kPassword = "fault test pass";

// The two ends of one proxied connection: the socket the test dialled to the proxy, and the one
// the target listener accepted for it.
struct Pair {
  ts::RawConnection client;
  ts::RawConnection target;
};

// A connection through the endpoint, with one exchange each way done. The
// client speaks first: both outbounds reach their server with the first data.
std::optional<Pair> Open(uint16_t socks_port, ts::RawListener& target, std::string* error) {
  ts::RawConnection client = ts::RawConnection::Connect(socks_port);
  client.Send(std::string("\x05\x01\x00", 3));
  // The reply must echo version 5 and pick method 0, no authentication; the comma expression
  // records the reason and then returns an empty optional.
  if (client.Recv(2, 5s) != std::string("\x05\x00", 2)) return *error = "no method reply", std::nullopt;
  client.Send(ts::Socks5DomainRequest("localhost", target.port()));
  if (client.Recv(ts::kSocksSuccessReply.size(), 5s) != ts::kSocksSuccessReply)
    return *error = "no success reply", std::nullopt;
  client.Send("ping");
  auto peer = target.Accept(5s);
  if (!peer) return *error = "the target saw no connection", std::nullopt;
  if (peer->Recv(4, 5s) != "ping") return *error = "the target got no data", std::nullopt;
  return Pair{std::move(client), std::move(*peer)};
}

// Returns an empty string when both directions arrive intact, otherwise what the failing side
// read; with tag "next" the target must read exactly the 7 bytes "up next", and the client the 9
// bytes "down next".
std::string Exchange(Pair& p, const std::string& tag) {
  const std::string up = "up " + tag, down = "down " + tag;
  p.client.Send(up);
  if (std::string got = p.target.Recv(up.size(), 5s); got != up) return "target got [" + got + "]";
  p.target.Send(down);
  if (std::string got = p.client.Recv(down.size(), 5s); got != down) return "client got [" + got + "]";
  return {};
}

enum class Fault { TargetResets, ClientVanishes };

struct Case {
  std::string kind;  // "ss" or "trojan"
  Fault fault;
};

// Found by gtest through argument lookup, so failure messages show the case as, say, "ss client
// vanishes".
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << (c.fault == Fault::TargetResets ? " target resets" : " client vanishes"); }

// Gives the test-name suffix, such as "trojan_TargetResets"; gtest accepts only letters, digits
// and underscores there.
std::string Name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.kind + (info.param.fault == Fault::TargetResets ? "_TargetResets" : "_ClientVanishes");
}

class FaultMidTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMidTransfer, EndsOnlyThatConnection) {
  const Case c = GetParam();
  ts::TestPki pki;
  ts::ScopedTrust trust = pki.TrustOnlyCa();
  ts::HttpTarget fallback;
  // Exactly one of the two servers is created; server_log reads the Trojan server whenever the
  // Shadowsocks one is empty.
  std::optional<ts::SsServer> ss;
  std::optional<ts::TrojanServer> trojan;
  AppConfig::Proxy entry;
  if (c.kind == "ss") {
    ss.emplace("aes-128-gcm", kPassword);
    entry = ts::SsEntry("ss", ss->port(), "aes-128-gcm", kPassword);
  } else {
    // The entry names "localhost" so the server's certificate from the test PKI matches, and the
    // scoped trust accepts only that CA.
    trojan.emplace(fallback.port(), std::vector<std::string>{kPassword}, pki.localhost());
    entry.set_name("trojan");
    entry.set_type("trojan");
    entry.set_server("localhost");
    entry.set_port(trojan->port());
    entry.mutable_trojan()->set_password(kPassword);
  }
  ts::InProcessProxy proxy(entry);
  ts::RawListener target;
  auto server_log = [&] { return "\n" + (ss ? ss->Log() : trojan->Log()); };

  std::string error;
  auto hit = Open(proxy.port(), target, &error);
  ASSERT_TRUE(hit) << error << server_log();
  // Both connections are open before the fault, so the second proves that a live neighbour
  // survives it.
  auto beside = Open(proxy.port(), target, &error);
  ASSERT_TRUE(beside) << error << server_log();

  // Data in flight on the connection that meets the fault.
  hit->client.Send(std::string(256 * 1024, 'x'));
  // The pause lets the 256 KiB start moving through the proxy, so the fault lands mid-transfer
  // rather than before any forwarding.
  std::this_thread::sleep_for(100ms);
  if (c.fault == Fault::TargetResets) {
    hit->target.Reset();
    // Any end other than StillOpen within 5 seconds passes: a reset or an orderly close both count
    // as being told.
    EXPECT_NE(hit->client.WaitEnd(5s), ts::PeerEnd::StillOpen) << "the client was not told" << server_log();
  } else {
    hit->client.Reset();
    EXPECT_NE(hit->target.WaitEnd(5s), ts::PeerEnd::StillOpen) << "the target was not told" << server_log();
  }

  EXPECT_EQ(Exchange(*beside, "beside"), "") << "the other connection suffered" << server_log();
  // A fresh connection after the fault checks that the endpoint still accepts and forwards new
  // traffic.
  auto next = Open(proxy.port(), target, &error);
  ASSERT_TRUE(next) << error << server_log();
  EXPECT_EQ(Exchange(*next, "next"), "") << server_log();
}

INSTANTIATE_TEST_SUITE_P(Outbounds, FaultMidTransfer,
                         ::testing::Values(Case{"ss", Fault::TargetResets}, Case{"ss", Fault::ClientVanishes},
                                           Case{"trojan", Fault::TargetResets},
                                           Case{"trojan", Fault::ClientVanishes}),
                         Name);

}  // namespace
