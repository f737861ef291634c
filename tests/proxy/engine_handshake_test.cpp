// The SOCKS5 endpoint against bad and odd input, sent by a scripted client to
// the listener running in this process. Every refusal must close only that
// connection, send nothing beyond what the endpoint promises, log exactly its
// line (or none), and leave the listener serving.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/slow_lookup.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using spdlog::level::level_enum;

const std::string kNoAuth("\x05\x00", 2);
const std::string kGreeting("\x05\x01\x00", 3);

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string PortBytes(uint16_t port) { return Bytes({port >> 8, port & 0xff}); }

std::string Message(std::error_code ec) { return ec.message(); }

struct Line {
  level_enum level;
  std::string text;
};

std::string Describe(const std::vector<ts::LogLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    auto name = spdlog::level::to_string_view(l.level);
    out.append("  [").append(name.data(), name.size()).append("] ").append(l.text).append("\n");
  }
  return out.empty() ? "  (none)\n" : out;
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ts::WaitUntil([&] { return ts::CountSessions(logs).created == 1; }, 5s))
        << "one session is prepared before any client comes\n"
        << logs.Dump();
  }

  ts::RawConnection Connect() {
    ++connections;
    return ts::RawConnection::Connect(listener.port());
  }

  // Waits until every connection made so far has ended, then checks that the
  // engine logged exactly `expected` since `mark`.
  void ExpectLinesSince(std::size_t mark, const std::vector<Line>& expected) {
    ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
    auto got = ts::EngineLinesSince(logs, mark);
    bool same = got.size() == expected.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
      same = got[i].level == expected[i].level && got[i].text == expected[i].text;
    std::vector<ts::LogLine> want;
    for (const auto& l : expected) want.push_back({l.level, l.text});
    EXPECT_TRUE(same) << "expected:\n" << Describe(want) << "got:\n" << Describe(got);
  }

  // A good request on the same listener still works afterwards.
  void ExpectStillServes() {
    const std::size_t mark = logs.Lines().size();
    ++connections;
    EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "");
    EXPECT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
    for (const auto& l : ts::EngineLinesSince(logs, mark)) EXPECT_NE(l.level, level_enum::err) << l.text;
  }

  ts::LogCapture logs;
  ts::InProcessListener listener;
  ts::RawListener target;
  int connections = 0;
};

// ------------------------------------------------------------ refusals

struct BadInput {
  std::string name;
  std::string greeting;
  std::string request;             // sent once the greeting is answered, when not empty
  std::string reply;               // everything the client receives before the close
  std::vector<Line> lines;         // the engine's lines besides the sessions' own
  bool client_ends_first = false;  // the client ends its stream after sending
  bool add_target_port = false;    // the request ends with the target's port
};

std::vector<BadInput> BadInputs() {
  const std::string eof = Message(asio::error::eof);
  // The request names a real target, so a connect that should not happen
  // would show at the target.
  return {
      {"GreetingOfTwoBytes", Bytes({5, 1}), "", "", {}},
      // Several methods offered, no authentication (00) not among them.
      {"GreetingOfferingTwoMethodsWithoutNoAuth", Bytes({5, 2, 1, 2}), "", "",
       {{level_enum::err, "Unknown protocol: ...."}}},
      // 00 only past the two methods the count announces.
      {"GreetingWithNoAuthPastItsMethods", Bytes({5, 2, 1, 2, 0}), "", "",
       {{level_enum::err, "Unknown protocol: ....."}}},
      // Three methods announced, two received, neither 00.
      {"GreetingCutShortWithoutNoAuth", Bytes({5, 3, 1, 2}), "", "", {{level_enum::err, "Unknown protocol: ...."}}},
      {"GreetingOfNoMethods", Bytes({5, 0, 0}), "", "", {{level_enum::err, "Unknown protocol: ..."}}},
      {"Socks4Request",
       Bytes({4, 1, 0, 0x50, 0x7f, 0, 0, 1, 'u', 's', 'r', 0}),
       "",
       "",
       {{level_enum::err, "Unknown protocol: ...P....usr."}}},
      {"HttpGet",
       "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "",
       "",
       {{level_enum::err, "HTTP request current not supported."}}},
      {"HttpGetLowerCase", "get / http/1.1\r\n\r\n", "", "", {{level_enum::err, "HTTP request current not supported."}}},
      {"HttpConnect",
       "CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n",
       "",
       "",
       {{level_enum::err, "HTTPS request current not supported."}}},
      {"HttpConnectLowerCase",
       "connect host:443 http/1.1\r\n\r\n",
       "",
       "",
       {{level_enum::err, "HTTPS request current not supported."}}},
      {"EndBeforeGreeting", "", "", "", {{level_enum::err, "Read first handshake error: " + eof}}, true},
      {"EndBeforeRequest", kGreeting, "", kNoAuth, {{level_enum::err, "Read SOCKS5 request error: " + eof}}, true},
      {"Bind", kGreeting, Bytes({5, 2, 0, 3, 9}) + "localhost" + PortBytes(80), kNoAuth, {}},
      {"UdpAssociate", kGreeting, Bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), kNoAuth, {}},
      // Under 10 bytes only a whole name of one or two characters is served.
      {"RequestWithEmptyName", kGreeting, Bytes({5, 1, 0, 3, 0}) + PortBytes(80), kNoAuth, {}},
      {"RequestShorterThanItsName", kGreeting, Bytes({5, 1, 0, 3, 3, 'a', 'b'}) + PortBytes(80), kNoAuth, {}},
      {"Ipv4RequestOfNineBytes", kGreeting, Bytes({5, 1, 0, 1, 127, 0, 0, 1, 80}), kNoAuth, {}},
      {"RequestOfVersion4", kGreeting, Bytes({4, 1, 0, 3, 9}) + "localhost" + PortBytes(80), kNoAuth, {}},
      {"RequestWithReservedByteSet", kGreeting, Bytes({5, 1, 1, 3, 9}) + "localhost" + PortBytes(80), kNoAuth, {}},
      // Address types the endpoint does not serve get the success reply first.
      {"Ipv4Request",
       kGreeting,
       Bytes({5, 1, 0, 1, 127, 0, 0, 1}),
       kNoAuth + ts::kSocksSuccessReply,
       {{level_enum::err, "IPv4 address not supported."}},
       false,
       true},
      {"Ipv6Request",
       kGreeting,
       Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       kNoAuth + ts::kSocksSuccessReply,
       {{level_enum::err, "IPv6 not supported."}},
       false,
       true},
      {"UnknownAddressType",
       kGreeting,
       Bytes({5, 1, 0, 5, 'a', 'b', 'c', 'd', 'e', 'f'}),
       kNoAuth + ts::kSocksSuccessReply,
       {{level_enum::err, "Unknown address type."}}},
  };
}

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public Endpoint, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, ClosesThatConnectionOnlyWithItsLine) {
  const BadInput& c = GetParam();
  const std::size_t mark = logs.Lines().size();
  ts::RawConnection client = Connect();
  std::string received;
  if (!c.greeting.empty()) {
    ASSERT_TRUE(client.Send(c.greeting));
  }
  if (!c.request.empty()) {
    received = client.Recv(2, 5s);
    ASSERT_EQ(ts::Hex(received), ts::Hex(kNoAuth));
    std::string request = c.request;
    if (c.add_target_port) request += PortBytes(target.port());
    ASSERT_TRUE(client.Send(request));
  }
  if (c.client_ends_first) client.ShutdownSend();
  const ts::PeerEnd end = client.WaitEnd(5s, &received);
  EXPECT_NE(end, ts::PeerEnd::StillOpen) << "the endpoint must close the connection at once";
  EXPECT_EQ(end, ts::PeerEnd::Closed) << "an orderly close, every byte sent having been read";
  EXPECT_EQ(ts::Hex(received), ts::Hex(c.reply));
  ExpectLinesSince(mark, c.lines);
  EXPECT_FALSE(target.Accept(100ms).has_value()) << "nothing may be connected for a refused request";

  ExpectStillServes();
}

INSTANTIATE_TEST_SUITE_P(Endpoint, BadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ greetings that are answered

class AnsweredGreeting : public Endpoint, public ::testing::WithParamInterface<std::string> {};

// One method of any kind, or several among which the client offers 00 (of
// the bytes received), gets "no authentication required".
TEST_P(AnsweredGreeting, IsAnsweredNoAuthAndTheRequestGoesOn) {
  ++connections;
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target, GetParam()), "");
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{}) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Endpoint, AnsweredGreeting,
                         ::testing::Values(Bytes({5, 1, 0}), Bytes({5, 1, 2}), Bytes({5, 1, 0x80}),
                                           Bytes({5, 1, 0, 0xff, 0xff}), Bytes({5, 2, 0, 2}), Bytes({5, 2, 2, 0}),
                                           Bytes({5, 3, 1, 2, 0}), Bytes({5, 2, 0, 1}), Bytes({5, 4, 2, 0})),
                         [](const auto& info) { return "Greeting" + std::to_string(info.index); });

// ------------------------------------------------------------ requests that are answered

class AnsweredRequest : public Endpoint, public ::testing::WithParamInterface<std::string> {};

// A name of one or two characters makes a request of 8 or 9 bytes; it is
// served as any longer name (the test's name service answers both as
// 127.0.0.1).
TEST_P(AnsweredRequest, GetsTheSuccessReplyAndReachesTheTarget) {
  ++connections;
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target, kGreeting, GetParam()), "");
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{}) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Endpoint, AnsweredRequest,
                         ::testing::Values(ts::kOneCharacterName, ts::kTwoCharacterName, "localhost"),
                         [](const auto& info) { return "NameOf" + std::to_string(info.param.size()) + "Bytes"; });

// ------------------------------------------------------------ idle handshakes (5 s each)

TEST_F(Endpoint, SilentClientIsClosedAfterFiveSeconds) {
  const std::size_t mark = logs.Lines().size();
  ts::RawConnection client = Connect();
  const auto start = Clock::now();
  std::string received;
  const ts::PeerEnd end = client.WaitEnd(12s, &received);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(end, ts::PeerEnd::Closed);
  EXPECT_EQ(received, "");
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 9s);
  ExpectLinesSince(mark, {{level_enum::trace, "Inbound IO timer expired."},
                          {level_enum::err, "Read first handshake error: " + Message(asio::error::operation_aborted)}});
  ExpectStillServes();
}

// The request that comes with the greeting is not kept: the endpoint answers
// the greeting and waits for a request that never comes.
TEST_F(Endpoint, RequestSentWithTheGreetingIsDroppedAndTheIdleTimerCloses) {
  const std::size_t mark = logs.Lines().size();
  ts::RawConnection client = Connect();
  ASSERT_TRUE(client.Send(kGreeting + ts::Socks5DomainRequest("localhost", target.port())));
  const auto start = Clock::now();
  std::string received;
  const ts::PeerEnd end = client.WaitEnd(12s, &received);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(end, ts::PeerEnd::Closed);
  EXPECT_EQ(ts::Hex(received), ts::Hex(kNoAuth));
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 9s);
  ExpectLinesSince(mark, {{level_enum::trace, "Inbound IO timer expired."},
                          {level_enum::err, "Read SOCKS5 request error: " + Message(asio::error::operation_aborted)}});
  EXPECT_FALSE(target.Accept(0ms).has_value());
  ExpectStillServes();
}

// ------------------------------------------------------------ several clients at once

TEST_F(Endpoint, ClientsAreServedWhileOthersStallInTheirHandshake) {
  // Two clients that stop half-way hold nothing up for the others.
  ts::RawConnection silent = Connect();
  ts::RawConnection half = Connect();
  ASSERT_TRUE(half.Send(kGreeting));
  EXPECT_EQ(ts::Hex(half.Recv(2, 5s)), ts::Hex(kNoAuth));

  constexpr int kClients = 20;
  std::vector<ts::RawConnection> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
  for (auto& c : clients) ASSERT_TRUE(c.Send(kGreeting));
  for (auto& c : clients) EXPECT_EQ(ts::Hex(c.Recv(2, 5s)), ts::Hex(kNoAuth));
  for (auto& c : clients) ASSERT_TRUE(c.Send(ts::Socks5DomainRequest("localhost", target.port())));
  for (auto& c : clients) EXPECT_EQ(ts::Hex(c.Recv(10, 5s)), ts::Hex(ts::kSocksSuccessReply));
  std::vector<ts::RawConnection> peers;
  for (int i = 0; i < kClients; ++i) {
    auto peer = target.Accept(5s);
    ASSERT_TRUE(peer.has_value()) << "connection " << i << " never reached the target";
    peers.push_back(std::move(*peer));
  }
  // Each session relays its own bytes: every target connection answers
  // with what it got, and each client must get back exactly its own.
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i].Send("client " + std::to_string(i) + ";"));
  for (auto& p : peers) {
    std::string got;
    while (got.empty() || got.back() != ';') {
      std::string piece = p.Recv(1, 5s);
      ASSERT_FALSE(piece.empty());
      got += piece;
    }
    p.Send(got);
  }
  for (int i = 0; i < kClients; ++i) {
    const std::string want = "client " + std::to_string(i) + ";";
    EXPECT_EQ(clients[i].Recv(want.size(), 5s), want);
  }
  EXPECT_EQ(ts::CountSessions(logs).created, connections + 1) << "one session per connection, and one prepared";

  clients.clear();
  peers.clear();
  silent.Close();
  half.Close();
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
}

}  // namespace
