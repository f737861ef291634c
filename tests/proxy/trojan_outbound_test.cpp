// The Trojan outbound through the engine's SOCKS5 listener: against Debian's
// trojan server (curl end to end, certificate checks) and against a scripted
// TLS server for the exact request bytes and the close rules.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_holder.h"
#include "proxy/proxy_server.h"
#include "proxy/session.h"
#include "proxy/trojan.h"
#include "tests/support/curl.h"
#include "tests/support/fake_tls_server.h"
#include "tests/support/http_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trojan_server.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using End = ts::FakeTlsConnection::End;

// A 64 MiB body (64 << 20 = 67,108,864 bytes). The same file is downloaded and then uploaded, and
// it is checked by SHA-256 and by byte count.
constexpr size_t kBig = size_t{64} << 20;

AppConfig::Proxy TrojanEntry(uint16_t port, const std::string& password, const std::string& server = "localhost") {
  AppConfig::Proxy entry;
  entry.set_name("trojan " + std::to_string(port));
  entry.set_type("trojan");
  entry.set_server(server);
  entry.set_port(port);
  entry.mutable_trojan()->set_password(password);
  return entry;
}

// The engine's listener on a thread of its own, routing every new
// connection through entries[selected].
class Listener {
 public:
  // dir_ is declared before store_, so the temporary directory exists when store_ is built from
  // its path. The port is picked before the server thread starts, and that thread reads it from
  // store_.
  explicit Listener(const std::vector<AppConfig::Proxy>& entries) : store_(dir_.path()) {
    store_.listen_port = ts::FreePort();
    {
      // The entries are written under the same mutex that Select takes.
      std::lock_guard<std::mutex> lock(store_.mutex);
      for (const auto& e : entries) *store_.program_config.mutable_proxy_config()->add_proxies() = e;
      store_.selected_index = 0;
      // Global mode, with selected_index 0, makes entries[0] the first route.
      store_.mode = RoutingMode::Global;
    }
    // An exception that left a std::thread would call std::terminate. Catching it turns a server
    // failure into a test failure while the rest of the tests still run.
    thread_ = std::thread([this] {
      try {
        RunProxyServer(&store_, io_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "listener: " << e.what();
      }
    });
    // A listener that never comes up is recorded as a failure, but construction goes on. The
    // test's later steps then fail on their own checks.
    if (!ts::WaitForPort("127.0.0.1", port(), 5s)) ADD_FAILURE() << "listener did not come up";
  }
  // io_ is stopped before the join. The thread is joined before store_ and io_ are destroyed, so
  // no use of them by that thread can outlive them.
  ~Listener() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(store_.listen_port); }
  asio::io_context& io() { return io_; }
  // Only the index changes, under the mutex. The refused-server test relies on this: a connection
  // opened earlier keeps working after the switch.
  void Select(int index) {
    std::lock_guard<std::mutex> lock(store_.mutex);
    store_.selected_index = index;
  }

 private:
  ts::TempDir dir_;
  ConfigHolder store_;
  asio::io_context io_;
  std::thread thread_;
};

// A SOCKS5 client on a plain socket: one greeting, one CONNECT by domain
// name; then raw bytes. Every wait is bounded.
class SocksClient {
 public:
  // Each failed step returns early and leaves ok_ false. The greeting is SOCKS5 version 5 offering
  // one method, no authentication, and the reply must be exactly 05 00. The CONNECT reply is only
  // checked for length: 10 bytes is the size of a reply carrying an IPv4 bound address.
  SocksClient(uint16_t socks_port, const std::string& host, uint16_t port) : host_(host), port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(socks_port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (!Send(std::string("\x05\x01\x00", 3)) || Recv(2, 5s) != std::string("\x05\x00", 2)) return;
    if (!Send(std::string("\x05\x01\x00", 3) + Target()) || Recv(10, 5s).size() != 10) return;
    ok_ = true;
  }
  ~SocksClient() { Close(); }

  bool ok() const { return ok_; }
  // The CONNECT request from its address type on: what the server must get.
  std::string Target() const {
    std::string t("\x03", 1);
    t.push_back(static_cast<char>(host_.size()));
    t += host_;
    t.push_back(static_cast<char>(port_ >> 8));
    t.push_back(static_cast<char>(port_ & 0xff));
    return t;
  }
  // Loops until every byte is written. MSG_NOSIGNAL makes a peer that has gone away show up as a
  // failed send instead of SIGPIPE. Both an error and a zero return yield false.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Up to `n` bytes; fewer when the stream ends or the time is up.
  std::string Recv(size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < n && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        closed_ = true;
        closed_at_ = Clock::now();
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Until `marker` has come (included), the stream ends or the time is up.
  std::string RecvUntil(const std::string& marker, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    while (out.find(marker) == std::string::npos && !closed_ && Clock::now() < deadline) out += Recv(1, 20ms);
    return out;
  }
  // Drains until the proxy closes the connection; false if it stays open.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) Recv(size_t{1} << 30, 50ms);
    return closed_;
  }
  Clock::time_point closed_at() const { return closed_at_; }
  // Half-close: sends FIN but keeps reading, which lets the tests watch whether the proxy closes
  // the other way as well.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Idempotent. fd_ becomes -1, so the destructor's second call does nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string host_;
  uint16_t port_;
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  Clock::time_point closed_at_{};
};

// --socks5-hostname makes curl hand the host name to the proxy as a domain CONNECT instead of
// resolving it itself. --fail turns an HTTP error status into a failed result.
ts::CurlResult CurlGet(uint16_t socks_port, const std::string& url, const std::filesystem::path& out,
                       std::chrono::milliseconds timeout = 60s) {
  return ts::Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port), "--fail", "--output",
                   out.string(), url},
                  timeout);
}

// The empty "Expect:" header stops curl from sending Expect: 100-continue and waiting for the
// server's go-ahead. --data-binary with @file sends the file's bytes unchanged.
ts::CurlResult CurlPost(uint16_t socks_port, const std::string& url, const std::filesystem::path& file,
                        std::chrono::milliseconds timeout = 60s) {
  return ts::Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port), "--fail", "-H", "Expect:", "-H",
                   "Content-Type: application/octet-stream", "--data-binary", "@" + file.string(), url},
                  timeout);
}

// Fractional seconds, for bounds such as 4.5 s and 2.5 s.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls `done` for up to `timeout`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ================================================================ real server

class TrojanRealServer : public ::testing::Test {
 protected:
  ts::TestPki pki;
  // Initialized after pki because it is declared after it. Only the test CA is trusted, so
  // certificates outside pki fail verification.
  ts::ScopedTrust trust = pki.TrustOnlyCa();
  ts::LogCapture log;
  ts::HttpTarget target;
};

TEST_F(TrojanRealServer, LargeBodiesArriveIntactBothWays) {
  // The server holds two passwords and the entry uses the second, so the server must accept any
  // password in its list. Its first argument is where a rejected credential goes: here the same
  // target, which is why the log check at the end is needed.
  ts::TrojanServer server(target.port(), {"other-pw", "correct horse"}, pki.localhost());
  Listener listener({TrojanEntry(server.port(), "correct horse")});
  // Seed 11 makes the file reproducible. It sits in the target's directory, so the GET serves it
  // and the POST reuses it as the upload source.
  const std::string sha = ts::WriteRandomFile(target.dir() / "big.bin", kBig, 11);
  ts::TempDir out;

  // The URL names "localhost". Curl passes the name through SOCKS, so it is the proxy path that
  // reaches the target.
  ts::CurlResult get = CurlGet(listener.port(), target.Url("big.bin", "localhost"), out / "big.bin");
  ASSERT_TRUE(get.ok()) << get.err << "\nserver:\n" << server.Log() << log.Dump();
  EXPECT_EQ(ts::Sha256File(out / "big.bin"), sha) << "server:\n" << server.Log() << log.Dump();

  ts::CurlResult post = CurlPost(listener.port(), target.Url("upload", "localhost"), target.dir() / "big.bin");
  ASSERT_TRUE(post.ok()) << post.err << "\nserver:\n" << server.Log() << log.Dump();
  // The target answers an upload with the SHA-256 and byte count it received, so the upload
  // direction is checked on the server side.
  auto reply = ts::ParseUploadReply(post.out);
  ASSERT_TRUE(reply.has_value()) << post.out << "\nserver:\n" << server.Log() << log.Dump();
  EXPECT_EQ(reply->sha256, sha) << "server:\n" << server.Log() << log.Dump();
  EXPECT_EQ(reply->bytes, kBig) << "server:\n" << server.Log() << log.Dump();
  // The server took the credential: nothing went to its fallback.
  EXPECT_EQ(server.Log().find("incorrect password"), std::string::npos) << server.Log();
  // Zero handshake errors in the engine's log across both 64 MiB transfers.
  EXPECT_EQ(log.CountContaining("SSL handshake error"), 0) << log.Dump();
}

TEST_F(TrojanRealServer, EmptyPasswordIsTheDigestOfNothing) {
  // The server knows only the empty password, so a wrong credential would
  // land on the fallback, which has no such file.
  ts::HttpTarget fallback;
  // The first argument is where a rejected credential goes. Here that is an HttpTarget that never
  // gets page.txt.
  ts::TrojanServer server(fallback.port(), {""}, pki.localhost());
  AppConfig::Proxy entry = TrojanEntry(server.port(), "");
  entry.clear_settings();  // an entry without trojan settings has the empty password too
  Listener listener({entry});
  // page.txt exists only in target, so getting its content back proves the empty password was
  // accepted.
  ts::WriteFile(target.dir() / "page.txt", "through the empty password\n");
  ts::TempDir out;
  ts::CurlResult r = CurlGet(listener.port(), target.Url("page.txt", "localhost"), out / "page.txt", 20s);
  ASSERT_TRUE(r.ok()) << r.err << "\nserver:\n" << server.Log() << log.Dump();
  EXPECT_EQ(ts::ReadFile(out / "page.txt"), "through the empty password\n")
      << "server:\n" << server.Log() << "\nfallback:\n" << fallback.Log() << log.Dump();
}

// A server the client must refuse; the entry's skip_verify and sni ask for
// leniency and are ignored.
struct RefusedServerCase {
  // start builds a server of whatever kind, reports its port through the out-parameter, and
  // returns an owner that destroys it when the test ends.
  const char* name;
  std::function<std::unique_ptr<void, void (*)(void*)>(const ts::TestPki&, uint16_t fallback, uint16_t* port)> start;
  // Must appear exactly once in the log.
  const char* reason;  // in the handshake error
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const RefusedServerCase& c, std::ostream* os) { *os << c.name; }

// The captureless lambda converts to a plain function pointer and deletes through T*, so the right
// destructor runs. This lets TrojanServer and FakeTlsServer sit behind one return type.
template <class T>
std::unique_ptr<void, void (*)(void*)> Hold(T* p) {
  return {p, [](void* q) { delete static_cast<T*>(q); }};
}

class TrojanRefusedServer : public TrojanRealServer, public ::testing::WithParamInterface<RefusedServerCase> {};

TEST_P(TrojanRefusedServer, HandshakeFailsAndOnlyThatConnectionCloses) {
  const RefusedServerCase& c = GetParam();
  // Entry 0 points at a good server. Entry 1 points at the bad one and asks for skip_verify and
  // another SNI, which the handshake must still ignore.
  ts::TrojanServer good(target.port(), {"pw"}, pki.localhost());
  uint16_t bad_port = 0;
  auto bad = c.start(pki, target.port(), &bad_port);
  AppConfig::Proxy lenient = TrojanEntry(bad_port, "pw");
  lenient.mutable_trojan()->set_skip_verify(true);
  lenient.mutable_trojan()->set_sni(ts::TestPki::kOtherHostName);
  Listener listener({TrojanEntry(good.port(), "pw"), lenient});
  ts::WriteFile(target.dir() / "small.txt", "small\n");
  const std::string get = "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // A connection through the good server stays open across the failure.
  SocksClient kept(listener.port(), "localhost", target.port());
  ASSERT_TRUE(kept.ok()) << log.Dump();
  ASSERT_TRUE(kept.Send(get)) << log.Dump();
  EXPECT_NE(kept.RecvUntil("small\n", 5s).find("200 OK"), std::string::npos)
      << "server:\n" << good.Log() << log.Dump();

  // Only connections opened from now on use entry 1.
  listener.Select(1);
  ts::TempDir out;
  const auto start = Clock::now();
  // The 4 s bound below sits under the five-second quiet close tested later. It tells a close
  // caused by the failure apart from one caused by the timer.
  ts::CurlResult refused = CurlGet(listener.port(), target.Url("small.txt", "localhost"), out / "x", 10s);
  EXPECT_FALSE(refused.ok()) << log.Dump();
  EXPECT_LT(Clock::now() - start, 4s) << "closed by the idle timer rather than by the failure";
  // Polled, because the log line may be written after curl has returned. Exactly one: only the
  // refused connection failed a handshake.
  ASSERT_TRUE(Eventually([&] { return log.CountContaining("SSL handshake error: ") == 1; }, 2s)) << log.Dump();
  // For OnlyTls11 the reason is the bare prefix, so this counts the same single line again.
  EXPECT_EQ(log.CountContaining(c.reason), 1) << log.Dump();

  ASSERT_TRUE(kept.Send(get)) << log.Dump();
  EXPECT_NE(kept.RecvUntil("small\n", 5s).find("200 OK"), std::string::npos)
      << "server:\n" << good.Log() << log.Dump();
  // After switching back, a fresh connection through entry 0 still succeeds.
  listener.Select(0);
  ts::CurlResult again = CurlGet(listener.port(), target.Url("small.txt", "localhost"), out / "small.txt", 10s);
  EXPECT_TRUE(again.ok()) << again.err << "\nserver:\n" << good.Log() << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TrojanRefusedServer,
    ::testing::Values(
        RefusedServerCase{"CertificateForAnotherName",
                          [](const ts::TestPki& pki, uint16_t fallback, uint16_t* port) {
                            // The chain leads to the trusted CA, but the certificate names another
                            // host, so verification fails.
                            auto* s = new ts::TrojanServer(fallback, {"pw"}, pki.other_host());
                            *port = s->port();
                            return Hold(s);
                          },
                          "certificate verify failed"},
        RefusedServerCase{"UntrustedSelfSigned",
                          [](const ts::TestPki& pki, uint16_t fallback, uint16_t* port) {
                            // A self-signed certificate does not chain to the only trusted CA.
                            auto* s = new ts::TrojanServer(fallback, {"pw"}, pki.self_signed());
                            *port = s->port();
                            return Hold(s);
                          },
                          "certificate verify failed"},
        RefusedServerCase{"OnlyTls11",
                          [](const ts::TestPki& pki, uint16_t, uint16_t* port) {
                            // The server stops at TLS 1.1, which the client's options exclude, as
                            // TrojanContext checks below. The script never runs past the
                            // handshake, and the fallback port goes unused.
                            ts::FakeTlsOptions options;
                            options.max_version = TLS1_1_VERSION;
                            auto* s = new ts::FakeTlsServer(pki.localhost(), [](ts::FakeTlsConnection&) {}, options);
                            *port = s->port();
                            return Hold(s);
                          },
                          "SSL handshake error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ================================================================ scripted server

class TrojanScripted : public ::testing::Test {
 protected:
  ts::TestPki pki;
  ts::ScopedTrust trust = pki.TrustOnlyCa();
  ts::LogCapture log;

  // The bytes the server must get first: the 56-character hex SHA-224 of the password, CRLF,
  // command byte 1, the same target bytes the SOCKS CONNECT carried, and CRLF.
  std::string Header(const std::string& password, const SocksClient& client) const {
    return ts::Sha224Hex(password) + "\r\n\x01" + client.Target() + "\r\n";
  }
};

struct RequestCase {
  const char* name;
  std::string password;
  // The payload size, sent in one call right after the CONNECT.
  size_t first;  // bytes the client sends at once
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class TrojanRequestBytes : public TrojanScripted, public ::testing::WithParamInterface<RequestCase> {};

// The header and the client's first read travel in one write, so the
// server's first read holds all of it: Debian's server needs that.
TEST_P(TrojanRequestBytes, HeaderAndFirstReadComeInOneRecord) {
  const RequestCase& c = GetParam();
  std::string record, rest;
  // ReadRecord takes one TLS record. Whatever went past one relay buffer is then read separately.
  // For example, with kRelayBufferSize + 100 the script reads 100 more bytes. The script then
  // answers and waits for the end.
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    record = conn.ReadRecord(5s);
    rest = conn.Read(c.first > kRelayBufferSize ? c.first - kRelayBufferSize : 0, 5s);
    conn.Write("answer");
    conn.ReadToEnd(5s);
  });
  Listener listener({TrojanEntry(server.port(), c.password)});
  // The host and port only travel inside the header. Nothing connects to them. The host's 14
  // characters appear in the size check below.
  SocksClient client(listener.port(), "target.example", 8443);
  ASSERT_TRUE(client.ok()) << log.Dump();
  const std::string payload = ts::RandomBytes(c.first, 99);
  ASSERT_TRUE(client.Send(payload));
  EXPECT_EQ(client.Recv(6, 5s), "answer") << log.Dump();
  // Closing ends the script's ReadToEnd. The wait lets the script finish with record and rest
  // before they are read here.
  client.Close();
  ASSERT_TRUE(server.WaitConnections(1, 10s));

  const std::string header = Header(c.password, client);
  // 56 + 2 + 1 + 1 + 1 + 14 + 2 + 2 = 79 bytes.
  ASSERT_EQ(header.size(), 56 + 2 + 1 + 1 + 1 + 14 + 2 + 2);
  // The first read holds at most one relay buffer. For ShortFirstRead, that gives a 79 + 5 =
  // 84-byte record.
  const size_t first = std::min(c.first, kRelayBufferSize);
  ASSERT_EQ(record.size(), header.size() + first) << log.Dump();
  EXPECT_EQ(record.substr(0, header.size()), header);
  EXPECT_TRUE(record.compare(header.size(), first, payload, 0, first) == 0);
  // Empty for the three cases that fit in one buffer.
  EXPECT_EQ(rest, payload.substr(first));
  // Neither the password nor its digest may reach the log. The empty password is skipped, because
  // an empty string would match every line.
  for (const std::string& secret : {c.password, ts::Sha224Hex(c.password)}) {
    if (secret.empty()) continue;
    EXPECT_EQ(log.CountContaining(secret), 0) << "credential in the log:\n" << log.Dump();
  }
}

// The passwords cover the empty case and non-ASCII bytes. The sizes are below, exactly at and 100
// past one relay buffer.
INSTANTIATE_TEST_SUITE_P(Requests, TrojanRequestBytes,
                         ::testing::Values(RequestCase{"ShortFirstRead", "s3cret", 5},
                                           RequestCase{"EmptyPassword", "", 5},
                                           RequestCase{"Utf8Password", "p\xc3\xa4sswort", 100},
                                           RequestCase{"FullFirstRead", "s3cret", kRelayBufferSize},
                                           RequestCase{"MoreThanOneRead", "s3cret", kRelayBufferSize + 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server speaks first. Its banner must reach the client even though no header has been sent
// yet, and the header still goes out with the client's first bytes in one record.
TEST_F(TrojanScripted, ServerBytesBeforeTheRequestReachTheClient) {
  std::string record;
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.Write("banner\r\n");
    record = conn.ReadRecord(5s);
    conn.ReadToEnd(5s);
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  // Port 25 is only carried in the header.
  SocksClient client(listener.port(), "localhost", 25);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.Recv(8, 5s), "banner\r\n") << log.Dump();
  ASSERT_TRUE(client.Send("HELO"));
  client.Close();
  ASSERT_TRUE(server.WaitConnections(1, 10s));
  EXPECT_EQ(record, Header("pw", client) + "HELO");
}

TEST_F(TrojanScripted, ClientThatSendsNothingLeavesTheServerWithoutARequest) {
  // "unset" shows whether the script ever stored a value.
  std::string received = "unset";
  End end = End::None;
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    received = conn.ReadToEnd(8s);
    end = conn.end();
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  {
    SocksClient client(listener.port(), "localhost", 80);
    ASSERT_TRUE(client.ok());
  }
  ASSERT_TRUE(server.WaitConnections(1, 10s));
  // Nothing at all arrived: no header was sent without client data, and the connection ended with
  // a close-notify.
  EXPECT_EQ(received, "");
  EXPECT_EQ(end, End::CloseNotify);
  EXPECT_TRUE(log.Has(spdlog::level::err, "Outbound local read error: End of file")) << log.Dump();
}

TEST_F(TrojanScripted, ClientEndingItsSideClosesBothAtOnce) {
  End end = End::None;
  Clock::time_point server_saw_end{};
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.ReadRecord(5s);
    // Keeps writing 4096-byte blocks until the proxy ends the connection, so the server's side
    // never goes quiet.
    conn.WriteUntilPeerEnds(std::string(4096, 'z'), 15s);
    end = conn.end();
    server_saw_end = conn.end_time();
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  SocksClient client(listener.port(), "localhost", 80);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("go"));
  // 20000 bytes proves the server-to-client relay is running before the half-close.
  ASSERT_EQ(client.Recv(20000, 5s).size(), 20000u) << log.Dump();
  const auto shut = Clock::now();
  client.ShutdownWrite();
  // Reaching end of stream means the proxy closed the client side instead of keeping it half-open.
  ASSERT_TRUE(client.WaitClosed(4s)) << "a half-close was kept open\n" << log.Dump();
  ASSERT_TRUE(server.WaitConnections(1, 20s));
  EXPECT_EQ(end, End::CloseNotify);
  // Well before the idle timer, which the server's stream keeps off anyway.
  EXPECT_LT(Seconds(client.closed_at() - shut), 3.0);
  EXPECT_LT(Seconds(server_saw_end - shut), 3.0);
  EXPECT_TRUE(log.Has(spdlog::level::info, "Local socket closed: End of file")) << log.Dump();
}

struct ServerEndCase {
  const char* name;
  // Whether the server ends with a TLS close-notify. line is the error text the engine must then
  // log: "End of file" after a close-notify, "stream truncated" after a bare TCP close.
  bool close_notify;  // else the TCP connection just closes
  const char* line;
};

void PrintTo(const ServerEndCase& c, std::ostream* os) { *os << c.name; }

class TrojanServerEnds : public TrojanScripted, public ::testing::WithParamInterface<ServerEndCase> {};

TEST_P(TrojanServerEnds, ClosesBothSides) {
  const ServerEndCase& c = GetParam();
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.ReadRecord(5s);
    conn.Write("last words");
    if (c.close_notify) conn.SendCloseNotify();
    // The script's end closes the TCP connection.
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  SocksClient client(listener.port(), "localhost", 80);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("hi"));
  EXPECT_EQ(client.Recv(10, 5s), "last words");
  // Whichever way the server ends, the client side closes within 2 s.
  EXPECT_TRUE(client.WaitClosed(2s)) << log.Dump();
  EXPECT_TRUE(Eventually([&] { return log.Has(spdlog::level::err, c.line); }, 2s)) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Ends, TrojanServerEnds,
                         ::testing::Values(ServerEndCase{"CloseNotify", true, "Remote read error: End of file"},
                                           ServerEndCase{"TcpClose", false, "Remote read error: stream truncated"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShutdownCase {
  const char* name;
  // Lower and upper bounds in seconds.
  bool answer;  // the server answers our close-notify with its own
  double min_s, max_s;  // from our close-notify to the TCP close
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class TrojanShutdown : public TrojanScripted, public ::testing::WithParamInterface<ShutdownCase> {};

// After the client's half-close, the proxy sends a close-notify. An answered one must end the TCP
// connection within 2.5 s; an unanswered one between 4.5 and 7 s.
TEST_P(TrojanShutdown, SocketClosesWhenTheExchangeEndsOrAfterFiveSeconds) {
  const ShutdownCase& c = GetParam();
  End end = End::None;
  Clock::time_point notified{};
  std::optional<Clock::time_point> tcp_closed;
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.ReadRecord(5s);
    // Returns when our close-notify arrives. end_time is when it came.
    conn.ReadToEnd(8s);
    end = conn.end();
    notified = conn.end_time();
    if (c.answer) conn.SendCloseNotify();
    // Waits up to 10 s for the proxy to close TCP. It stays empty if that never happens.
    tcp_closed = conn.WaitTcpClose(10s);
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  SocksClient client(listener.port(), "localhost", 80);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("bye"));
  client.ShutdownWrite();
  // The client is released within 2 s, while the server side may still be ending.
  EXPECT_TRUE(client.WaitClosed(2s)) << "the client waited for the server's side";
  ASSERT_TRUE(server.WaitConnections(1, 20s));
  ASSERT_EQ(end, End::CloseNotify) << log.Dump();
  ASSERT_TRUE(tcp_closed.has_value()) << "socket never closed\n" << log.Dump();
  const double waited = Seconds(*tcp_closed - notified);
  EXPECT_GE(waited, c.min_s);
  EXPECT_LE(waited, c.max_s) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Shutdowns, TrojanShutdown,
                         ::testing::Values(ShutdownCase{"Answered", true, 0.0, 2.5},
                                           ShutdownCase{"NeverAnswered", false, 4.5, 7.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The relay's read of the server already has bytes in hand when the close
// begins, so the close cannot abort it: it goes on reading and takes the
// server's answer to our close-notify itself. The close ends then too.
TEST_F(TrojanScripted, CloseNotifyTakenByTheRelaysReadEndsTheClose) {
  // Before the listener: its thread may still use them until it is joined.
  std::promise<void> request_seen, send_tickets, tickets_sent, holding, release;
  End end = End::None;
  Clock::time_point notified{};
  std::optional<Clock::time_point> tcp_closed;
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.ReadRecord(5s);
    // Tells the test the header has arrived, so both relay reads are now pending.
    request_seen.set_value();
    // If the test never gives the signal, the script just ends.
    if (send_tickets.get_future().wait_for(10s) != std::future_status::ready) return;
    // More than one read of the relay takes in, so that its next read
    // completes at once.
    if (!conn.SendSessionTickets(100)) ADD_FAILURE() << "no session tickets sent";
    tickets_sent.set_value();
    // One more once our close-notify has come, before it is answered.
    pollfd incoming{conn.fd(), POLLIN, 0};
    // Waits up to 5000 ms for incoming bytes, which here can only be our close-notify.
    if (::poll(&incoming, 1, 5000) != 1) ADD_FAILURE() << "no close-notify came";
    if (!conn.SendSessionTickets(1)) ADD_FAILURE() << "no last session ticket sent";
    // A short pause so the last ticket is read before the close-notify is answered.
    std::this_thread::sleep_for(100ms);
    conn.ReadToEnd(8s);
    end = conn.end();
    notified = conn.end_time();
    // Only this reply lets the close end early.
    conn.SendCloseNotify();
    tcp_closed = conn.WaitTcpClose(10s);
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  SocksClient client(listener.port(), "localhost", 80);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("bye"));
  ASSERT_EQ(request_seen.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(200ms);  // both relay reads are waiting now
  // Hold the engine's thread while the tickets and then the client's end
  // arrive, so that the client's end closes the outbound with the relay's
  // next read already complete.
  std::shared_future<void> released = release.get_future().share();
  // Runs on the engine's own thread and blocks it for up to 10 s. The shared_future is copied into
  // the handler, and holding is captured by reference, which is fine because the promises outlive
  // the listener.
  asio::post(listener.io(), [&holding, released] {
    holding.set_value();
    released.wait_for(10s);
  });
  // From here until the release, the engine runs no handler.
  ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
  send_tickets.set_value();
  ASSERT_EQ(tickets_sent.get_future().wait_for(5s), std::future_status::ready);
  // Gives the tickets time to reach the proxy's socket before the client's end.
  std::this_thread::sleep_for(100ms);
  client.ShutdownWrite();
  std::this_thread::sleep_for(100ms);
  // The engine now finds the relay's read and the client's end both ready.
  release.set_value();
  EXPECT_TRUE(client.WaitClosed(2s));
  ASSERT_TRUE(server.WaitConnections(1, 20s));
  ASSERT_EQ(end, End::CloseNotify) << log.Dump();
  ASSERT_TRUE(tcp_closed.has_value()) << "socket never closed\n" << log.Dump();
  // The close ended on the server's answer, well before the five-second fallback.
  EXPECT_LE(Seconds(*tcp_closed - notified), 2.5) << log.Dump();
  // This line comes from the relay's read completing at end of stream. An aborted read would not
  // produce it.
  EXPECT_TRUE(log.Has(spdlog::level::err, "Remote read error: End of file")) << "the relay's read was aborted\n"
                                                                              << log.Dump();
}

TEST_F(TrojanScripted, FiveQuietSecondsCloseTheConnection) {
  End end = End::None;
  // request_seen is set when the header arrives. closed is when the proxy's close-notify comes.
  Clock::time_point request_seen{}, closed{};
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.ReadRecord(5s);
    request_seen = Clock::now();
    conn.ReadToEnd(10s);
    end = conn.end();
    closed = conn.end_time();
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  SocksClient client(listener.port(), "localhost", 80);
  ASSERT_TRUE(client.ok());
  // After "hello" neither side sends anything more.
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_TRUE(client.WaitClosed(9s)) << log.Dump();
  ASSERT_TRUE(server.WaitConnections(1, 15s));
  EXPECT_EQ(end, End::CloseNotify);
  // The quiet close comes about five seconds after the last traffic.
  EXPECT_GE(Seconds(closed - request_seen), 4.5);
  EXPECT_LE(Seconds(closed - request_seen), 7.0);
  EXPECT_TRUE(log.Has(spdlog::level::trace, "outbound IO timer expired.")) << log.Dump();
}

TEST_F(TrojanScripted, TrafficInOneDirectionKeepsItOpen) {
  ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
    conn.ReadRecord(5s);
    // Eight writes one second apart, 8 s in all, which is longer than the five-second quiet close.
    // The client sends nothing after "start", so only server-to-client traffic keeps the
    // connection open.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(1s);
      // Stops early if the proxy has closed.
      if (!conn.Write("tick")) return;
    }
    conn.ReadToEnd(5s);
  });
  Listener listener({TrojanEntry(server.port(), "pw")});
  SocksClient client(listener.port(), "localhost", 80);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("start"));
  // 32 bytes = 8 × "tick". All of them arrive, so the connection lasted the whole 8 s.
  EXPECT_EQ(client.Recv(32, 12s), "ticktickticktickticktickticktick") << log.Dump();
  EXPECT_EQ(log.Count("outbound IO timer expired."), 0) << log.Dump();
}

TEST_F(TrojanScripted, TlsTwelveAndThirteenAreAccepted) {
  // Each round builds its own server and listener inside the loop body, so the first round's are
  // destroyed before the second starts. The second round passes 0 for max_version.
  for (int version : {TLS1_2_VERSION, 0}) {
    ts::FakeTlsOptions options;
    options.max_version = version;
    std::string record;
    ts::FakeTlsServer server(pki.localhost(), [&](ts::FakeTlsConnection& conn) {
      record = conn.ReadRecord(5s);
      conn.Write("ok");
      conn.ReadToEnd(5s);
    }, options);
    Listener listener({TrojanEntry(server.port(), "pw")});
    SocksClient client(listener.port(), "localhost", 80);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send("x"));
    // The version is printed so a failure shows which round it came from.
    EXPECT_EQ(client.Recv(2, 5s), "ok") << version << "\n" << log.Dump();
    client.Close();
    EXPECT_TRUE(server.WaitConnections(1, 10s));
  }
}

// ================================================================ in process

// A session of our own, without the listener, so that the outbound's
// objects can be looked at directly.
struct OwnSession {
  // Declared before store, which is built from its path.
  ts::TempDir dir;
  ConfigHolder store{dir.path()};
  asio::io_context io;
  std::shared_ptr<Session> session = std::make_shared<Session>(&store, &io);

  Trojan* MakeTrojan(const AppConfig::Proxy& entry) {
    session->proxy = entry;
    // A SOCKS5 CONNECT by domain name: version 5, command 1, reserved 0, address type 3, length 1,
    // "x", port 0 80 (80).
    session->request.cmd = 1;
    session->request.raw = {5, 1, 0, 3, 1, 'x', 0, 80};
    // The Trojan gets pointers to the session's socket, timer and buffers, so the session must
    // outlive it. session->outbound owns it.
    session->outbound = std::make_unique<Trojan>(session.get(), &io, &session->socket, &session->timer,
                                                 &session->local_buffer, &session->remote_buffer);
    // The static_cast is sound because the object was just created as a Trojan.
    return static_cast<Trojan*>(session->outbound.get());
  }
};

TEST(TrojanContext, StreamHasTheContextsProtocolAndVerifySettings) {
  OwnSession own;
  // Port 1 is never contacted. Only the freshly built stream is inspected.
  Trojan* trojan = own.MakeTrojan(TrojanEntry(1, "pw"));
  SSL* ssl = trojan->tls_stream.native_handle();
  // Compression is off, SSL_OP_ALL is set, and SSLv3, TLS 1.0 and TLS 1.1 are disabled. The next
  // lines check that TLS 1.2 and 1.3 stay enabled and that the peer's certificate is verified.
  const uint64_t wanted = SSL_OP_NO_COMPRESSION | SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
  EXPECT_EQ(SSL_get_options(ssl) & wanted, wanted);
  EXPECT_EQ(SSL_get_options(ssl) & SSL_OP_NO_TLSv1_2, 0u);
  EXPECT_EQ(SSL_get_options(ssl) & SSL_OP_NO_TLSv1_3, 0u);
  EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER);
}

// Out of descriptors when the outbound opens its socket: that session ends
// with an error line, the process goes on.
TEST(TrojanContext, SocketOpenFailureEndsOnlyThatSession) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
  // Set up before the session, so every line it logs is caught.
  ts::LogCapture log;
  OwnSession own;
  Trojan* trojan = own.MakeTrojan(TrojanEntry(ts::FreePort(), "pw", "127.0.0.1"));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit to at most 512, so filling the table takes few dup calls. saved is
  // restored afterwards.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Duplicates /dev/null until dup fails, so no descriptor is left free when the outbound opens
  // its socket.
  std::vector<int> hogs{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(hogs[0], 0);
  for (int fd; (fd = ::dup(hogs[0])) >= 0;) hogs.push_back(fd);
  trojan->start();
  // Runs the session's handlers for up to 5 s.
  own.io.run_for(5s);
  // Descriptors and the limit are restored before the checks, so they can write output again.
  for (int fd : hogs) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  // Only this session ends. The test process itself goes on.
  EXPECT_EQ(trojan->state, OutboundState::Closed);
  EXPECT_EQ(log.CountContaining("Session error: open: "), 1) << log.Dump();
  EXPECT_TRUE(log.Has(spdlog::level::err, "Session error: open: Too many open files")) << log.Dump();
  // Destroys the Trojan directly while the session still exists.
  own.session->outbound.reset();
  // Closed once by the failure, once more by the destructor: the line twice.
  EXPECT_EQ(log.CountContaining("trojan destroy "), 2) << log.Dump();
}

}  // namespace
