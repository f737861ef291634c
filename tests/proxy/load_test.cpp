// A thousand connections at once through each kind of outbound, each moving
// a random payload to an echo target and back; afterwards the engine must be
// back where it started: every session gone, every descriptor closed, its
// resident memory near the start.

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "config/config_holder.h"
#include "tests/support/net_util.h"
#include "tests/support/process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/ss_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trojan_server.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int kConnections = 1000;

// ASan holds freed memory in quarantine, so resident sizes say nothing there;
// it also slows the TLS handshakes (see the Trojan case).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFiguresMeaningful = false;
#else
constexpr bool kMemoryFiguresMeaningful = true;
#endif

// Echoes every byte back and ends its side when the client ends its own.
class EchoTarget {
 public:
  EchoTarget() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoTarget() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Echo : std::enable_shared_from_this<Echo> {
    explicit Echo(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void Read() {
      socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](std::error_code ec, std::size_t n) {
        if (ec) {
          std::error_code ignored;
          self->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          return;  // the last reference goes: closed
        }
        asio::async_write(self->socket, asio::buffer(self->buffer, n),
                          [self](std::error_code ec2, std::size_t) {
                            if (!ec2) self->Read();
                          });
      });
    }
    asio::ip::tcp::socket socket;
    std::array<char, 16384> buffer;
  };

  void Accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) std::make_shared<Echo>(std::move(s))->Read();
      Accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// One client connection: SOCKS5 to the endpoint, then, once every client is
// connected, the payload out and its echo back, then the end. Should the
// others take longer than 3 seconds to connect (a busy machine), it sends a
// byte of its payload every 3 seconds meanwhile, so that it never sits idle
// for the engine's 5 seconds however long the rest take.
struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& io, std::string data) : socket(io), payload(std::move(data)) {}

  asio::ip::tcp::socket socket;
  std::string payload;
  std::string request;
  std::string received;
  std::array<char, 16> head{};
  std::array<char, 1> tail{};
  bool connected = false;
  bool writing = false;
  std::size_t sent = 0;  // bytes of the payload written
  bool ok = false;
  std::string error;
};

struct LoadResult {
  int connected = 0;
  int verified = 0;
  int ended = 0;
  std::vector<std::string> errors;
};

// Runs the clients on this thread, bounded by `limit`.
LoadResult RunClients(uint16_t socks_port, uint16_t target_port, std::chrono::seconds limit,
                      const std::function<void()>& at_peak) {
  asio::io_context io;
  std::mt19937_64 random(std::random_device{}());
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    const auto size = std::uniform_int_distribution<std::size_t>(16 * 1024, 64 * 1024)(random);
    clients.push_back(std::make_shared<Client>(io, ts::RandomBytes(size, random())));
  }
  LoadResult result;
  int finished = 0;  // connections that ended, well or not
  auto fail = [&](Client& c, std::string what) {
    if (c.error.empty()) {
      c.error = std::move(what);
      result.errors.push_back(c.error);
    }
    std::error_code ignored;
    c.socket.close(ignored);
    ++finished;
    if (finished == kConnections) io.stop();
  };

  // One write at a time: a byte before all are connected, the rest after.
  std::function<void(const std::shared_ptr<Client>&)> write_due = [&](const std::shared_ptr<Client>& c) {
    if (c->writing || !c->error.empty() || c->sent == c->payload.size()) return;
    const std::size_t n = result.connected == kConnections ? c->payload.size() - c->sent : 1;
    c->writing = true;
    const auto piece = asio::buffer(c->payload.data() + c->sent, n);
    asio::async_write(c->socket, piece, [&, c, n](std::error_code ec, std::size_t) {
      c->writing = false;
      if (ec) return;  // the echo's read fails as well, and says so
      c->sent += n;
      // The rest, also after a keep-alive byte that was on its way when the
      // last client connected.
      if (result.connected == kConnections) write_due(c);
    });
  };

  auto read_echo = [&](const std::shared_ptr<Client>& c) {
    c->received.resize(c->payload.size());
    asio::async_read(c->socket, asio::buffer(c->received), [&, c](std::error_code ec, std::size_t) {
      if (ec) return fail(*c, "echo: " + ec.message());
      if (c->received != c->payload) return fail(*c, "echo differs from the payload");
      ++result.verified;
      c->socket.shutdown(asio::ip::tcp::socket::shutdown_send);
      asio::async_read(c->socket, asio::buffer(c->tail), [&, c](std::error_code ec2, std::size_t n) {
        if (ec2 != asio::error::eof || n != 0) return fail(*c, "no clean end after the echo");
        ++result.ended;
        c->ok = true;
        c->socket.close();
        if (++finished == kConnections) io.stop();
      });
    });
  };

  // Not sooner than needed: where the connects are quick, every round sees
  // all the handshakes and then all the data, so the rounds' heaps stay alike.
  asio::steady_timer keep_alive(io);
  std::function<void()> keep_alive_tick = [&] {
    keep_alive.expires_after(3s);
    keep_alive.async_wait([&](std::error_code ec) {
      if (ec || result.connected == kConnections) return;
      for (auto& c : clients)
        if (c->connected) write_due(c);
      keep_alive_tick();
    });
  };
  keep_alive_tick();

  auto ready_to_transfer = [&] {
    if (result.connected != kConnections) return;
    keep_alive.cancel();
    at_peak();
    for (auto& c : clients) write_due(c);
  };

  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), socks_port);
  for (auto& c : clients) {
    c->request = std::string("\x05\x01\x00", 3) + ts::Socks5DomainRequest("localhost", target_port);
    c->socket.async_connect(endpoint, [&, c](std::error_code ec) {
      if (ec) return fail(*c, "connect: " + ec.message());
      // The endpoint reads the greeting and the request one read each: send
      // the request only after the method reply, as SOCKS5 clients do.
      asio::async_write(c->socket, asio::buffer(c->request.data(), 3), [&, c](std::error_code ec2, std::size_t) {
        if (ec2) return fail(*c, "greeting: " + ec2.message());
        asio::async_read(c->socket, asio::buffer(c->head.data(), 2), [&, c](std::error_code ec3, std::size_t) {
          if (ec3) return fail(*c, "method reply: " + ec3.message());
          asio::async_write(
              c->socket, asio::buffer(c->request.data() + 3, c->request.size() - 3),
              [&, c](std::error_code ec4, std::size_t) {
                if (ec4) return fail(*c, "request: " + ec4.message());
                asio::async_read(
                    c->socket, asio::buffer(c->head.data() + 2, 10), [&, c](std::error_code ec5, std::size_t) {
                      if (ec5) return fail(*c, "reply: " + ec5.message());
                      if (std::string(c->head.data(), 12) != std::string("\x05\x00", 2) + ts::kSocksSuccessReply)
                        return fail(*c, "replies were [" + ts::Hex(std::string(c->head.data(), 12)) + "]");
                      ++result.connected;
                      c->connected = true;
                      read_echo(c);
                      ready_to_transfer();
                    });
              });
        });
      });
    });
  }
  asio::steady_timer deadline(io, limit);
  deadline.async_wait([&](std::error_code ec) {
    if (!ec) {
      result.errors.push_back("time limit reached");
      io.stop();
    }
  });
  io.run();
  return result;
}

// Fields of /proc/PID/status in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int DescriptorCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

int CountIn(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Room for the clients and the target here, and for every child: the
// upstream server and the engine inherit the limit, so it is raised before
// any of them starts.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 4 * kConnections + 100) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_cur;
  }
};

// The headless engine routing through `entry` (direct when none), under load.
// `upstream_log` gives the log of the server that `entry` names.
void RunLoad(const std::string& kind, const std::optional<AppConfig::Proxy>& entry,
             const std::function<std::string()>& upstream_log = {}) {
  const char* bin = std::getenv("QUILL_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ts::TempDir dir;
  if (entry) {
    ConfigHolder store(dir.path());
    *store.program_config.mutable_proxy_config()->add_proxies() = *entry;
    store.program_config.mutable_gui_config()->set_running(true);
    store.program_config.mutable_gui_config()->set_running_index(0);
    store.SaveProgramConfig();
  }
  EchoTarget target;
  ts::TempDir logs;
  auto engine = ts::StartServer(
      [&](uint16_t port) {
        return std::vector<std::string>{std::string(bin) + "/quillmere-headless", dir.path().string(),
                                        std::to_string(port), "trace"};
      },
      logs.path(), "quillmere-headless");
  const pid_t pid = engine.process.pid();
  auto peer_logs = [&] {
    std::string out = "\nengine log (end):\n" + ts::LogTail(engine.process.Log());
    if (upstream_log) out += "\nupstream log (end):\n" + ts::LogTail(upstream_log());
    return out;
  };
  // The readiness probe left one session behind it; let it settle.
  std::this_thread::sleep_for(300ms);
  const int fds_before = DescriptorCount(pid);
  const long rss_before = StatusKiB(pid, "VmRSS");
  // Three rounds: glibc keeps most of what the sessions freed (it does not
  // shrink a fragmented heap) and the heap settles over the first two
  // rounds, so the third must fit in what the second left behind; a leak of
  // a few KiB per session would add more than the margin.
  long rss_after_second = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    long rss_at_peak = 0;
    LoadResult result =
        RunClients(engine.port, target.port(), 25s, [&] { rss_at_peak = StatusKiB(pid, "VmRSS"); });
    EXPECT_EQ(result.connected, kConnections) << peer_logs();
    EXPECT_EQ(result.verified, kConnections) << peer_logs();
    EXPECT_EQ(result.ended, kConnections) << peer_logs();
    for (std::size_t i = 0; i < result.errors.size() && i < 10; ++i)
      ADD_FAILURE() << result.errors[i] << (i == 0 ? peer_logs() : std::string());

    const long peak = StatusKiB(pid, "VmHWM");
    const bool balanced = WaitFor(
        [&] {
          const std::string log = engine.process.Log();
          return CountIn(log, "session create ") == CountIn(log, "session destroy ") + 1;
        },
        15s);
    const std::string log = engine.process.Log();
    EXPECT_TRUE(balanced) << "created " << CountIn(log, "session create ") << ", destroyed "
                          << CountIn(log, "session destroy ") << peer_logs();
    EXPECT_TRUE(WaitFor([&] { return DescriptorCount(pid) == fds_before; }, 10s))
        << "descriptors " << DescriptorCount(pid) << ", at the start " << fds_before << peer_logs();
    const long rss_after = StatusKiB(pid, "VmRSS");
    // The high-water mark is read before the sessions end; under ASan their
    // ends still grow the quarantine past it.
    if (kMemoryFiguresMeaningful) EXPECT_LE(rss_after, peak);
    if (round == 1) rss_after_second = rss_after;
    if (round == 0) {
      const double per_connection = static_cast<double>(peak - rss_before) / kConnections;
      std::ostringstream figure;
      figure.precision(1);
      figure << std::fixed << per_connection;
      ::testing::Test::RecordProperty("peak_kib_per_connection", figure.str());
      ::testing::Test::RecordProperty("rss_kib_start", std::to_string(rss_before));
      ::testing::Test::RecordProperty("rss_kib_peak", std::to_string(peak));
      std::printf("[load] %s: %d connections, resident KiB start %ld, all connected %ld, peak %ld,"
                  " after %ld; peak %.1f KiB per connection\n",
                  kind.c_str(), kConnections, rss_before, rss_at_peak, peak, rss_after, per_connection);
    } else {
      std::printf("[load] %s: round %d, resident KiB peak %ld, after %ld\n", kind.c_str(), round + 1, peak,
                  rss_after);
      if (round == 2 && kMemoryFiguresMeaningful) {
        EXPECT_LT(rss_after, rss_after_second + 6 * 1024)
            << "resident KiB after the second round " << rss_after_second << ", after the third " << rss_after;
      }
    }
  }
  EXPECT_TRUE(engine.process.Running()) << peer_logs();
}


TEST_F(Load, ThousandConnectionsDirect) {
  RunLoad("direct", std::nullopt);
}

TEST_F(Load, ThousandConnectionsShadowsocks) {
  ts::SsServer server("chacha20-ietf-poly1305", "load test pass");
  AppConfig::Proxy entry;
  entry.set_name("ss load");
  entry.set_type("ss");
  entry.set_server("127.0.0.1");
  entry.set_port(server.port());
  entry.mutable_shadowsocks()->set_cipher(server.cipher());
  entry.mutable_shadowsocks()->set_password(server.password());
  RunLoad("shadowsocks", entry, [&] { return server.Log(); });
}

TEST_F(Load, ThousandConnectionsTrojan) {
  // Under ASan a thousand TLS handshakes take many times as long, and its
  // memory figures say nothing there.
  if (!kMemoryFiguresMeaningful) GTEST_SKIP() << "too slow under AddressSanitizer";
  ts::TestPki pki;
  ts::ScopedTrust trust = pki.TrustOnlyCa();  // the engine inherits it
  ts::TrojanServer server(1, {"load test pass"}, pki.localhost());
  AppConfig::Proxy entry;
  entry.set_name("trojan load");
  entry.set_type("trojan");
  entry.set_server("localhost");
  entry.set_port(server.port());
  entry.mutable_trojan()->set_password("load test pass");
  RunLoad("trojan", entry, [&] { return server.Log(); });
}

}  // namespace
