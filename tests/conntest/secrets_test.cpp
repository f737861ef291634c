// No password, nor anything derived from one that would let a reader use the
// server (the Shadowsocks master key, the hex SHA-224 that Trojan sends),
// may reach a log line, at the most verbose level, in this process or on the
// output of the headless engine.

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "config/config_holder.h"
#include "conntest/probe_target.h"
#include "conntest/test_result.h"
#include "proxy/session.h"
#include "proxy/shadowsocks.h"
#include "proxy/trojan.h"
#include "tests/support/http_target.h"
#include "tests/proxy/shadowsocks_fixture.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/ss_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trojan_server.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// Long, distinctive passwords, so that searching the logs for them does not match unrelated text
// by chance.
constexpr const char* kSsPassword = "ss-Pa55word-that-must-stay-inside";
constexpr const char* kTrojanPassword = "trojan-Pa55word-that-must-stay-inside";
// aes-256-gcm takes a 32-byte key, the length Secrets() asks MasterKey for.
constexpr const char* kCipher = "aes-256-gcm";

// Lower-case hex, two digits per byte, high nibble first: the bytes 0x0f 0xa0 give "0fa0". Each
// byte is read as unsigned char, so values above 127 still index the table with a value from 0 to
// 15.
std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The Shadowsocks master key: MD5 of the password, then MD5 of the previous
// digest and the password, until the key is long enough.
std::string MasterKey(const std::string& password, std::size_t length) {
  // `previous` starts empty, so the first round digests the password alone.
  std::string key, previous;
  while (key.size() < length) {
    const std::string input = previous + password;
    unsigned char digest[MD5_DIGEST_LENGTH];
    unsigned int n = 0;
    // MD5 yields 16 bytes, so a 32-byte key takes two rounds: MD5(password), then MD5(first digest
    // + password), joined.
    EVP_Digest(input.data(), input.size(), digest, &n, EVP_md5(), nullptr);
    previous.assign(reinterpret_cast<char*>(digest), n);
    key += previous;
  }
  // A length that is not a multiple of 16 is cut from the last digest.
  return key.substr(0, length);
}

// Everything that must not show, with a name for the failure message.
std::vector<std::pair<std::string, std::string>> Secrets() {
  const std::string key = MasterKey(kSsPassword, 32);
  std::string upper_hex = ToHex(key);
  // A log may print the key in upper-case hex, which a search for the lower-case form would miss.
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The raw key bytes are searched for as well as their hex forms.
  return {{"the Shadowsocks password", kSsPassword},
          {"the Trojan password", kTrojanPassword},
          {"the Shadowsocks master key", key},
          {"the Shadowsocks master key in hex", ToHex(key)},
          {"the Shadowsocks master key in upper-case hex", upper_hex},
          {"the Trojan password's SHA-224", ts::Sha224Hex(kTrojanPassword)}};
}

// Secrets() is rebuilt on every call. Each secret found in `text` adds its own failure, naming the
// secret and `where`.
void ExpectNoSecret(const std::string& where, const std::string& text) {
  for (const auto& [name, secret] : Secrets()) {
    EXPECT_EQ(text.find(secret), std::string::npos) << name << " appears in " << where;
  }
}

// The server is the loopback address itself, so this entry needs no name look-up.
AppConfig::Proxy SsEntry(uint16_t port) {
  AppConfig::Proxy entry;
  entry.set_name("ss");
  entry.set_type("ss");
  entry.set_server("127.0.0.1");
  entry.set_port(port);
  entry.mutable_shadowsocks()->set_cipher(kCipher);
  entry.mutable_shadowsocks()->set_password(kSsPassword);
  return entry;
}

// The server is given as localhost, the name of the pki.localhost() identity the Trojan server is
// built with in Peers.
AppConfig::Proxy TrojanEntry(uint16_t port) {
  AppConfig::Proxy entry;
  entry.set_name("trojan");
  entry.set_type("trojan");
  entry.set_server("localhost");
  entry.set_port(port);
  entry.mutable_trojan()->set_password(kTrojanPassword);
  return entry;
}

// Both servers, a target behind them and a PKI the engine trusts.
struct Peers {
  // Members are built in declaration order, so the PKI and the HTTP target exist before the Trojan
  // server, which takes the target's port and the PKI's localhost identity.
  ts::TestPki pki;
  ts::ScopedTrust trust = pki.TrustOnlyCa();
  ts::HttpTarget http;
  ts::SsServer ss{kCipher, kSsPassword};
  ts::TrojanServer trojan{http.port(), {kTrojanPassword}, pki.localhost()};
};

// A store in `dir` holding both entries, saved and loaded again.
void SaveAndLoad(const std::filesystem::path& dir, const Peers& peers, int running_index) {
  {
    // The first holder lives in its own block, so it has ended before the second one reads the
    // same directory.
    ConfigHolder store(dir);
    *store.program_config.mutable_proxy_config()->add_proxies() = SsEntry(peers.ss.port());
    *store.program_config.mutable_proxy_config()->add_proxies() = TrojanEntry(peers.trojan.port());
    // A negative index saves the store as not running. Index 0 or 1 marks that entry as running,
    // in the order added just above: 0 is Shadowsocks, 1 is Trojan.
    store.program_config.mutable_gui_config()->set_running(running_index >= 0);
    store.program_config.mutable_gui_config()->set_running_index(running_index);
    store.SaveProgramConfig();
  }
  ConfigHolder again(dir);
  // ASSERT in a void helper returns only from this function; the calling test goes on with the
  // failure recorded.
  ASSERT_EQ(again.program_config.proxy_config().proxies_size(), 2);
}

// One exchange through the endpoint on `socks_port` to `target`. The client
// speaks first: both outbounds reach their server only with the first data.
std::string RoundTrip(uint16_t socks_port, ts::RawListener& target) {
  // Returns "" when the whole exchange works, otherwise the first step that went wrong, with the
  // bytes seen in hex.
  ts::RawConnection client = ts::RawConnection::Connect(socks_port);
  // The SOCKS5 greeting and, on the next line, the only two-byte answer accepted; any other answer
  // ends the exchange.
  client.Send(std::string("\x05\x01\x00", 3));
  if (std::string got = client.Recv(2, 5s); got != std::string("\x05\x00", 2)) return "method [" + ts::Hex(got) + "]";
  client.Send(ts::Socks5DomainRequest("localhost", target.port()));
  if (std::string got = client.Recv(ts::kSocksSuccessReply.size(), 5s); got != ts::kSocksSuccessReply)
    return "reply [" + ts::Hex(got) + "]";
  const std::string up = "up through the server", down = "down through the server";
  client.Send(up);
  auto peer = target.Accept(5s);
  if (!peer) return "the target saw no connection";
  if (std::string got = peer->Recv(up.size(), 5s); got != up) return "target got [" + got + "]";
  peer->Send(down);
  if (std::string got = client.Recv(down.size(), 5s); got != down) return "client got [" + got + "]";
  return {};
}

// The same set-up as ProbeHarness, but on a store the test already holds, so both probes read the
// one loaded from `dir`.
template <typename Outbound, typename Probe>
std::optional<TestResult> RunProbe(ConfigHolder& store, int index, Probe probe) {
  asio::io_context io;
  auto session = std::make_shared<Session>(&store, &io);
  auto outbound = std::make_unique<Outbound>(session.get(), &io, &session->socket, &session->timer,
                                             &session->local_buffer, &session->remote_buffer);
  std::optional<TestResult> result;
  // The completion handler runs on `io` inside run_for, while `result` is still in scope; an
  // exception leaves `result` empty.
  asio::co_spawn(io, probe(*outbound, index), [&](std::exception_ptr error, TestResult r) {
    if (!error) result = r;
  });
  // A probe that has not finished within 10 s yields no result.
  io.run_for(10s);
  // The outbound holds pointers into the session's socket, timer and buffers, so it is released
  // first, and both before `io`, declared first, ends.
  outbound.reset();
  session.reset();
  return result;
}

TEST(Secrets, NoPasswordOrKeyInTheLogsOfLoadSaveRelayAndProbes) {
  Peers peers;
  ts::LogCapture logs;
  ts::TempDir dir;
  // -1 stores both entries with nothing running.
  SaveAndLoad(dir.path(), peers, -1);

  // Relay through each server.
  for (const auto& entry : {SsEntry(peers.ss.port()), TrojanEntry(peers.trojan.port())}) {
    ts::InProcessProxy proxy(entry);
    ts::RawListener target;
    EXPECT_EQ(RoundTrip(proxy.port(), target), "") << entry.type() << "\n" << peers.ss.Log() << peers.trojan.Log();
  }

  // Both probes, pointed at the local HTTP target.
  SetProbeTarget({"localhost", peers.http.port()});
  {
    ConfigHolder store(dir.path());
    // Row 0 is the Shadowsocks entry and row 1 the Trojan entry, in the order SaveAndLoad added
    // them.
    auto ss = RunProbe<Shadowsocks>(store, 0, [](Shadowsocks& o, int i) { return o.shadowsocks_test(i); });
    auto trojan = RunProbe<Trojan>(store, 1, [](Trojan& o, int i) { return o.trojan_test(i); });
    EXPECT_TRUE(ss && ss->code == 0) << "the Shadowsocks probe: " << (ss ? ss->message : "no result") << "\n"
                                     << peers.ss.Log();
    EXPECT_TRUE(trojan && trojan->code == 0) << "the Trojan probe: " << (trojan ? trojan->message : "no result")
                                         << "\n" << peers.trojan.Log() << peers.http.Log();
  }
  // The probe target is a process-wide setting, so it is put back to its default before the test
  // ends.
  SetProbeTarget(ProbeTarget{});

  // Without trace lines, finding no secret would prove nothing, so the test stops here.
  ASSERT_GT(logs.CountContaining("session create "), 0) << "no trace lines: the check would prove nothing";
  ExpectNoSecret("the captured log", logs.Dump());
}

TEST(Secrets, NoPasswordOrKeyOnTheHeadlessEnginesOutput) {
  // The engine's directory comes from the environment; without it the test fails rather than
  // skips.
  const char* bin = std::getenv("QUILL_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  Peers peers;
  for (int index : {0, 1}) {
    SCOPED_TRACE(index == 0 ? "shadowsocks" : "trojan");
    ts::TempDir dir;
    // `index` becomes running_index, so each pass starts the engine running a different entry.
    SaveAndLoad(dir.path(), peers, index);
    ts::TempDir logs;
    auto engine = ts::StartServer(
        [&](uint16_t port) {
          // Arguments: the config directory, the port chosen by StartServer, and the trace level.
          return std::vector<std::string>{std::string(bin) + "/quillmere-headless", dir.path().string(),
                                          std::to_string(port), "trace"};
        },
        logs.path(), "quillmere-headless");
    ts::RawListener target;
    EXPECT_EQ(RoundTrip(engine.port, target), "")
        << ts::LogTail(engine.process.Log()) << peers.ss.Log() << peers.trojan.Log();
    // The process is stopped before its output is read, so the text covers the whole run.
    engine.process.Stop();
    const std::string out = engine.process.Log();  // stdout and stderr
    ASSERT_NE(out.find("session create "), std::string::npos) << "not at trace level:\n" << out;
    ExpectNoSecret("the engine's output", out);
  }
}

}  // namespace
