// Sessions and the accept loop over time: every connection, whatever its
// outcome, releases its session and its descriptors; an error inside one
// session's callback ends that session only; the listener keeps serving
// through errors, a port in use and a lack of descriptors.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "config/config_holder.h"
#include "proxy/outbound.h"
#include "proxy/outbound_factory.h"
#include "proxy/proxy_server.h"
#include "proxy/session.h"
#include "proxy/socks5_handshake.h"
#include "tests/support/fd_count.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

const std::string kGreeting("\x05\x01\x00", 3);
const std::string kNoAuth("\x05\x00", 2);

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

// ------------------------------------------------------------ session lifetime

// One connection to the endpoint on `port` with a given outcome. `target`
// is where good requests go.
struct Outcome {
  const char* name;
  bool dispatched;  // reaches an outbound (which then logs "outbound destroy.")
  std::function<void(uint16_t port, ts::RawListener& target)> run;
};

ts::RawConnection Through(uint16_t port, const std::string& host, uint16_t target_port) {
  ts::RawConnection c = ts::RawConnection::Connect(port);
  EXPECT_EQ(ts::Socks5Connect(c, host, target_port), "");
  return c;
}

ts::RawConnection Accepted(ts::RawListener& target) {
  auto peer = target.Accept(5s);
  EXPECT_TRUE(peer.has_value());
  return peer ? std::move(*peer) : ts::RawConnection();
}

// Sends `bytes` and waits for the endpoint to close.
void SendAndExpectClose(uint16_t port, const std::string& bytes) {
  ts::RawConnection c = ts::RawConnection::Connect(port);
  c.Send(bytes);
  EXPECT_NE(c.WaitEnd(5s), ts::PeerEnd::StillOpen);
}

std::vector<Outcome> Outcomes() {
  return {
      {"round trip", true,
       [](uint16_t port, ts::RawListener& target) { EXPECT_EQ(ts::RelayRoundTrip(port, target), ""); }},
      {"target ends first", true,
       [](uint16_t port, ts::RawListener& target) {
         auto c = Through(port, "localhost", target.port());
         auto peer = Accepted(target);
         peer.Send("bye");
         peer.Close();
         std::string got;
         EXPECT_EQ(c.WaitEnd(5s, &got), ts::PeerEnd::Closed);
         EXPECT_EQ(got, "bye");
       }},
      {"client resets while relaying", true,
       [](uint16_t port, ts::RawListener& target) {
         auto c = Through(port, "localhost", target.port());
         auto peer = Accepted(target);
         c.Reset();
         EXPECT_NE(peer.WaitEnd(5s), ts::PeerEnd::StillOpen);
       }},
      {"target resets while relaying", true,
       [](uint16_t port, ts::RawListener& target) {
         auto c = Through(port, "localhost", target.port());
         auto peer = Accepted(target);
         peer.Reset();
         EXPECT_NE(c.WaitEnd(5s), ts::PeerEnd::StillOpen);
       }},
      {"client goes while a write to the target is stuck", true,
       [](uint16_t port, ts::RawListener& target) {
         auto c = Through(port, "localhost", target.port());
         auto peer = Accepted(target);  // never reads
         // Fill every buffer on the way until nothing more is taken.
         const std::string chunk(1 << 20, 'z');
         for (int idle = 0, i = 0; idle < 3 && i < 200; ++i) {
           idle = c.SendAvailable(chunk) == 0 ? idle + 1 : 0;
           std::this_thread::sleep_for(20ms);
         }
         c.Reset();
         EXPECT_NE(peer.WaitEnd(10s), ts::PeerEnd::StillOpen);
       }},
      {"unresolvable name", true,
       [](uint16_t port, ts::RawListener&) {
         auto c = Through(port, "a..b", 80);  // refused locally, see the relay tests
         EXPECT_EQ(c.WaitEnd(5s), ts::PeerEnd::Closed);
       }},
      {"target refuses", true,
       [](uint16_t port, ts::RawListener&) {
         uint16_t closed;
         {
           ts::RawListener gone;
           closed = gone.port();
         }
         auto c = Through(port, "localhost", closed);
         EXPECT_EQ(c.WaitEnd(5s), ts::PeerEnd::Closed);
       }},
      {"client goes at once", false,
       [](uint16_t port, ts::RawListener&) {
         ts::RawConnection c = ts::RawConnection::Connect(port);
         c.Close();
       }},
      {"client resets after the greeting", false,
       [](uint16_t port, ts::RawListener&) {
         ts::RawConnection c = ts::RawConnection::Connect(port);
         c.Send(kGreeting);
         EXPECT_EQ(c.Recv(2, 5s), kNoAuth);
         c.Reset();
       }},
      {"short greeting", false, [](uint16_t port, ts::RawListener&) { SendAndExpectClose(port, "\x05\x01"); }},
      {"http request", false,
       [](uint16_t port, ts::RawListener&) { SendAndExpectClose(port, "GET / HTTP/1.1\r\n\r\n"); }},
      {"two methods without no authentication", false,
       [](uint16_t port, ts::RawListener&) { SendAndExpectClose(port, std::string("\x05\x02\x01\x02", 4)); }},
      {"bind request", false,
       [](uint16_t port, ts::RawListener&) {
         ts::RawConnection c = ts::RawConnection::Connect(port);
         c.Send(kGreeting);
         EXPECT_EQ(c.Recv(2, 5s), kNoAuth);
         c.Send(std::string("\x05\x02\x00\x03\x09localhost\x00\x50", 16));
         EXPECT_EQ(c.WaitEnd(5s), ts::PeerEnd::Closed);
       }},
      {"ipv4 request", false,
       [](uint16_t port, ts::RawListener&) {
         ts::RawConnection c = ts::RawConnection::Connect(port);
         c.Send(kGreeting);
         EXPECT_EQ(c.Recv(2, 5s), kNoAuth);
         c.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
         EXPECT_EQ(c.WaitEnd(5s), ts::PeerEnd::Closed);
       }},
  };
}

TEST(SessionLifetime, EveryOutcomeReleasesItsSessionAndDescriptors) {
  ts::LogCapture logs;
  ts::InProcessListener listener;
  ts::RawListener target;
  int connections = 0;
  int dispatched = 0;
  auto round = [&] {
    for (const auto& o : Outcomes()) {
      SCOPED_TRACE(o.name);
      o.run(listener.port(), target);
      ++connections;
      dispatched += o.dispatched;
    }
    // Rejected by the entry selected at dispatch.
    listener.UseEntry(ts::MakeEntry("blocked", "reject"));
    {
      SCOPED_TRACE("rejected");
      auto c = Through(listener.port(), "localhost", target.port());
      EXPECT_EQ(c.WaitEnd(5s), ts::PeerEnd::Closed);
      ++connections;
    }
    listener.UseDirect();
  };

  // The first round brings up what the engine keeps for its whole run (the
  // resolver's thread among others) before the count is taken.
  round();
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  const auto before = ts::OpenDescriptors();

  for (int i = 0; i < 5; ++i) round();
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections, 20s)) << logs.Dump();
  const auto counts = ts::CountSessions(logs);
  EXPECT_EQ(counts.created, connections + 1) << "one prepared session waits for the next client";
  EXPECT_EQ(counts.destroyed, connections);
  EXPECT_EQ(logs.Count("outbound destroy."), dispatched) << "each outbound closes once";
  EXPECT_EQ(logs.Count("REJECT connection."), 6);
  const auto after = ts::OpenDescriptors();
  EXPECT_EQ(after.size(), before.size()) << "before:\n" << Join(before) << "after:\n" << Join(after);
}

// ------------------------------------------------------------ an error inside one session

// Two sessions on one I/O context, made and started as the accept loop does.
class SessionError : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A session whose socket is the server side of a new loopback connection,
  // with its handshake started; `client` gets the other side.
  std::shared_ptr<Session> Start(ts::RawConnection& client) {
    auto session = std::make_shared<Session>(&store_, &io_);
    client = ts::RawConnection::Connect(acceptor_.local_endpoint().port());
    acceptor_.accept(session->socket);
    asio::post(io_, [session] { session->handshake->start(); });
    return session;
  }

  // Runs `f` on the I/O thread and waits for it.
  void OnIoThread(std::function<void()> f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  ts::LogCapture logs_;
  ts::TempDir dir_;
  ConfigHolder store_{dir_.path()};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  ts::RawListener target_;
  std::thread thread_;
};

// The failing session is still in its handshake (false) or already relaying
// (true); the other one relays and must go on.
TEST_P(SessionError, EndsThatSessionOnly) {
  const bool failing_relays = GetParam();
  ts::RawConnection client_a, client_b;
  std::shared_ptr<Session> a = Start(client_a);
  std::shared_ptr<Session> b = Start(client_b);
  const std::weak_ptr<Session> weak_a = a, weak_b = b;

  ASSERT_EQ(ts::Socks5Connect(client_b, "localhost", target_.port()), "");
  ts::RawConnection peer_b = Accepted(target_);
  ASSERT_TRUE(client_b.Send("b"));
  ASSERT_EQ(peer_b.Recv(1, 5s), "b");
  ts::RawConnection peer_a;
  if (failing_relays) {
    ASSERT_EQ(ts::Socks5Connect(client_a, "localhost", target_.port()), "");
    peer_a = Accepted(target_);
    ASSERT_TRUE(client_a.Send("a"));
    ASSERT_EQ(peer_a.Recv(1, 5s), "a");
  } else {
    ASSERT_TRUE(client_a.Send(kGreeting));
    ASSERT_EQ(client_a.Recv(2, 5s), kNoAuth);
  }

  const std::size_t mark = logs_.Lines().size();
  asio::post(io_, a->guarded([] { throw std::runtime_error("deliberate failure"); }));
  a.reset();
  b.reset();

  // The failing session's connections are closed and it is released.
  EXPECT_EQ(client_a.WaitEnd(5s), ts::PeerEnd::Closed);
  if (failing_relays) {
    EXPECT_EQ(peer_a.WaitEnd(5s), ts::PeerEnd::Closed);
  }
  EXPECT_TRUE(ts::WaitUntil([&] { return weak_a.expired(); }, 2s)) << "released at once, not at the idle time-out\n"
                                                                   << logs_.Dump();

  // The other one goes on both ways.
  ASSERT_TRUE(client_b.Send("still "));
  EXPECT_EQ(peer_b.Recv(6, 5s), "still ");
  ASSERT_TRUE(peer_b.Send("here"));
  EXPECT_EQ(client_b.Recv(4, 5s), "here");
  EXPECT_FALSE(weak_b.expired());

  auto lines = ts::EngineLinesSince(logs_, mark);
  ASSERT_GE(lines.size(), 1u) << logs_.Dump();
  EXPECT_EQ(lines[0].level, level_enum::err);
  EXPECT_EQ(lines[0].text, "Session error: deliberate failure");
  if (failing_relays) {
    EXPECT_EQ(logs_.Count("outbound destroy."), 1) << logs_.Dump();
  } else {
    // The request read ends with its error line: aborted when it was
    // pending, or a closed descriptor when the reply's completion was still
    // queued and started it after the close.
    EXPECT_EQ(logs_.CountContaining("Read first handshake error: "), 0) << logs_.Dump();
    EXPECT_EQ(logs_.CountContaining("Read SOCKS5 request error: "), 1) << logs_.Dump();
  }
  EXPECT_EQ(logs_.CountContaining("session destroy "), 1);

  client_b.Close();
  peer_b.Close();
  EXPECT_TRUE(ts::WaitUntil([&] { return weak_b.expired(); }, 5s)) << logs_.Dump();
}

INSTANTIATE_TEST_SUITE_P(Session, SessionError, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileRelaying" : "InTheHandshake"; });

// A completion queued before the close (a write that had finished, say)
// still runs after it and starts the next step; the closed outbound must not
// arm its idle timer again, or the session would linger for another period.
TEST(ClosedOutbound, ArmsNoIdleTimer) {
  ts::LogCapture logs;
  ts::TempDir dir;
  ConfigHolder store(dir.path());
  asio::io_context io;
  auto session = std::make_shared<Session>(&store, &io);
  session->outbound = OutboundFactories().at("direct")(session.get(), &io, &session->socket, &session->timer,
                                                       &session->local_buffer, &session->remote_buffer);
  session->outbound->close();
  session->outbound->close();
  session->outbound->rearm_timer();
  const std::weak_ptr<Session> weak = session;
  session.reset();
  io.run_for(1s);
  EXPECT_TRUE(weak.expired()) << "a timer wait still holds the session";
  EXPECT_EQ(logs.Count("outbound destroy."), 1) << "close acts once";
}

// ------------------------------------------------------------ the accept loop

TEST(AcceptLoop, GoesOnAfterErrorsRaisedInsideIt) {
  ts::LogCapture logs;
  ts::InProcessListener listener;
  ts::RawListener target;
  asio::io_context& io = listener.io();
  ConfigHolder& store = listener.store();

  // An error in a session's callback, and one that no session holds.
  asio::post(io, [&io, &store] {
    auto session = std::make_shared<Session>(&store, &io);
    asio::post(io, session->guarded([] { throw std::runtime_error("deliberate failure"); }));
  });
  asio::post(io, [] { throw std::runtime_error("stray failure"); });
  // The session's callback is posted from the first handler, so it runs
  // after the stray one.
  ASSERT_TRUE(ts::WaitUntil(
      [&] { return logs.CountContaining("stray failure") == 1 && logs.CountContaining("deliberate failure") == 1; },
      5s))
      << logs.Dump();
  EXPECT_TRUE(logs.Has(level_enum::err, "Session error: deliberate failure")) << logs.Dump();
  EXPECT_TRUE(logs.Has(level_enum::err, "Listener callback error: stray failure")) << logs.Dump();

  // The made-up session is gone too (destroyed == created - 1 with one
  // connection's worth: the session made above).
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, 1)) << logs.Dump();
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "");
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, 2)) << logs.Dump();
}

TEST(AcceptLoop, PortInUseFailsAtBindAndTheFirstListenerStaysUp) {
  ts::LogCapture logs;
  ts::InProcessListener listener;
  ts::TempDir dir;
  ConfigHolder other(dir.path());
  other.listen_port = listener.port();
  asio::io_context io;
  try {
    RunProxyServer(&other, io);
    FAIL() << "a second listener on the same port must not start";
  } catch (const ListenerError& e) {
    EXPECT_EQ(e.step, "bind");
    EXPECT_EQ(e.code, asio::error::address_in_use);
    EXPECT_NE(std::string(e.what()).find(e.code.message()), std::string::npos) << e.what();
  }
  ts::RawListener target;
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "");
}

fs::path BinDir() {
  if (const char* dir = std::getenv("QUILL_BIN_DIR")) return dir;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// CPU seconds (user + system) a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With its descriptors used up, the listener cannot accept: it must wait
// instead of retrying in a busy loop, and serve again once descriptors are
// free. The headless listener runs with a limit of 32 descriptors.
TEST(AcceptLoop, OutOfDescriptorsPausesAndRecovers) {
  ts::TempDir dir, config;
  const fs::path headless = BinDir() / "quillmere-headless";
  auto server = ts::StartServer(
      [&](uint16_t port) {
        return std::vector<std::string>{"sh", "-c",
                                        "ulimit -n 32 && exec " + headless.string() + " " + config.path().string() +
                                            " " + std::to_string(port) + " info"};
      },
      dir.path(), "headless");

  // Clients that hold their connections (handshakes pending, 5 s each) until
  // the listener has none left to give.
  std::vector<ts::RawConnection> flood;
  for (int i = 0; i < 48; ++i) flood.push_back(ts::RawConnection::Connect(server.port));
  std::this_thread::sleep_for(500ms);
  const double cpu_start = CpuSeconds(server.process.pid());
  std::this_thread::sleep_for(2s);
  const double cpu_used = CpuSeconds(server.process.pid()) - cpu_start;
  EXPECT_LT(cpu_used, 0.5) << "the accept loop spins while out of descriptors\n" << ts::LogTail(server.process.Log());

  flood.clear();
  ts::RawListener target;
  std::string result;
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        result = ts::RelayRoundTrip(server.port, target);
        return result.empty();
      },
      10s))
      << result << "\n"
      << server.process.Log();
}

}  // namespace
