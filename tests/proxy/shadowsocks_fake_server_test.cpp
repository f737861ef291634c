// The Shadowsocks outbound against a scripted server: how the server's
// stream may be cut into reads, streams that must end the connection, the
// bytes of the first write and the ends of the streams.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/proxy/shadowsocks_fixture.h"
#include "tests/support/fake_ss_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/raw_connection.h"
#include "tests/support/socks_client.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fake server and the proxy entry both use this cipher, so both sides seal and open with the
// same scheme. The first-write sizes below depend on its 16-byte salt and 16-byte tags.
constexpr const char* kCipher = "aes-128-gcm";
// The settings tests check that no log line ever contains this password.
constexpr const char* kPassword = "fake-peer-secret";
// 11 bytes; never looked up: the server side is scripted.
constexpr const char* kTargetHost = "target.test";
// Sent big-endian in the address block as 0x1F 0x90, since 8080 = 31 * 256 + 144.
constexpr std::uint16_t kTargetPort = 8080;

// Builds the address block that the server's first chunk must match: type byte 0x03, then one
// length byte, the name and the port high byte first. For "target.test" and 8080 that is 03 0B,
// then eleven name bytes, then 1F 90, 15 bytes in all.
std::string Address(const std::string& host, std::uint16_t port) {
  // The name length fits in a single byte, taken from host.size().
  std::string a{'\x03', static_cast<char>(host.size())};
  a += host;
  a += static_cast<char>(port >> 8);
  a += static_cast<char>(port & 0xff);
  return a;
}

template <class T>
std::optional<T> Await(std::future<T>& f, std::chrono::milliseconds timeout = 15s) {
  // If the script never sets its promise, this returns nullopt after the timeout (15 s by
  // default), so the ASSERT on has_value fails instead of the test hanging.
  if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// ---------------------------------------------------------------- the server's stream cut into reads

// How the reply is laid out on the wire: each element is written on its own,
// with a pause before the next, so the proxy sees it in separate reads.
using Layout = std::vector<std::string> (*)(ts::SsAead& aead, std::string* plain);

// The name labels the case in test names; the layout returns the wire segments and fills the plain
// text the client must receive.
struct FramingCase {
  const char* name;
  Layout layout;
};
// Test names in ctest show the case, not its bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }


// With aes-128-gcm the salt is 16 bytes. The first read carries only 10 of them, and the second
// carries the last 6 followed by the whole 500-byte chunk.
std::vector<std::string> SaltOverTwoReads(ts::SsAead& aead, std::string* plain) {
  const std::string salt = aead.StartOutgoing();
  *plain = ts::RandomBytes(500, 1);
  return {salt.substr(0, 10), salt.substr(10) + aead.Chunk(*plain)};
}

// The 3000-byte payload seals to an 18-byte length block plus 3016 payload bytes, 3034 in all. The
// reads are salt + bytes 0–6, then bytes 7–1006, then bytes 1007–3033 (2027 bytes).
std::vector<std::string> ChunkOverThreeReads(ts::SsAead& aead, std::string* plain) {
  const std::string salt = aead.StartOutgoing();
  *plain = ts::RandomBytes(3000, 2);
  const std::string chunk = aead.Chunk(*plain);
  // Cut inside the length block, then inside the payload block.
  return {salt + chunk.substr(0, 7), chunk.substr(7, 1000), chunk.substr(1007)};
}

// The distinct seeds make each part different, so a reordered or repeated chunk shows up. c is a
// single byte, the smallest payload.
std::vector<std::string> SeveralChunksInOneRead(ts::SsAead& aead, std::string* plain) {
  const std::string a = ts::RandomBytes(100, 3), b = ts::RandomBytes(2000, 4), c = ts::RandomBytes(1, 5),
                    d = ts::RandomBytes(1500, 6);
  const std::string wire = ts::SsWire(aead).Salt().Chunk(a).Chunk(b).Chunk(c).bytes;
  // d is sealed after the SsWire chunks on the same aead, so it follows them in the stream.
  const std::string last = aead.Chunk(d);
  *plain = a + b + c + d;
  // Three whole chunks and the start of a fourth in one read.
  return {wire + last.substr(0, 25), last.substr(25)};
}

// 16383 is the largest payload accepted; 16384 is rejected in Length16384. The two full chunks are
// 2 * (16383 + 34) = 32834 bytes, sent behind the salt in one write.
std::vector<std::string> LargestChunk(ts::SsAead& aead, std::string* plain) {
  *plain = ts::RandomBytes(2 * 16383, 7);
  return {ts::SsWire(aead).Salt().Chunk(plain->substr(0, 16383)).Chunk(plain->substr(16383)).bytes};
}

class ShadowsocksFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ShadowsocksFraming, ClientGetsExactlyThePlainStream) {
  std::string plain;
  std::promise<std::pair<std::string, std::string>> seen;  // target, data
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    // The server's first chunk holds the target address and its second holds the client's first
    // data.
    auto target = c.ReadChunk(5s);
    auto data = c.ReadChunk(5s);
    // The layout writes plain before set_value. The main thread reads plain only after the future
    // is ready, so the promise orders that write before the read.
    const auto segments = GetParam().layout(c.aead(), &plain);
    // value_or turns a missing chunk into a visible mismatch instead of dereferencing an empty
    // optional.
    seen.set_value({target.value_or("<none>"), data.value_or("<none>")});
    for (const auto& s : segments) {
      c.Send(s);
      c.Pause(40ms);
    }
    // Ending the server's send side is what the proxy must log as "Remote socket closed" and pass
    // on to the client as its end.
    c.ShutdownSend();
    // Keeps the server side open until the proxy closes, for at most 8 s.
    c.WaitForEof(8s);
  });
  // Created before the proxy so it captures every line the proxy logs.
  ts::LogCapture log;
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort);
  ASSERT_TRUE(client.Send("client hello"));
  auto future = seen.get_future();
  auto got = Await(future);
  ASSERT_TRUE(got.has_value()) << fake.errors();
  EXPECT_EQ(got->first, Address(kTargetHost, kTargetPort));
  EXPECT_EQ(got->second, "client hello");

  auto answer = client.ReadUntilEnd(10s);
  EXPECT_TRUE(answer.ended);
  // Comparing sizes first gives a short message. The == check below avoids printing up to 32 KiB
  // of random bytes when the data differs.
  EXPECT_EQ(answer.data.size(), plain.size()) << log.Dump();
  EXPECT_TRUE(answer.data == plain);
  EXPECT_TRUE(log.Has(spdlog::level::info, "Remote socket closed: End of file")) << log.Dump();
  // Any line containing "Session error" fails the test, whatever follows it.
  EXPECT_EQ(log.CountContaining("Session error"), 0) << log.Dump();
  EXPECT_EQ(fake.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Reads, ShadowsocksFraming,
                         ::testing::Values(FramingCase{"SaltOverTwoReads", SaltOverTwoReads},
                                           FramingCase{"ChunkOverThreeReads", ChunkOverThreeReads},
                                           FramingCase{"SeveralChunksInOneRead", SeveralChunksInOneRead},
                                           FramingCase{"LargestChunk16383", LargestChunk}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- streams that end the connection

struct BadCase {
  const char* name;
  // The reply: what the client may receive before the bad part, and the wire.
  std::vector<std::string> (*layout)(ts::SsAead& aead, std::string* delivered);
  // Each line is checked with Count == 1, so a message logged twice also fails.
  std::vector<std::string> log_lines;  // each must appear
};
// Test names in ctest show the case, not its bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }


std::vector<std::string> LengthZero(ts::SsAead& aead, std::string*) {
  // A length block that seals 0, followed by a sealed empty payload; the whole chunk is present,
  // so only the zero length can cause the rejection.
  return {ts::SsWire(aead).Salt().Length(0).Seal("").bytes};
}

std::vector<std::string> Length16384(ts::SsAead& aead, std::string*) {
  // One more than the largest payload. The full payload is sent, so the error comes from the
  // length check and not from a short read.
  const std::string payload(16384, 'x');
  return {ts::SsWire(aead).Salt().Length(16384).Seal(payload).bytes};
}

std::vector<std::string> TamperedLengthTag(ts::SsAead& aead, std::string*) {
  std::string wire = ts::SsWire(aead).Salt().Chunk("never shown").bytes;
  // The length block is 18 bytes (2 sealed length bytes plus a 16-byte tag) right after the salt.
  // salt_size() + 17 is its last tag byte, offset 33 with aes-128-gcm, so authentication of the
  // length fails.
  wire[aead.salt_size() + 17] ^= 0x01;
  return {wire};
}

// A good chunk, then (in a later read) one whose payload was changed: the
// good one is delivered, nothing of the bad one.
std::vector<std::string> TamperedSecondPayload(ts::SsAead& aead, std::string* delivered) {
  *delivered = "first chunk is fine";
  const std::string first = ts::SsWire(aead).Salt().Chunk(*delivered).bytes;
  std::string second = aead.Chunk("second chunk was changed");
  // Offset 18 skips the second chunk's length block, so 18 + 3 flips a bit in the payload. The
  // length still opens, but the payload tag check fails.
  second[18 + 3] ^= 0x40;
  return {first, second};
}

// A good chunk and a bad length in the same read: nothing may be written.
std::vector<std::string> BadLengthBehindGoodChunk(ts::SsAead& aead, std::string*) {
  // Length(0) adds only a length block with no payload behind it. delivered stays empty because
  // the good chunk arrives in the same read as the bad length.
  return {ts::SsWire(aead).Salt().Chunk("held back with the bad one").Length(0).bytes};
}

std::vector<std::string> OtherPassword(ts::SsAead&, std::string*) {
  // The salt and chunk are sealed by an SsAead built from another password, so the proxy's first
  // tag check fails.
  ts::SsAead other(kCipher, "some-other-password");
  return {ts::SsWire(other).Salt().Chunk("sealed under another key").bytes};
}

class ShadowsocksBadStream : public ::testing::TestWithParam<BadCase> {};

TEST_P(ShadowsocksBadStream, EndsOnlyThisConnection) {
  // The script runs once per accepted connection. The counter gives the bad stream to the first
  // connection only and a normal reply to any later one.
  std::atomic<int> connection{0};
  std::promise<bool> closed_by_proxy;
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    const int n = connection++;
    auto target = c.ReadChunk(5s);
    auto data = c.ReadChunk(5s);
    // If the request never arrived, the script just returns and closes.
    if (!target || !data) return;
    if (n == 0) {
      std::string ignored;
      for (const auto& s : GetParam().layout(c.aead(), &ignored)) {
        c.Send(s);
        c.Pause(40ms);
      }
      // The value is true only if the proxy closed its side within 8 s of the bad stream.
      closed_by_proxy.set_value(c.WaitForEof(8s));
    } else {
      // The reply echoes the client's data, so the second client can check that its own bytes
      // passed through.
      c.Send(ts::SsWire(c.aead()).Salt().Chunk("second connection: " + *data).bytes);
      c.ShutdownSend();
      c.WaitForEof(8s);
    }
  });
  ts::LogCapture log;
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  // The layout runs again here on a scratch SsAead to get the expected delivered text on the main
  // thread. This works because the delivered text does not depend on the key.
  std::string delivered;
  {
    ts::SsAead scratch(kCipher, kPassword);
    GetParam().layout(scratch, &delivered);
  }
  {
    // The scope closes the first client before the second connection is made.
    ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort);
    ASSERT_TRUE(client.Send("first"));
    const auto start = Clock::now();
    auto answer = client.ReadUntilEnd(10s);
    EXPECT_TRUE(answer.ended);
    // Ended by the error, long before the idle time-out.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(answer.data, delivered);
    auto future = closed_by_proxy.get_future();
    // Comparing with optional(true) fails both when the script never reports and when WaitForEof
    // timed out.
    EXPECT_EQ(Await(future), std::optional<bool>(true)) << fake.errors();
    for (const auto& line : GetParam().log_lines) EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Dump();
  }

  // The listener and the next connection are unaffected.
  ts::SocksClient next(proxy.port(), kTargetHost, kTargetPort);
  ASSERT_TRUE(next.Send("again"));
  auto answer = next.ReadUntilEnd(10s);
  EXPECT_EQ(answer.data, "second connection: again") << log.Dump();
  // Exactly two accepts: the bad connection and the next one, with no extra connection to the
  // server in between.
  EXPECT_EQ(fake.accepted(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ShadowsocksBadStream,
    ::testing::Values(
        BadCase{"LengthZero",
                LengthZero,
                {"ss_aead_decrypt payload len error, 0", "Session error: ss_aead_decrypt payload len error"}},
        BadCase{"Length16384",
                Length16384,
                {"ss_aead_decrypt payload len error, 16384", "Session error: ss_aead_decrypt payload len error"}},
        BadCase{"TamperedLengthTag", TamperedLengthTag, {"Session error: aead decrypt failed to finalize decryption"}},
        BadCase{"TamperedSecondPayload",
                TamperedSecondPayload,
                {"Session error: aead decrypt failed to finalize decryption"}},
        BadCase{"BadLengthBehindGoodChunk",
                BadLengthBehindGoodChunk,
                {"ss_aead_decrypt payload len error, 0", "Session error: ss_aead_decrypt payload len error"}},
        BadCase{"OtherPassword", OtherPassword, {"Session error: aead decrypt failed to finalize decryption"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the outgoing stream

// Salt, target chunk and the first read's chunk leave in one write:
// 16 + (4 + name + 34) + (100 + 34) bytes with aes-128-gcm, so 199 for an
// 11-byte name. A two-character name travels as any other: 03 02 76 6D, port.
class ShadowsocksFirstWrite : public ::testing::TestWithParam<std::string> {};

// Each instance checks that the first read the server sees holds the salt, the target chunk and
// the client's 100-byte first read.
TEST_P(ShadowsocksFirstWrite, HoldsSaltTargetAndFirstData) {
  const std::string host = GetParam();
  struct Seen {
    std::size_t first_read = 0;
    std::size_t total = 0;
    std::string target, data;
  };
  std::promise<Seen> seen;
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    Seen s;
    // Reading two chunks here checks that the first two chunks are the address and the data.
    s.target = c.ReadChunk(5s).value_or("<none>");
    s.data = c.ReadChunk(5s).value_or("<none>");
    c.MoreArrives(300ms);  // nothing else may follow
    // read_sizes()[0] equal to the total shows that all of it came in the first read. An empty
    // list gives 0, which fails both checks.
    s.first_read = c.read_sizes().empty() ? 0 : c.read_sizes()[0];
    s.total = c.received().size();
    seen.set_value(s);
  });
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  ts::SocksClient client(proxy.port(), host, kTargetPort);
  const std::string data = ts::RandomBytes(100, 11);
  ASSERT_TRUE(client.Send(data));
  auto future = seen.get_future();
  auto s = Await(future);
  ASSERT_TRUE(s.has_value()) << fake.errors();
  // 188 = 16 salt + (4 + 34) for the target chunk + (100 + 34) for the data. For "vm" that gives
  // 190 bytes, and for "target.test" 199.
  EXPECT_EQ(s->total, 188u + host.size());
  EXPECT_EQ(s->first_read, 188u + host.size());
  // Comparing in hex gives readable output for binary address bytes on a mismatch.
  EXPECT_EQ(ts::Hex(s->target), ts::Hex(Address(host, kTargetPort)));
  EXPECT_TRUE(s->data == data);
}

// "vm" is never looked up here: the server side is scripted.
INSTANTIATE_TEST_SUITE_P(Names, ShadowsocksFirstWrite, ::testing::Values(kTargetHost, "vm"),
                         [](const auto& info) { return "NameOf" + std::to_string(info.param.size()) + "Bytes"; });

// Data sent behind the request in the same write travels inside the target
// chunk, and the first write still carries a whole first read behind it.
TEST(ShadowsocksOutgoing, DataBehindTheRequestStaysInTheTargetChunk) {
  // With the 15-byte address, the 6000 early bytes make a 6015-byte target chunk, within the
  // 16383-byte limit.
  const std::string early = ts::RandomBytes(6000, 12);
  const std::string later = ts::RandomBytes(8192, 13);
  std::promise<std::pair<std::string, std::string>> seen;
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    std::string target = c.ReadChunk(5s).value_or("<none>");
    std::string rest;
    // The loop collects chunks until the 8192 later bytes have arrived or a chunk fails to arrive
    // in time, however the proxy splits them.
    while (rest.size() < later.size()) {
      auto chunk = c.ReadChunk(5s);
      if (!chunk) break;
      rest += *chunk;
    }
    seen.set_value({target, rest});
  });
  ts::LogCapture log;
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort, early);
  ASSERT_TRUE(client.Send(later));
  auto future = seen.get_future();
  auto s = Await(future);
  ASSERT_TRUE(s.has_value()) << fake.errors();
  // The early bytes must sit in the same chunk as the address, directly after it.
  EXPECT_TRUE(s->first == Address(kTargetHost, kTargetPort) + early) << s->first.size();
  EXPECT_TRUE(s->second == later) << s->second.size();
  EXPECT_EQ(log.CountContaining("Session error"), 0) << log.Dump();
}

// ---------------------------------------------------------------- ends of the streams

TEST(ShadowsocksStreamEnds, ClientEndingBeforeSendingSendsNothing) {
  std::promise<std::pair<bool, std::size_t>> seen;  // eof, bytes
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    // The script reads nothing and only waits for the proxy's end, for at most 8 s.
    const bool eof = c.WaitForEof(8s);
    seen.set_value({eof, c.received().size()});
  });
  ts::LogCapture log;
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort);
  // The client ends its sending right after the SOCKS set-up, without any data.
  client.ShutdownSend();
  auto future = seen.get_future();
  auto s = Await(future);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->first);
  // Zero bytes means the proxy sent the server nothing at all, not even a salt.
  EXPECT_EQ(s->second, 0u);
  EXPECT_TRUE(log.Has(spdlog::level::info, "Local socket closed: End of file")) << log.Dump();
}

TEST(ShadowsocksStreamEnds, ClientWaitingForTheServerIsClosedAfterIdleTime) {
  std::promise<std::size_t> seen;
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    // The server stays silent, so only an idle timer on the proxy can end the connection.
    c.WaitForEof(12s);
    seen.set_value(c.received().size());
  });
  ts::LogCapture log;
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort);
  const auto start = Clock::now();
  auto answer = client.ReadUntilEnd(12s);
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.data, "");
  // The two bounds bracket the idle timer: the connection must not close at once, nor wait for the
  // 12 s limits.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 9s);
  auto future = seen.get_future();
  // 0 means that nothing at all reached the server before the timer closed the connection.
  EXPECT_EQ(Await(future), std::optional<std::size_t>(0));
  EXPECT_EQ(log.Count("outbound IO timer expired."), 1) << log.Dump();
}

// The client ends first; the server answers after seeing that end.
TEST(ShadowsocksStreamEnds, AnswerAfterClientEndStillArrives) {
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    auto target = c.ReadChunk(5s);
    auto data = c.ReadChunk(5s);
    // The answer is sent only after the client's end has reached the server; otherwise the script
    // returns and the client gets no text.
    if (!data || !c.WaitForEof(5s)) return;
    // The server's reply stream opens with its own salt, as every server reply in these tests
    // does.
    c.Send(ts::SsWire(c.aead()).Salt().Chunk("late answer to " + *data).bytes);
    c.ShutdownSend();
  });
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort);
  ASSERT_TRUE(client.Send("question"));
  client.ShutdownSend();
  auto answer = client.ReadUntilEnd(10s);
  EXPECT_EQ(answer.data, "late answer to question") << fake.errors();
  EXPECT_TRUE(answer.ended);
}

// The server ends first; the client may still send, and its bytes arrive.
TEST(ShadowsocksStreamEnds, ClientMaySendAfterServerEnd) {
  std::promise<std::pair<std::string, bool>> seen;  // bytes after the end, then the client's end
  ts::FakeSsServer fake(kCipher, kPassword, [&](ts::FakeSsConnection& c) {
    auto target = c.ReadChunk(5s);
    auto data = c.ReadChunk(5s);
    if (!data) return;
    c.Send(ts::SsWire(c.aead()).Salt().Chunk("reply").bytes);
    c.ShutdownSend();
    // This read succeeds only if the proxy keeps the client-to-server direction open after the
    // server has ended its own.
    auto more = c.ReadChunk(5s);
    const bool eof = c.WaitForEof(5s);
    seen.set_value({more.value_or("<none>"), eof});
  });
  ts::LogCapture log;
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", fake.port(), kCipher, kPassword));

  ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort);
  ASSERT_TRUE(client.Send("request"));
  auto answer = client.ReadUntilEnd(5s);
  EXPECT_EQ(answer.data, "reply");
  EXPECT_TRUE(answer.ended);
  // The client sends after it has seen the end; the script above must still receive these bytes.
  ASSERT_TRUE(client.Send("after the end"));
  client.ShutdownSend();
  auto future = seen.get_future();
  auto s = Await(future);
  ASSERT_TRUE(s.has_value()) << fake.errors();
  EXPECT_EQ(s->first, "after the end");
  EXPECT_TRUE(s->second);
  EXPECT_TRUE(log.Has(spdlog::level::info, "Remote socket closed: End of file")) << log.Dump();
  EXPECT_TRUE(log.Has(spdlog::level::info, "Local socket closed: End of file")) << log.Dump();
}

// ---------------------------------------------------------------- settings that cannot start

struct InitCase {
  const char* name;
  // The function builds the proxy entry from the fake server's port; the server must never be
  // reached.
  AppConfig::Proxy (*entry)(std::uint16_t port);
  std::vector<std::string> lines;    // each must appear once
  // Only whether any warning line appears is checked, not its text.
  bool warns;                        // a warning line at all
};
// Test names in ctest show the case, not its bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }


// The entry has type "ss" but only trojan settings and no shadowsocks block; the expected line
// names no cipher after the colon.
AppConfig::Proxy SsWithoutSettings(std::uint16_t port) {
  AppConfig::Proxy e;
  e.set_type("ss");
  e.set_server("127.0.0.1");
  e.set_port(port);
  e.mutable_trojan()->set_password("not shadowsocks settings");
  return e;
}
// A recognised name that this outbound does not accept; init fails without any warning line.
AppConfig::Proxy CfbCipher(std::uint16_t port) { return ts::SsEntry("shadowsocks", port, "aes-128-cfb", kPassword); }
AppConfig::Proxy UnknownCipher(std::uint16_t port) {
  return ts::SsEntry("shadowsocks", port, "xchacha20-ietf-poly1305", kPassword);
}
// Unlike the cipher cases, this one fails as a session error and not as an init failure, and logs
// no warning.
AppConfig::Proxy EmptyPassword(std::uint16_t port) { return ts::SsEntry("ss", port, kCipher, ""); }

class ShadowsocksInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(ShadowsocksInit, ConnectionClosesWithoutReachingTheServer) {
  // The empty script never runs, since accepted() must stay 0.
  ts::FakeSsServer fake(kCipher, kPassword, [](ts::FakeSsConnection&) {});
  ts::LogCapture log;
  ts::InProcessProxy proxy(GetParam().entry(fake.port()));

  ts::SocksClient client(proxy.port(), kTargetHost, kTargetPort);
  // The result is ignored because the proxy may close before or during this send.
  client.Send("anything");
  auto answer = client.ReadUntilEnd(3s);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.data, "");
  for (const auto& line : GetParam().lines) EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Dump();
  // Compares whether any warn-level line was logged against the case's warns flag.
  EXPECT_EQ(!log.Texts(spdlog::level::warn).empty(), GetParam().warns) << log.Dump();
  EXPECT_EQ(fake.accepted(), 0);
  // The password must not appear in any captured line, even when init fails.
  EXPECT_EQ(log.CountContaining(kPassword), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ShadowsocksInit,
    ::testing::Values(InitCase{"SsWithoutSettings", SsWithoutSettings,
                               {"unsupported cipher: ", "Shadowsocks init failed"}, true},
                      InitCase{"Aes128Cfb", CfbCipher, {"Shadowsocks init failed"}, false},
                      InitCase{"UnknownCipher", UnknownCipher,
                               {"unsupported cipher: xchacha20-ietf-poly1305", "Shadowsocks init failed"}, true},
                      InitCase{"EmptyPassword", EmptyPassword, {"Session error: password is empty"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
