// The Shadowsocks outbound against shadowsocks-libev's ss-server, with curl
// or a raw SOCKS5 client in front of the engine's listener and a local
// target behind the server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/shadowsocks_fixture.h"
#include "tests/support/curl.h"
#include "tests/support/http_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/socks_client.h"
#include "tests/support/ss_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBig = std::size_t{64} << 20;

std::string Socks(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

ts::CurlResult Get(std::uint16_t socks_port, const std::string& url, const std::filesystem::path& out) {
  return ts::Curl({"--socks5-hostname", Socks(socks_port), "--fail", "--output", out.string(), url}, 120s);
}

ts::CurlResult Post(std::uint16_t socks_port, const std::string& url, const std::filesystem::path& file) {
  return ts::Curl({"--socks5-hostname", Socks(socks_port), "--fail", "-H", "Expect:", "-H",
                   "Content-Type: application/octet-stream", "--data-binary", "@" + file.string(), url},
                  120s);
}

// A target that reads one connection until its input ends (or 20 s pass)
// and then answers "<bytes>:<sha256>" and closes.
class ReplyAfterEofTarget {
 public:
  ReplyAfterEofTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("target: bind");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ReplyAfterEofTarget() {
    Finish();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  struct Seen {
    bool eof = false;
    std::string input;
  };
  // Waits for the connection to be served.
  Seen Finish() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[16384];
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 200) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n == 0) {
        seen_.eof = true;
        break;
      }
      if (n < 0) break;
      seen_.input.append(buf, static_cast<std::size_t>(n));
    }
    if (seen_.eof) {
      const std::string reply = std::to_string(seen_.input.size()) + ":" + ts::Sha256Hex(seen_.input);
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  Seen seen_;
  std::thread thread_;
};

struct PeerCase {
  const char* cipher;
  const char* type;  // both entry types choose this outbound
};
// Test names in ctest show the case, not its bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.cipher; }


class ShadowsocksRealPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ShadowsocksRealPeer, LargeBodiesArriveIntactBothWays) {
  ts::HttpTarget target;
  ts::SsServer server(GetParam().cipher, "peer-secret");
  ts::InProcessProxy proxy(ts::SsEntry(GetParam().type, server.port(), GetParam().cipher, "peer-secret"));
  ts::TempDir dir;
  const std::string sha = ts::WriteRandomFile(target.dir() / "big.bin", kBig, 17);
  auto peer_logs = [&] { return "\nss-server:\n" + server.Log() + "target:\n" + target.Log(); };

  ts::CurlResult get = Get(proxy.port(), target.Url("big.bin", "localhost"), dir / "got.bin");
  ASSERT_TRUE(get.ok()) << get.err << peer_logs();
  EXPECT_EQ(ts::Sha256File(dir / "got.bin"), sha) << peer_logs();

  ts::CurlResult post = Post(proxy.port(), target.Url("upload", "localhost"), target.dir() / "big.bin");
  ASSERT_TRUE(post.ok()) << post.err << peer_logs();
  auto reply = ts::ParseUploadReply(post.out);
  ASSERT_TRUE(reply.has_value()) << post.out << peer_logs();
  EXPECT_EQ(reply->sha256, sha) << peer_logs();
  EXPECT_EQ(reply->bytes, kBig) << peer_logs();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksRealPeer,
                         ::testing::Values(PeerCase{"aes-128-gcm", "shadowsocks"}, PeerCase{"aes-256-gcm", "ss"},
                                           PeerCase{"chacha20-ietf-poly1305", "shadowsocks"}),
                         [](const auto& info) {
                           std::string name = info.param.cipher;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// The client ends its stream first: the end passes through the server to
// the target, after every byte sent before it. (ss-server then closes both of
// its connections instead of relaying a late answer; the fake-server tests
// show that an answer after the end still reaches the client.)
TEST(ShadowsocksRealPeerHalfClose, ClientEndReachesTargetAfterItsData) {
  ts::LogCapture log;
  ReplyAfterEofTarget target;
  ts::SsServer server("chacha20-ietf-poly1305", "half-close");
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", server.port(), "chacha20-ietf-poly1305", "half-close"));

  ts::SocksClient client(proxy.port(), "localhost", target.port());
  const std::string body = ts::RandomBytes(300000, 5);
  ASSERT_TRUE(client.Send(body)) << server.Log();
  client.ShutdownSend();
  auto answer = client.ReadUntilEnd(15s);
  EXPECT_TRUE(answer.ended) << server.Log();
  auto seen = target.Finish();
  EXPECT_TRUE(seen.eof) << server.Log();
  EXPECT_EQ(seen.input.size(), body.size()) << server.Log();
  EXPECT_EQ(ts::Sha256Hex(seen.input), ts::Sha256Hex(body)) << server.Log();
  EXPECT_TRUE(log.Has(spdlog::level::info, "Local socket closed: End of file")) << log.Dump();
}

// ss-server meets a wrong key with silence: only the idle time-out ends the
// connection, the client gets nothing, and the next connection is served.
TEST(ShadowsocksRealPeerWrongKey, IdleTimeoutEndsSilentConnection) {
  ts::LogCapture log;
  ts::HttpTarget target;
  ts::WriteFile(target.dir() / "page", "hello through the server");
  ts::SsServer server("aes-128-gcm", "right-key");
  ts::InProcessProxy proxy(ts::SsEntry("shadowsocks", server.port(), "aes-128-gcm", "wrong-key"));

  {
    ts::SocksClient client(proxy.port(), "localhost", target.port());
    ASSERT_TRUE(client.Send("GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    const auto start = Clock::now();
    auto answer = client.ReadUntilEnd(12s);
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(answer.ended) << server.Log();
    EXPECT_EQ(answer.data, "") << server.Log();
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 9s);
    EXPECT_EQ(log.Count("outbound IO timer expired."), 1) << log.Dump();
  }

  ts::SelectOnly(proxy.store(), ts::SsEntry("shadowsocks", server.port(), "aes-128-gcm", "right-key"));
  ts::TempDir dir;
  ts::CurlResult get = Get(proxy.port(), target.Url("page", "localhost"), dir / "page");
  ASSERT_TRUE(get.ok()) << get.err << server.Log();
  EXPECT_EQ(ts::ReadFile(dir / "page"), "hello through the server") << server.Log();
}

}  // namespace
