// From the CONNECT request to the outbound: how the request is read, and
// which entry of the store picks the outbound, through the listener running in
// this process.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

const std::string kNoAuth("\x05\x00", 2);
const std::string kGreeting("\x05\x01\x00", 3);

std::string PortBytes(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// A text left-aligned in a field of 20 characters, as the request and the
// entry are shown in their debug lines.
std::string Pad20(std::string s) {
  if (s.size() < 20) s.append(20 - s.size(), ' ');
  return s;
}

std::string InboundLine(const std::string& host, uint16_t port) {
  return "inbound>>>>>>>>>>>>>>address: " + Pad20(host) + "\t port: " + Pad20(std::to_string(port));
}

std::string ProxyTypeLine(const std::string& type, const std::string& name) {
  return "proxy type: " + Pad20(type) + "\t proxy name: " + Pad20(name);
}

class Dispatch : public ::testing::Test {
 protected:
  ts::RawConnection Connect() {
    ++connections;
    return ts::RawConnection::Connect(listener.port());
  }

  // Greeting, request, and the replies that must come whatever the target.
  ts::RawConnection Request(const std::string& request, const std::string& greeting = kGreeting) {
    ts::RawConnection c = Connect();
    EXPECT_TRUE(c.Send(greeting));
    EXPECT_EQ(ts::Hex(c.Recv(2, 5s)), ts::Hex(kNoAuth));
    EXPECT_TRUE(c.Send(request));
    EXPECT_EQ(ts::Hex(c.Recv(10, 5s)), ts::Hex(ts::kSocksSuccessReply));
    return c;
  }

  // The texts logged at `level` since `mark`.
  std::vector<std::string> TextsSince(std::size_t mark, level_enum level) {
    std::vector<std::string> out;
    for (const auto& l : ts::EngineLinesSince(logs, mark))
      if (l.level == level) out.push_back(l.text);
    return out;
  }

  // The engine relays between `client` and the connection the target got.
  void ExpectRelays(ts::RawConnection& client) {
    auto peer = target.Accept(5s);
    ASSERT_TRUE(peer.has_value()) << logs.Dump();
    ASSERT_TRUE(client.Send("up"));
    EXPECT_EQ(peer->Recv(2, 5s), "up");
    ASSERT_TRUE(peer->Send("down"));
    EXPECT_EQ(client.Recv(4, 5s), "down");
    client.Close();
    EXPECT_EQ(peer->WaitEnd(5s), ts::PeerEnd::Closed);
  }

  ts::LogCapture logs;
  ts::InProcessListener listener;
  ts::RawListener target;
  int connections = 0;
};

// ------------------------------------------------------------ reading the request

TEST_F(Dispatch, DomainRequestGivesHostAndPortInTheDebugLine) {
  const std::size_t mark = logs.Lines().size();
  ts::RawConnection client = Request(ts::Socks5DomainRequest("localhost", target.port()));
  ExpectRelays(client);
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  EXPECT_EQ(TextsSince(mark, level_enum::debug),
            (std::vector<std::string>{InboundLine("localhost", target.port()), ProxyTypeLine("direct", "DIRECT"),
                                      "Resolve localhost: 127.0.0.1:" + std::to_string(target.port())}));
  EXPECT_EQ(TextsSince(mark, level_enum::info),
            std::vector<std::string>{"connect remote server: localhost:" + std::to_string(target.port())});
  EXPECT_EQ(logs.Count("outbound destroy."), 1);
}

// A length byte beyond the bytes sent takes the rest of the name from what the
// buffer holds (here the tail of a long greeting, then zeros) and the port
// from the last two bytes received. The name starts "a..b": its empty label
// makes the C library refuse it before any DNS query is built (checked with
// strace: no socket is opened for the look-up), so nothing leaves the machine.
TEST_F(Dispatch, LengthByteBeyondTheRequestReadsTheBufferAndTheLastTwoBytes) {
  const std::size_t mark = logs.Lines().size();
  const std::string greeting = kGreeting + std::string(40, 'X');
  std::string request("\x05\x01\x00\x03\xff", 5);
  request += "a..b" + PortBytes(8080);  // 11 bytes in all
  ts::RawConnection client = Request(request, greeting);
  EXPECT_EQ(client.WaitEnd(5s), ts::PeerEnd::Closed);
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();

  // Bytes 5..259 of the buffer: the name sent, the port bytes, what is left of
  // the greeting (bytes 11..42), zeros.
  std::string host = "a..b" + PortBytes(8080) + std::string(32, 'X');
  host.append(255 - host.size(), '\0');
  ASSERT_EQ(host.size(), 255u);
  auto debug = TextsSince(mark, level_enum::debug);
  ASSERT_GE(debug.size(), 1u);
  EXPECT_EQ(debug[0], InboundLine(host, 8080));
  EXPECT_EQ(TextsSince(mark, level_enum::err),
            std::vector<std::string>{"Resolve remote server error: " +
                                     std::error_code(asio::error::host_not_found).message()});
  EXPECT_EQ(logs.Count("outbound destroy."), 1);
}

// A length byte of 0 gives an empty host. The look-up of no name gives the
// loopback addresses, ::1 first: with the target on 127.0.0.1 only, the
// refused ::1 is passed over for the next address.
TEST_F(Dispatch, LengthByteZeroGivesAnEmptyHost) {
  const std::size_t mark = logs.Lines().size();
  std::string request("\x05\x01\x00\x03\x00xxx", 8);
  request += PortBytes(target.port());
  ts::RawConnection client = Request(request);
  ExpectRelays(client);
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  const std::string port = std::to_string(target.port());
  EXPECT_EQ(TextsSince(mark, level_enum::debug),
            (std::vector<std::string>{InboundLine("", target.port()), ProxyTypeLine("direct", "DIRECT"),
                                      "Resolve : ::1:" + port}));
  EXPECT_EQ(TextsSince(mark, level_enum::info), std::vector<std::string>{"connect remote server: :" + port});
  EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{}) << logs.Dump();
}

// ------------------------------------------------------------ the entry at dispatch time

struct EntryCase {
  std::string name;
  // Sets the store: before the session that serves the client is prepared,
  // and again after the greeting, before the request is sent.
  std::function<void(ConfigHolder&)> at_prepare;
  std::function<void(ConfigHolder&)> at_dispatch;
  std::string type_line;  // the debug line of the entry dispatched
  bool relays;            // else rejected
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

std::function<void(ConfigHolder&)> Select(std::vector<AppConfig::Proxy> list, int index, RoutingMode mode) {
  return [=](ConfigHolder& store) {
    std::lock_guard<std::mutex> lock(store.mutex);
    auto* proxies = store.program_config.mutable_proxy_config()->mutable_proxies();
    proxies->Clear();
    for (const auto& e : list) *proxies->Add() = e;
    store.selected_index = index;
    store.mode = mode;
  };
}

std::function<void(ConfigHolder&)> Running(const std::string& name, const std::string& type) {
  return Select({ts::MakeEntry(name, type)}, 0, RoutingMode::Global);
}

std::function<void(ConfigHolder&)> Straight() { return Select({}, -1, RoutingMode::Direct); }

std::vector<EntryCase> EntryCases() {
  const auto two = std::vector<AppConfig::Proxy>{ts::MakeEntry("first", "direct"), ts::MakeEntry("second", "reject")};
  return {
      {"RejectEntry", Straight(), Running("blocked", "reject"), ProxyTypeLine("reject", "blocked"), false},
      {"TypeInOtherLetterCase", Straight(), Running("mine", "Direct"), ProxyTypeLine("Direct", "mine"), false},
      {"TypeInCapitals", Straight(), Running("mine", "DIRECT"), ProxyTypeLine("DIRECT", "mine"), false},
      {"TypeWithTrailingSpace", Straight(), Running("mine", "direct "), ProxyTypeLine("direct ", "mine"), false},
      {"EmptyType", Straight(), Running("mine", ""), ProxyTypeLine("", "mine"), false},
      {"SelectionOutsideTheList", Straight(), Select(two, 2, RoutingMode::Global), ProxyTypeLine("reject", "REJECT"),
       false},
      {"SecondOfTwo", Straight(), Select(two, 1, RoutingMode::Global), ProxyTypeLine("reject", "second"), false},
      {"DirectEntryOfTheList", Running("blocked", "reject"), Running("mine", "direct"),
       ProxyTypeLine("direct", "mine"), true},
      {"FirstOfTwo", Running("blocked", "reject"), Select(two, 0, RoutingMode::Global),
       ProxyTypeLine("direct", "first"), true},
      {"ListIgnoredInDirectMode", Running("blocked", "reject"), Select(two, 1, RoutingMode::Direct),
       ProxyTypeLine("direct", "DIRECT"), true},
  };
}

class EntryAtDispatch : public Dispatch, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryAtDispatch, DecidesTheOutbound) {
  const EntryCase& c = GetParam();
  // The session serving a client is prepared when the client before it is
  // accepted: set the store, then let one client come and go.
  c.at_prepare(listener.store());
  Connect().Close();
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();

  const std::size_t mark = logs.Lines().size();
  ts::RawConnection client = Connect();
  ASSERT_TRUE(client.Send(kGreeting));
  ASSERT_EQ(ts::Hex(client.Recv(2, 5s)), ts::Hex(kNoAuth));
  c.at_dispatch(listener.store());
  ASSERT_TRUE(client.Send(ts::Socks5DomainRequest("localhost", target.port())));
  ASSERT_EQ(ts::Hex(client.Recv(10, 5s)), ts::Hex(ts::kSocksSuccessReply));

  if (c.relays) {
    ExpectRelays(client);
  } else {
    std::string more;
    EXPECT_EQ(client.WaitEnd(5s, &more), ts::PeerEnd::Closed);
    EXPECT_EQ(ts::Hex(more), "") << "a rejected request gets nothing beyond the success reply";
    EXPECT_FALSE(target.Accept(100ms).has_value());
  }
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();

  const auto debug = TextsSince(mark, level_enum::debug);
  ASSERT_GE(debug.size(), 2u) << logs.Dump();
  EXPECT_EQ(debug[1], c.type_line);
  const auto trace = TextsSince(mark, level_enum::trace);
  if (c.relays) {
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "REJECT connection."), 0);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "outbound destroy."), 1);
  } else {
    EXPECT_EQ(trace, std::vector<std::string>{"REJECT connection."});
    EXPECT_EQ(TextsSince(mark, level_enum::err), std::vector<std::string>{});
    EXPECT_EQ(TextsSince(mark, level_enum::info), std::vector<std::string>{});
  }

  // The listener goes on serving, with whatever is selected then.
  Straight()(listener.store());
  ++connections;
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "");
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Dispatch, EntryAtDispatch, ::testing::ValuesIn(EntryCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
