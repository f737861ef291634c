// The Shadowsocks connectivity probe, run as the tester runs it: a client-less
// Session on an I/O context of the test, a Shadowsocks outbound built on its
// members, and the probe coroutine spawned on that context.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio.hpp>

#include "config/config_holder.h"
#include "conntest/probe_target.h"
#include "conntest/test_result.h"
#include "proxy/session.h"
#include "proxy/shadowsocks.h"
#include "tests/conntest/probe_harness.h"
#include "tests/support/fake_ss_server.h"
#include "tests/support/http_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/ss_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cipher the fake server always speaks. Its 16-byte key gives the 16-byte salt counted in
// OneWriteOfTheExpectedSize.
constexpr const char* kCipher = "aes-128-gcm";
// Tests check that this string never appears in the captured log.
constexpr const char* kPassword = "probe-secret";
// Never looked up in the fake-server cases: the fake does not connect.
constexpr const char* kFakeProbeHost = "probe.test";

// Every case shares the name and type; they differ only in server, port, cipher and password.
AppConfig::Proxy Entry(const std::string& server, std::uint16_t port, const std::string& cipher,
                       const std::string& password) {
  AppConfig::Proxy entry;
  entry.set_name("probe under test");
  entry.set_type("shadowsocks");
  entry.set_server(server);
  entry.set_port(port);
  entry.mutable_shadowsocks()->set_cipher(cipher);
  entry.mutable_shadowsocks()->set_password(password);
  return entry;
}

// `elapsed` is wall-clock time from spawn to the completion handler, and stays 0 when the probe
// never finished.
struct ProbeRun {
  std::optional<TestResult> result;  // empty: the probe did not finish in time
  std::chrono::milliseconds elapsed{0};
};

// Runs the probe of row `index` of a store holding `entries`.
ProbeRun RunProbe(const std::vector<AppConfig::Proxy>& entries, std::int32_t index = 0) {
  // The harness is local, so store, session and context all end when RunProbe returns; only the
  // result leaves.
  ts::ProbeHarness<Shadowsocks> probe(entries);
  ProbeRun run;
  const auto start = Clock::now();
  // The handler runs on `io` inside run_for, so capturing `run` by reference is valid; an
  // exception leaves `result` empty.
  asio::co_spawn(probe.io, probe.outbound->shadowsocks_test(index), [&](std::exception_ptr error, TestResult result) {
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!error) run.result = result;
  });
  // Four steps of 1500 ms at most, and some room.
  probe.io.run_for(10s);
  return run;
}

// Sets the process-wide probe target for one test and restores the default in its destructor, so a
// failing ASSERT, which returns early, still leaves the default for the next test.
class ProbeTargetGuard {
 public:
  explicit ProbeTargetGuard(const ProbeTarget& target) { SetProbeTarget(target); }
  ~ProbeTargetGuard() { SetProbeTarget(ProbeTarget{}); }
};

// ---------------------------------------------------------------- real server

class ShadowsocksProbeRealServer : public ::testing::TestWithParam<std::string> {};

// Each cipher in turn, against a real server that relays to the local HTTP target.
TEST_P(ShadowsocksProbeRealServer, SucceedsThroughTheServer) {
  ts::LogCapture log;
  ts::HttpTarget target;
  ts::SsServer server(GetParam(), kPassword);
  ProbeTargetGuard guard({"localhost", target.port()});

  ProbeRun run = RunProbe({Entry("127.0.0.1", server.port(), GetParam(), kPassword)});
  ASSERT_TRUE(run.result.has_value()) << log.Dump() << server.Log();
  const TestResult& r = *run.result;
  // The result carries back the row index it was asked for.
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.code, Success) << r.message << "\n" << log.Dump() << server.Log();
  // The success message embeds total_ms: 37 ms gives "SUCCESS: 37ms".
  EXPECT_EQ(r.message, "SUCCESS: " + std::to_string(r.total_ms) + "ms");
  EXPECT_EQ(r.response, "Connected to server successfully");
  // The Shadowsocks probe has no TLS step and reports 0 for it.
  EXPECT_EQ(r.tls_ms, 0);
  EXPECT_GE(r.dns_ms, 0);
  EXPECT_GE(r.tcp_ms, 0);
  // The step times are parts of total_ms, and total_ms cannot exceed the wall-clock time the
  // harness measured.
  EXPECT_LE(r.dns_ms + r.tcp_ms, r.total_ms);
  EXPECT_LE(r.total_ms, run.elapsed.count());
  // The server really fetched the target: its reply to HEAD was decrypted.
  EXPECT_EQ(log.CountContaining("Response data:\nHTTP/1."), 1) << log.Dump();
  EXPECT_EQ(log.CountContaining(kPassword), 0);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksProbeRealServer,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                           // gtest parameter names allow only letters, digits and underscores, so
                           // aes-128-gcm becomes aes_128_gcm.
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// ss-server answers a wrong key with silence: the read step runs out of time.
TEST(ShadowsocksProbeRealServerWrongKey, ReadRunsOutOfTime) {
  ts::HttpTarget target;
  ts::SsServer server(kCipher, "the-right-key");
  ProbeTargetGuard guard({"localhost", target.port()});

  ProbeRun run = RunProbe({Entry("127.0.0.1", server.port(), kCipher, "a-wrong-key")});
  ASSERT_TRUE(run.result.has_value()) << server.Log();
  EXPECT_EQ(run.result->code, ReadFailed) << run.result->message << "\n" << server.Log();
  EXPECT_EQ(run.result->message, "Read error: Connection timed out") << server.Log();
  // Bounds around one read limit of 1500 ms: a little under it for timer slack, and well below two
  // limits.
  EXPECT_GE(run.result->total_ms, 1400);
  EXPECT_LT(run.result->total_ms, 3000);
}

// ---------------------------------------------------------------- scripted server

// What the fake server sends once it has the probe's request (nothing: it
// stays silent until the probe's side closes).
using Reply = std::function<void(ts::FakeSsConnection&)>;

// One scripted reply and the result code, message and log line it must produce.
struct FakeCase {
  const char* name;
  const char* client_cipher;
  Reply reply;
  // For Success the message is not compared: it is checked against total_ms instead.
  std::int32_t code;
  std::string message;
  std::string log_line;  // a line (or its start) that must appear
  int min_ms = 0;        // bounds of total_ms
  int max_ms = 1000;
};
// Test names in ctest show the case, not its bytes.
void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.name; }


// Waits up to 4 s for the probe to close, longer than the 1500 ms read limit, so the probe times
// out first.
void Silent(ts::FakeSsConnection& c) { c.WaitForEof(4s); }
// Returns at once, so the probe's read meets end of file.
void CloseAtOnce(ts::FakeSsConnection&) {}
void SaltOnly(ts::FakeSsConnection& c) {
  // Only the salt arrives, so the probe has no length block to decrypt and reports an incomplete
  // response.
  c.Send(c.aead().StartOutgoing());
  c.WaitForEof(4s);
}
void LengthBlockOnly(ts::FakeSsConnection& c) {
  // A salt and a sealed length block announcing 100 bytes, with no payload after it.
  c.Send(ts::SsWire(c.aead()).Salt().Length(100).bytes);
  c.WaitForEof(4s);
}
void LengthZero(ts::FakeSsConnection& c) {
  // A length of 0 is refused as invalid even though a sealed, empty payload follows it.
  c.Send(ts::SsWire(c.aead()).Salt().Length(0).Seal("").bytes);
  c.WaitForEof(4s);
}
void Length16384(ts::FakeSsConnection& c) {
  // 16384 is one past the largest accepted length; LargestChunk's 16383 passes the length check
  // and fails only as incomplete.
  c.Send(ts::SsWire(c.aead()).Salt().Length(16384).Seal(std::string(16384, 'x')).bytes);
  c.WaitForEof(4s);
}
void OtherKey(ts::FakeSsConnection& c) {
  // Salt and chunk sealed with a key from another password, so the probe's decryption fails and
  // throws.
  ts::SsAead other(kCipher, "not-the-probe-password");
  c.Send(ts::SsWire(other).Salt().Chunk("HTTP/1.1 200 OK\r\n\r\n").bytes);
  c.WaitForEof(4s);
}
void AnswerForOtherCipher(ts::FakeSsConnection& c) {
  // Sealed with kCipher, while the WrongCipher case sets the client to aes-256-gcm, so the probe
  // decrypts with a different key and fails.
  c.Send(ts::SsWire(c.aead()).Salt().Chunk("HTTP/1.1 200 OK\r\n\r\n").bytes);
  c.WaitForEof(4s);
}
// The first chunk whole, more behind it in the same read: success.
void SeveralChunks(ts::FakeSsConnection& c) {
  // The trailing zero-length block, which alone fails LengthZero, does not fail the probe here:
  // the first whole chunk is enough.
  c.Send(ts::SsWire(c.aead()).Salt().Chunk("not HTTP at all").Chunk("more").Length(0).bytes);
  c.WaitForEof(4s);
}
void LargestChunk(ts::FakeSsConnection& c) {
  // Larger than one read of 8192 bytes: the payload block is incomplete.
  c.Send(ts::SsWire(c.aead()).Salt().Chunk(std::string(16383, 'y')).bytes);
  c.WaitForEof(4s);
}

class ShadowsocksProbeFakeServer : public ::testing::TestWithParam<FakeCase> {};

TEST_P(ShadowsocksProbeFakeServer, ResultFollowsTheReply) {
  const FakeCase& param = GetParam();
  // Filled by the fake's handler, which runs outside the probe's io_context; the future carries
  // the two decrypted request chunks back to the test.
  std::promise<std::pair<std::string, std::string>> request;  // target, text
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    auto target = c.ReadChunk(3s);
    auto text = c.ReadChunk(3s);
    request.set_value({target.value_or("<none>"), text.value_or("<none>")});
    param.reply(c);
  });
  ts::LogCapture log;
  ProbeTargetGuard guard({kFakeProbeHost, 80});

  // Only client_cipher varies per case; the fake always speaks kCipher with kPassword.
  ProbeRun run = RunProbe({Entry("127.0.0.1", fake.port(), param.client_cipher, kPassword)});
  ASSERT_TRUE(run.result.has_value()) << log.Dump();
  const TestResult& r = *run.result;
  EXPECT_EQ(r.code, param.code) << r.message << "\n" << log.Dump();
  if (param.code == Success) {
    EXPECT_EQ(r.message, "SUCCESS: " + std::to_string(r.total_ms) + "ms");
    EXPECT_EQ(r.response, "Connected to server successfully");
  } else {
    EXPECT_EQ(r.message, param.message);
    EXPECT_EQ(r.response, "");
  }
  // Most cases use the default bounds of 0 to 1000 ms.
  EXPECT_GE(r.total_ms, param.min_ms);
  EXPECT_LE(r.total_ms, param.max_ms);
  // Exactly one matching line: logging the same error twice fails too.
  EXPECT_EQ(log.CountContaining(param.log_line), 1) << log.Dump();
  EXPECT_EQ(log.CountContaining(kPassword), 0);

  // With another cipher the fake cannot decrypt the request, so the chunks are checked only when
  // the ciphers match.
  if (std::string(param.client_cipher) == kCipher) {
    auto future = request.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto [target, text] = future.get();
    // Address type 3 (a domain), then 0x0a for the 10 bytes of probe.test, the name itself, and
    // port 80 as the two bytes 0x00 0x50.
    EXPECT_EQ(target, std::string("\x03\x0a") + kFakeProbeHost + std::string("\x00\x50", 2));
    // A HEAD request for / with Connection: close, sent in its own chunk after the address.
    EXPECT_EQ(text, std::string("HEAD / HTTP/1.1\r\nHost: ") + kFakeProbeHost + "\r\nConnection: close\r\n\r\n");
  }
  // An error the fake recorded on its side fails the case as well.
  EXPECT_EQ(fake.errors(), "");
}

// Only NeverAnswers waits for the read limit, hence its bounds of 1400 to 2500 ms; every other
// case must finish within the 1000 ms default.
INSTANTIATE_TEST_SUITE_P(
    Replies, ShadowsocksProbeFakeServer,
    ::testing::Values(
        FakeCase{"SeveralChunksInFirstRead", kCipher, SeveralChunks, Success, "",
                 "Response data:\nnot HTTP at all"},
        FakeCase{"NeverAnswers", kCipher, Silent, ReadFailed, "Read error: Connection timed out",
                 "Shadowsocks proxy server test read error: Connection timed out", 1400, 2500},
        FakeCase{"ClosesWithoutAnswer", kCipher, CloseAtOnce, ReadFailed, "Read error: End of file",
                 "Shadowsocks proxy server test read error: End of file"},
        FakeCase{"SaltOnly", kCipher, SaltOnly, OtherError, "Incomplete response from server",
                 "Shadowsocks proxy server test incomplete response: Incomplete response from server"},
        FakeCase{"LengthBlockOnly", kCipher, LengthBlockOnly, OtherError, "Incomplete response from server",
                 "Shadowsocks proxy server test incomplete response: "},
        FakeCase{"PayloadLongerThanOneRead", kCipher, LargestChunk, OtherError, "Incomplete response from server",
                 "Shadowsocks proxy server test incomplete response: "},
        FakeCase{"LengthZero", kCipher, LengthZero, OtherError, "Invalid response payload length",
                 "Shadowsocks proxy server test invalid payload length: Invalid response payload length"},
        FakeCase{"Length16384", kCipher, Length16384, OtherError, "Invalid response payload length",
                 "Shadowsocks proxy server test invalid payload length: "},
        FakeCase{"WrongPassword", kCipher, OtherKey, OtherError,
                 "Unhandled exception: aead decrypt failed to finalize decryption",
                 "Shadowsocks proxy server test exception: aead decrypt failed to finalize decryption"},
        FakeCase{"WrongCipher", "aes-256-gcm", AnswerForOtherCipher, OtherError,
                 "Unhandled exception: aead decrypt failed to finalize decryption",
                 "Shadowsocks proxy server test exception: aead decrypt failed to finalize decryption"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failures before the server answers

struct LocalCase {
  const char* name;
  // Builds the entry from the fake server's port; RefusedPort ignores that port and takes a free
  // one instead.
  std::function<AppConfig::Proxy(std::uint16_t listening_port)> entry;
  std::int32_t code;
  std::string message;        // exact, or the start when `prefix`
  bool prefix;
  // Matched as the start of the single error-level line.
  std::string error_line;     // error-level line that must appear ("" for none)
  bool connects;              // whether the listening server sees a connection
  // Whether any warning-level line must appear.
  bool warns;
  bool unrouted = false;      // the server's address has a route only outside the test's namespace
};
// Test names in ctest show the case, not its bytes.
void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }


class ShadowsocksProbeLocalFailure : public ::testing::TestWithParam<LocalCase> {};

TEST_P(ShadowsocksProbeLocalFailure, EndsWithItsCode) {
  const LocalCase& param = GetParam();
  // Outside its own namespace the unrouted address might have a route, so the case is skipped
  // rather than failed.
  if (param.unrouted && !ts::InOwnNetworkNamespace())
    GTEST_SKIP() << "needs a network namespace of its own, where " << ts::kUnroutedAddress << " has no route";
  // A silent fake, used here only to count connections against `connects`.
  ts::FakeSsServer fake(kCipher, kPassword, Silent);
  ts::LogCapture log;
  ProbeTargetGuard guard({kFakeProbeHost, 80});

  ProbeRun run = RunProbe({param.entry(fake.port())});
  ASSERT_TRUE(run.result.has_value()) << log.Dump();
  const TestResult& r = *run.result;
  EXPECT_EQ(r.code, param.code) << r.message << "\n" << log.Dump();
  if (param.prefix) {
    // rfind with position 0 checks whether the message starts with the expected prefix.
    EXPECT_EQ(r.message.rfind(param.message, 0), 0u) << r.message;
    // A prefix case must also carry the resolver's own text after the prefix.
    EXPECT_GT(r.message.size(), param.message.size());
  } else {
    EXPECT_EQ(r.message, param.message);
  }
  // None of these waits for a step's time limit.
  EXPECT_LT(run.elapsed, 1000ms);
  EXPECT_LT(r.total_ms, 1000);
  EXPECT_EQ(r.response, "");
  // No case reaches a connected socket, so no TCP time is recorded.
  EXPECT_EQ(r.tcp_ms, 0);
  auto errors = log.Texts(spdlog::level::err);
  if (param.error_line.empty()) {
    EXPECT_TRUE(errors.empty()) << log.Dump();
  } else {
    ASSERT_EQ(errors.size(), 1u) << log.Dump();
    // The one error line must start with the expected text; what follows it may vary.
    EXPECT_EQ(errors[0].rfind(param.error_line, 0), 0u) << errors[0];
  }
  // Warnings are checked only as present or absent: XChaCha20 expects at least one, Aes128Cfb
  // none.
  EXPECT_EQ(!log.Texts(spdlog::level::warn).empty(), param.warns) << log.Dump();
  // Every listed case has `connects` false, so each expects the fake to have accepted nothing.
  EXPECT_EQ(fake.accepted(), param.connects ? 1 : 0);
}

AppConfig::Proxy WithCipher(std::uint16_t port, const std::string& cipher) {
  return Entry("127.0.0.1", port, cipher, kPassword);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShadowsocksProbeLocalFailure,
    ::testing::Values(
        LocalCase{"RefusedPort", [](std::uint16_t) { return Entry("127.0.0.1", ts::FreePort(), kCipher, kPassword); },
                  ConnectionRefused, "Connection refused", false, "", false, false},
        LocalCase{"NoRoute", [](std::uint16_t p) { return Entry(ts::kUnroutedAddress, p, kCipher, kPassword); },
                  NetworkUnreachable, "Network unreachable", false, "", false, false, true},
        LocalCase{"EmptyPassword", [](std::uint16_t p) { return Entry("127.0.0.1", p, kCipher, ""); }, OtherError,
                  "Unhandled exception: password is empty", false, "", false, false},
        LocalCase{"XChaCha20", [](std::uint16_t p) { return WithCipher(p, "xchacha20-ietf-poly1305"); }, OtherError,
                  "Shadowsocks init failed", false, "Shadowsocks init failed", false, true},
        LocalCase{"Aes128Cfb", [](std::uint16_t p) { return WithCipher(p, "aes-128-cfb"); }, OtherError,
                  "Shadowsocks init failed", false, "Shadowsocks init failed", false, false},
        // Names the resolver refuses before any query is sent: an empty
        // label, and a label over 63 bytes.
        LocalCase{"EmptyLabel", [](std::uint16_t p) { return Entry("bad..name", p, kCipher, kPassword); }, DnsFailed,
                  "DNS resolution failed: ", true, "Shadowsocks proxy server test DNS resolution failed: ", false,
                  false},
        LocalCase{"OverlongLabel",
                  [](std::uint16_t p) { return Entry(std::string(64, 'x') + ".test", p, kCipher, kPassword); },
                  DnsFailed, "DNS resolution failed: ", true, "Shadowsocks proxy server test DNS resolution failed: ",
                  false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A full accept queue drops the SYN: the connect step runs out of time.
TEST(ShadowsocksProbeConnect, FullAcceptQueueTimesOut) {
  ts::FullListener full;
  ts::LogCapture log;
  ProbeTargetGuard guard({kFakeProbeHost, 80});
  ProbeRun run = RunProbe({Entry("127.0.0.1", full.port(), kCipher, kPassword)});
  ASSERT_TRUE(run.result.has_value()) << log.Dump();
  const TestResult& r = *run.result;
  EXPECT_EQ(r.code, ConnectTimedOut) << r.message;
  EXPECT_EQ(r.message, "Connection timed out");
  // The connect limit is 1500 ms; 1450 allows for timer slack.
  EXPECT_GE(r.total_ms, 1450);
  EXPECT_LT(r.total_ms, 3000);
  // A connect that times out records no TCP time.
  EXPECT_EQ(r.tcp_ms, 0);
  EXPECT_EQ(log.CountContaining("Shadowsocks proxy server test connection error: Connection timed out "), 1)
      << log.Dump();
}

// The server resets the connection it accepted. The probe is held at its
// "Writing to server" line until the reset has come, so its write meets the
// reset every time instead of racing it.
TEST(ShadowsocksProbeWrite, ResetBeforeTheRequestFailsTheWrite) {
  ts::RawListener server;
  ts::LogCapture log;
  ProbeTargetGuard guard({kFakeProbeHost, 80});
  const std::string writing = "Writing to server: 127.0.0.1:" + std::to_string(server.port());
  bool reset = false;
  // Any other line passes straight through; on the writing line, Accept waits up to 5 s for the
  // probe's connection before resetting it.
  log.OnLine([&](const ts::LogLine& line) {
    if (line.text != writing) return;
    if (auto peer = server.Accept(5s)) {
      peer->Reset();
      reset = true;
    }
  });
  ProbeRun run = RunProbe({Entry("127.0.0.1", server.port(), kCipher, kPassword)});
  ASSERT_TRUE(run.result.has_value()) << log.Dump();
  // Without the reset the write could succeed, and the case would test nothing.
  ASSERT_TRUE(reset) << log.Dump();
  const TestResult& r = *run.result;
  EXPECT_EQ(r.code, WriteFailed) << r.message << "\n" << log.Dump();
  EXPECT_EQ(r.message, "Write error: Connection reset by peer");
  EXPECT_EQ(r.response, "");
  EXPECT_LT(r.total_ms, 1000);
  EXPECT_EQ(log.CountContaining("Shadowsocks proxy server test write error: Connection reset by peer "), 1)
      << log.Dump();
  // A failed write must end the probe before its read step.
  EXPECT_EQ(log.CountContaining("Reading response from server"), 0) << log.Dump();
}

TEST(ShadowsocksProbeInitFailure, TakesNoTimeAndTouchesNoNetwork) {
  ts::FakeSsServer fake(kCipher, kPassword, Silent);
  // Unsupported ciphers fail during set-up, before any look-up, so both times stay 0.
  for (const char* cipher : {"xchacha20-ietf-poly1305", "aes-128-cfb"}) {
    ProbeRun run = RunProbe({WithCipher(fake.port(), cipher)});
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->total_ms, 0) << cipher;
    EXPECT_EQ(run.result->dns_ms, 0) << cipher;
  }
  // An empty password fails the same way, with no connection made.
  ProbeRun run = RunProbe({Entry("127.0.0.1", fake.port(), kCipher, "")});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->total_ms, 0);
  // The fake is shared, so this 0 covers all three runs.
  EXPECT_EQ(fake.accepted(), 0);
}

// The row is gone by the time the probe reads the store.
TEST(ShadowsocksProbeRowGone, ReportsWithoutReadingPastTheList) {
  ts::FakeSsServer fake(kCipher, kPassword, Silent);
  // The store holds one row, so index 1 is past its end; the result still carries the requested
  // index.
  ProbeRun run = RunProbe({Entry("127.0.0.1", fake.port(), kCipher, kPassword)}, 1);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->index, 1);
  EXPECT_EQ(run.result->code, OtherError);
  EXPECT_EQ(run.result->message, "Server no longer exists");
  EXPECT_EQ(fake.accepted(), 0);
}

// Salt, target chunk and request chunk leave in one write of S + 2H + 118
// bytes (H the probe host's length).
TEST(ShadowsocksProbeRequest, OneWriteOfTheExpectedSize) {
  std::promise<std::pair<std::size_t, std::size_t>> seen;  // first read, total
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    // Both chunks are read, then 200 ms more is allowed for further bytes, so a request sent in
    // several writes would show in the read sizes.
    c.ReadChunk(3s);
    c.ReadChunk(3s);
    c.MoreArrives(200ms);
    // read_sizes()[0] is the first read; it equals the total only when the whole request arrived
    // at once.
    seen.set_value({c.read_sizes().empty() ? 0 : c.read_sizes()[0], c.received().size()});
    // A valid reply, so the probe succeeds.
    c.Send(ts::SsWire(c.aead()).Salt().Chunk("ok").bytes);
  });
  ProbeTargetGuard guard({kFakeProbeHost, 80});
  ProbeRun run = RunProbe({Entry("127.0.0.1", fake.port(), kCipher, kPassword)});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->code, Success) << run.result->message;
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // With H = 10: salt 16; target chunk 2 + 16 + (H + 4) + 16 = 48; request chunk 2 + 16 + (H + 46)
  // + 16 = 90; total 16 + 48 + 90 = 154, which is 16 + 20 + 118.
  const std::size_t expected = 16 + 2 * std::string(kFakeProbeHost).size() + 118;
  auto [first, total] = future.get();
  EXPECT_EQ(total, expected);
  EXPECT_EQ(first, expected);
}

}  // namespace
