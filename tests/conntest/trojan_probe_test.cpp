// The Trojan connectivity probe, run as the tester runs it: a session that
// never has a client, a Trojan outbound that is never started, the probe
// coroutine on the session's loop.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "config/config_holder.h"
#include "conntest/probe_target.h"
#include "conntest/test_result.h"
#include "proxy/session.h"
#include "proxy/trojan.h"
#include "tests/conntest/probe_harness.h"
#include "tests/support/fake_tls_server.h"
#include "tests/support/http_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trojan_server.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// Builds a one-row Trojan proxy entry named "probe". The server defaults to "localhost", the name
// the working-server tests connect to with the certificate from pki.localhost(); tests that need a
// numeric address or an unresolvable name pass it explicitly.
AppConfig::Proxy Entry(uint16_t port, const std::string& password, const std::string& server = "localhost") {
  AppConfig::Proxy entry;
  entry.set_name("probe");
  entry.set_type("trojan");
  entry.set_server(server);
  entry.set_port(port);
  entry.mutable_trojan()->set_password(password);
  return entry;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort() { return ts::FreePort(); }

// Fixture shared by every probe test. Members are built in declaration order, and trust is
// initialised from pki, so pki must stay declared above it.
class TrojanProbe : public ::testing::Test {
 protected:
  // The probe target is process-wide state set by SetProbeTarget. Resetting it after each test
  // keeps one test's local HTTP target from reaching the next test's probe.
  void TearDown() override { SetProbeTarget(ProbeTarget{}); }

  // Runs trojan_test for the given row on the harness's loop, as the tester does. It returns the
  // probe's result, or a default TestResult after recording a failure when the probe threw or
  // never finished. index selects the row; the harness holds only the single entry passed in.
  TestResult Probe(const AppConfig::Proxy& entry, int index = 0) {
    ts::ProbeHarness<Trojan> probe({entry});
    auto& io = probe.io;
    auto& outbound = probe.outbound;
    std::optional<TestResult> result;
    bool threw = false;
    // The completion handler writes into locals captured by reference. That is why an unfinished
    // probe is unwound below, before those locals go out of scope.
    asio::co_spawn(io, outbound->trojan_test(index), [&](std::exception_ptr e, TestResult r) {
      if (e)
        threw = true;
      else
        result = std::move(r);
    });
    // 25 s is far above the slowest expected outcome, a step limit of about 3 s, so only a hung
    // probe reaches this bound.
    io.run_for(25s);
    // Cancelling the resolver and timer and closing the TCP socket makes each pending operation
    // complete with an error. The second run then lets those completions run while the harness
    // objects still exist.
    if (!result && !threw) {
      ADD_FAILURE() << "the probe did not finish\n" << log.Dump();
      // Unwind it, so that nothing pending outlives the objects it uses.
      std::error_code ignored;
      outbound->resolver.cancel();
      probe.session->timer.cancel();
      outbound->tls_stream.next_layer().close(ignored);
      io.restart();
      io.run_for(10s);
    }
    EXPECT_FALSE(threw) << "the probe raised";
    // A default TestResult lets the caller's field checks still run and report, instead of the
    // test crashing on an empty optional.
    return result.value_or(TestResult{});
  }

  // Certificates and CA for the local TLS servers.
  ts::TestPki pki;
  // Scoped trust change, undone when the fixture is destroyed.
  ts::ScopedTrust trust = pki.TrustOnlyCa();
  // Captures the probe's log lines so tests can count, search and dump them.
  ts::LogCapture log;
};

TEST_F(TrojanProbe, WorkingServerReachesTheTargetThroughIt) {
  ts::HttpTarget target;
  ts::TrojanServer server(target.port(), {"probe-pw"}, pki.localhost());
  SetProbeTarget({"localhost", target.port()});
  const TestResult r = Probe(Entry(server.port(), "probe-pw"));
  EXPECT_EQ(r.index, 0);
  // ASSERT stops the test here, because the timing and log checks below only make sense for a
  // successful probe.
  ASSERT_EQ(r.code, Success) << r.message << "\n" << log.Dump() << server.Log();
  EXPECT_EQ(r.message, "SUCCESS: " + std::to_string(r.total_ms) + "ms");
  // A proper HEAD reached the target (the fallback would answer 400).
  EXPECT_EQ(r.response.rfind("HTTP/1.1 404", 0), 0u) << r.response << "\n" << server.Log();
  EXPECT_GE(r.dns_ms, 0);
  EXPECT_GE(r.tcp_ms, 0);
  EXPECT_GE(r.tls_ms, 0);
  // The phases are timed separately and happen in sequence, so together they cannot exceed the
  // total.
  EXPECT_LE(r.dns_ms + r.tcp_ms + r.tls_ms, r.total_ms);
  const std::string p = std::to_string(server.port());
  // Each progress line must appear exactly once. A duplicate would mean a step ran twice.
  for (const std::string& line : {"[Trojan Test 0] Resolving localhost:" + p, "[Trojan Test 0] Connecting to localhost:" + p,
                                 std::string("[Trojan Test 0] Performing TLS handshake..."),
                                 std::string("[Trojan Test 0] Sending request for localhost"),
                                 std::string("[Trojan Test 0] Reading response..."),
                                 std::string("[Trojan Test 0] Received valid HTTP response.")})
    EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Dump();
  EXPECT_TRUE(log.Has(spdlog::level::debug, "[Trojan Test 0] Resolved to 127.0.0.1")) << log.Dump();
  // Neither the password nor its SHA-224 hex, which the Trojan request carries, may ever reach the
  // log.
  EXPECT_EQ(log.CountContaining("probe-pw"), 0);
  EXPECT_EQ(log.CountContaining(ts::Sha224Hex("probe-pw")), 0);
}

// trojan_settings false clears the entry's settings, so the probe sends the hash of an empty
// password.
struct WireCase {
  const char* name;
  bool trojan_settings;
};

// gtest calls PrintTo to show the parameter, so failures name the case instead of dumping raw
// bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class TrojanProbeWire : public TrojanProbe, public ::testing::WithParamInterface<WireCase> {};

// The product's own target goes into the request; the scripted server
// answers itself, so nothing leaves the machine.
TEST_P(TrojanProbeWire, SendsOneRequestForTheProbeHostAndTimesTheHandshake) {
  const WireCase& c = GetParam();
  ts::FakeTlsOptions options;
  // The handshake is held for 300 ms, which the tls_ms check below detects. It allows 250 ms for
  // timer slack.
  options.handshake_delay = 300ms;
  std::string record;
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    // The whole request is expected in the first TLS record. A request split across records would
    // fail the comparison below.
    record = conn.ReadRecord(5s);
    conn.Write("HTTP/1.0 200 OK\r\n\r\n");
    conn.ReadToEnd(5s);
  }, options);
  AppConfig::Proxy entry = Entry(server.port(), "wire-pw");
  if (!c.trojan_settings) entry.clear_settings();
  const TestResult r = Probe(entry);
  ASSERT_EQ(r.code, Success) << r.message << "\n" << log.Dump();
  EXPECT_EQ(r.response, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_GE(r.tls_ms, 250);
  EXPECT_LE(r.tls_ms, r.total_ms);

  const std::string host = kProbeHost;
  std::string expected = ts::Sha224Hex(c.trojan_settings ? "wire-pw" : "") + "\r\n";
  // After the hash and CRLF come two fixed bytes, one length byte, the host, two port bytes and
  // CRLF. The single length byte holds only hosts of up to 255 characters.
  expected += std::string("\x01\x03", 2) + static_cast<char>(host.size()) + host + std::string("\x00\x50", 2) + "\r\n";
  expected += "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(record, expected);
  EXPECT_EQ(log.Count("[Trojan Test 0] Sending request for " + host), 1) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Entries, TrojanProbeWire,
                         ::testing::Values(WireCase{"WithPassword", true}, WireCase{"NoTrojanSettings", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One scripted reply and the result it must produce.
struct ReplyCase {
  const char* name;
  std::string reply;  // all the server sends; empty: it closes instead
  bool close_notify;  // how it closes when it sends nothing
  // Expected result code.
  int code;
  // Expected message. It is ignored for Success, whose message carries the measured time.
  std::string message;
  // How many leading bytes of reply must appear in r.response. A value above the reply's length
  // means the whole reply.
  size_t response_size;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class TrojanProbeReply : public TrojanProbe, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TrojanProbeReply, FirstBytesDecide) {
  const ReplyCase& c = GetParam();
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.ReadRecord(5s);
    // An empty reply tests the two ways of closing. With close_notify the probe sees a clean EOF;
    // without it, TLS reports a truncated stream.
    if (c.reply.empty()) {
      if (c.close_notify) conn.SendCloseNotify();
      return;  // closes the connection
    }
    conn.Write(c.reply);
    conn.ReadToEnd(5s);
  });
  const TestResult r = Probe(Entry(server.port(), "pw"));
  EXPECT_EQ(r.code, c.code) << r.message << "\n" << log.Dump();
  EXPECT_EQ(r.message, c.code == Success ? "SUCCESS: " + std::to_string(r.total_ms) + "ms" : c.message);
  // For example, kLongReply is 5017 bytes and response_size is 2048, so only the first 2048 bytes
  // are kept. For "HTTP", 100 exceeds the length and substr keeps all 4 bytes.
  EXPECT_EQ(r.response, c.reply.substr(0, c.response_size));
  EXPECT_GT(r.total_ms, 0);
  if (c.code == NotHttpResponse) {
    EXPECT_TRUE(log.Has(spdlog::level::err, "[Trojan Test 0] Received invalid/unexpected response.")) << log.Dump();
  }
  // Only a close_notify yields the EOF warning, but both kinds of close log exactly one "Read
  // error" line.
  if (c.code == ReadFailed) {
    EXPECT_EQ(log.Has(spdlog::level::warn, "[Trojan Test 0] Read returned EOF, connection likely closed by peer."),
              c.close_notify)
        << log.Dump();
    EXPECT_EQ(log.CountContaining("[Trojan Test 0] Read error: "), 1) << log.Dump();
  }
}

// 17 bytes of status line plus 5000 filler bytes: a success whose reply is longer than the 2048
// bytes kept.
const std::string kLongReply = "HTTP/1.1 200 OK\r\n" + std::string(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Replies, TrojanProbeReply,
    ::testing::Values(
        ReplyCase{"StatusLine", "HTTP/1.1 204 No Content\r\n\r\n", false, Success, "", 27},
        ReplyCase{"OnlyFirst2048BytesKept", kLongReply, false, Success, "", 2048},
        ReplyCase{"LowerCase", "http/1.1 200 OK\r\n\r\n", false, NotHttpResponse,
                  "Received non-HTTP response from proxy", 100},
        ReplyCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n", false, NotHttpResponse, "Received non-HTTP response from proxy",
                  100},
        ReplyCase{"ShorterThanFive", "HTTP", false, NotHttpResponse, "Received non-HTTP response from proxy", 100},
        ReplyCase{"ClosedWithCloseNotify", "", true, ReadFailed, "Connection closed unexpectedly (EOF)", 0},
        ReplyCase{"ClosedWithoutCloseNotify", "", false, ReadFailed, "Read error: stream truncated", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrojanProbe, RefusedPortFailsAtOnce) {
  // A numeric address skips name lookup, so the refusal comes straight from the loopback stack.
  const TestResult r = Probe(Entry(ClosedPort(), "pw", "127.0.0.1"));
  EXPECT_EQ(r.code, ConnectionRefused) << r.message;
  EXPECT_EQ(r.message, "TCP connection error: Connection refused");
  EXPECT_LT(r.total_ms, 1500);  // far below the 3000 ms limit
  // The handshake never started, so no TLS time is recorded.
  EXPECT_EQ(r.tls_ms, 0);
  EXPECT_TRUE(log.Has(spdlog::level::err, "[Trojan Test 0] TCP connection error: Connection refused")) << log.Dump();
}

TEST_F(TrojanProbe, SilentServerTimesOutInTheHandshake) {
  ts::FakeTlsOptions options;
  // Plain TCP means the server accepts but never speaks TLS, so the handshake can only end by the
  // probe's own time limit.
  options.plain_tcp = true;  // accepts, never answers
  ts::FakeTlsServer server(pki.localhost(), [](ts::FakeTlsConnection& conn) { conn.WaitTcpClose(15s); }, options);
  const TestResult r = Probe(Entry(server.port(), "pw"));
  EXPECT_EQ(r.code, TlsHandshakeFailed) << r.message;
  EXPECT_EQ(r.message, "TLS handshake failed: Connection timed out");
  // 2950 allows timer slack around the 3000 ms step limit.
  EXPECT_GE(r.total_ms, 2950);
  EXPECT_LT(r.total_ms, 5000);
  EXPECT_EQ(r.tls_ms, 0);
}

// Connects that never complete: the SYN is dropped by a full accept queue,
// or there is no route (in the test's own network namespace).
struct ConnectCase {
  const char* name;
  bool unrouted;
  int code;
  std::string message;
  int min_ms;  // bounds of total_ms
  int max_ms;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class TrojanProbeConnect : public TrojanProbe, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(TrojanProbeConnect, FailsWithItsCode) {
  const ConnectCase& c = GetParam();
  if (c.unrouted && !ts::InOwnNetworkNamespace())
    GTEST_SKIP() << "needs a network namespace of its own, where " << ts::kUnroutedAddress << " has no route";
  // The listener's accept queue is full, so a connect to it gets no answer and times out.
  ts::FullListener full;  // only its port matters for the unrouted address
  const TestResult r = Probe(Entry(full.port(), "pw", c.unrouted ? ts::kUnroutedAddress : "127.0.0.1"));
  EXPECT_EQ(r.code, c.code) << r.message;
  EXPECT_EQ(r.message, c.message);
  EXPECT_GE(r.total_ms, c.min_ms);
  EXPECT_LT(r.total_ms, c.max_ms);
  // The connect never finished, so neither the TCP nor the TLS phase has a time.
  EXPECT_EQ(r.tcp_ms, 0);
  EXPECT_EQ(r.tls_ms, 0);
  EXPECT_TRUE(log.Has(spdlog::level::err, "[Trojan Test 0] " + c.message)) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Connects, TrojanProbeConnect,
    ::testing::Values(ConnectCase{"FullAcceptQueueTimesOut", false, ConnectTimedOut,
                                  "TCP connection error: Connection timed out", 2950, 5000},
                      ConnectCase{"NoRouteIsUnreachable", true, NetworkUnreachable,
                                  "TCP connection error: Network is unreachable", 0, 1500}),
    [](const auto& info) { return std::string(info.param.name); });

// The server resets the connection once the handshake is done. The probe is
// held at its "Sending request" line until the reset has come, so its write
// meets the reset every time instead of racing it.
TEST_F(TrojanProbe, ResetBeforeTheRequestFailsTheWrite) {
  // The server handler waits for this promise. The probe's log hook fulfils it once the handshake
  // is done and the probe is about to write.
  std::promise<void> reset;
  std::shared_future<void> reset_now = reset.get_future().share();
  ts::FakeTlsServer server(pki.localhost(), [reset_now](ts::FakeTlsConnection& conn) {
    if (reset_now.wait_for(10s) != std::future_status::ready) return;
    // Enabling linger with a zero timeout makes the close that follows send a reset instead of a
    // normal close.
    const linger abort{1, 0};  // the server's close then sends a reset
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  // The hook runs inside the probe's logging call, before the write. It blocks until the server
  // handler has returned and closed with a reset, so the write always meets it.
  log.OnLine([&](const ts::LogLine& line) {
    if (line.text.rfind("[Trojan Test 0] Sending request for ", 0) != 0) return;
    reset.set_value();
    server.WaitConnections(1, 5s);
  });
  const TestResult r = Probe(Entry(server.port(), "pw"));
  EXPECT_EQ(r.code, WriteFailed) << r.message << "\n" << log.Dump();
  EXPECT_EQ(r.message, "Write error: Connection reset by peer");
  EXPECT_GE(r.tls_ms, 0);
  EXPECT_EQ(r.response, "");
  EXPECT_TRUE(log.Has(spdlog::level::err, "[Trojan Test 0] Write error: Connection reset by peer")) << log.Dump();
  // After a failed write the probe must stop without trying to read.
  EXPECT_EQ(log.CountContaining("[Trojan Test 0] Reading response"), 0) << log.Dump();
}

struct CertCase {
  const char* name;
  // A TestPki member function that returns the server certificate for the case.
  ts::CertPair (ts::TestPki::*cert)() const;
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class TrojanProbeCertificate : public TrojanProbe, public ::testing::WithParamInterface<CertCase> {};

TEST_P(TrojanProbeCertificate, UnverifiableServerFailsTheHandshake) {
  ts::HttpTarget target;
  ts::TrojanServer server(target.port(), {"pw"}, (pki.*GetParam().cert)());
  AppConfig::Proxy entry = Entry(server.port(), "pw");
  // The tests expect the handshake to fail even with skip_verify set.
  entry.mutable_trojan()->set_skip_verify(true);  // changes nothing
  const TestResult r = Probe(entry);
  EXPECT_EQ(r.code, TlsHandshakeFailed) << r.message << "\n" << server.Log();
  EXPECT_EQ(r.message.rfind("TLS handshake failed: ", 0), 0u) << r.message << "\n" << server.Log();
  EXPECT_NE(r.message.find("certificate verify failed"), std::string::npos) << r.message << "\n" << server.Log();
  EXPECT_EQ(r.tls_ms, 0);
  EXPECT_EQ(r.response, "");
}

INSTANTIATE_TEST_SUITE_P(Certs, TrojanProbeCertificate,
                         ::testing::Values(CertCase{"AnotherName", &ts::TestPki::other_host},
                                           CertCase{"SelfSigned", &ts::TestPki::self_signed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrojanProbe, NameThatCannotResolve) {
  // An empty label: the resolver refuses it without asking anyone.
  const TestResult r = Probe(Entry(443, "pw", "bad..name"));
  EXPECT_EQ(r.code, DnsFailed) << r.message;
  EXPECT_EQ(r.message.rfind("DNS resolution failed: ", 0), 0u) << r.message;
  // No time is recorded for a lookup that failed.
  EXPECT_EQ(r.dns_ms, 0);
  EXPECT_EQ(r.tcp_ms, 0);
  EXPECT_EQ(r.tls_ms, 0);
  EXPECT_EQ(log.CountContaining("[Trojan Test 0] DNS resolution failed: "), 1) << log.Dump();
}

TEST_F(TrojanProbe, RowThatNoLongerExists) {
  // Row 3 does not exist in the one-row harness, so the probe must report that and stop before
  // resolving anything.
  const TestResult r = Probe(Entry(443, "pw"), 3);
  EXPECT_EQ(r.index, 3);
  EXPECT_EQ(r.code, OtherError);
  EXPECT_EQ(r.message, "Server no longer exists");
  EXPECT_EQ(log.CountContaining("[Trojan Test 3] Resolving"), 0);
}

}  // namespace
