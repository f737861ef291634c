// The direct relay end to end: curl as the SOCKS5 client against a local HTTP
// server, and scripted clients and targets for the ends of streams, the idle
// timer and the look-up and connect failures. Everything stays on loopback.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/curl.h"
#include "tests/support/http_target.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/slow_lookup.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using spdlog::level::level_enum;

constexpr size_t kBig = size_t{64} << 20;

class Relay : public ::testing::Test {
 protected:
  // A client through the endpoint to `host`:`port`, and the target's side of
  // it when the target is ours.
  ts::RawConnection Open(const std::string& host, uint16_t port) {
    ++connections;
    ts::RawConnection c = ts::RawConnection::Connect(listener.port());
    EXPECT_EQ(ts::Socks5Connect(c, host, port), "");
    return c;
  }

  std::vector<std::string> TextsSince(std::size_t mark, level_enum level) {
    std::vector<std::string> out;
    for (const auto& l : ts::EngineLinesSince(logs, mark))
      if (l.level == level) out.push_back(l.text);
    return out;
  }

  // curl as it comes (it offers two methods: no authentication and GSSAPI),
  // letting the proxy resolve the name.
  ts::CurlResult Curl(std::vector<std::string> args) {
    ++connections;
    std::vector<std::string> argv{"--socks5-hostname", "127.0.0.1:" + std::to_string(listener.port()), "--fail"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ts::Curl(argv, 120s);
  }

  void ExpectCleanEnd() {
    EXPECT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
    EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{}) << logs.Dump();
    EXPECT_EQ(logs.Count("outbound destroy."), connections) << "each outbound closes once";
  }

  ts::LogCapture logs;
  ts::InProcessListener listener;
  int connections = 0;
};

// ------------------------------------------------------------ curl against an HTTP server

class RelayWithCurl : public Relay {
 protected:
  std::string Url(const std::string& path) { return http.Url(path, "localhost"); }
  ts::HttpTarget http;
  ts::TempDir work;
};

TEST_F(RelayWithCurl, SmallPage) {
  const std::string page = "<html><body>Quillmere relay test page</body></html>\n";
  ts::WriteFile(http.dir() / "page.html", page);
  auto r = Curl({"--output", (work / "page.html").string(), Url("page.html")});
  ASSERT_TRUE(r.ok()) << r.err << "\n" << logs.Dump();
  EXPECT_EQ(ts::ReadFile(work / "page.html"), page) << http.Log() << logs.Dump();
  ExpectCleanEnd();
  EXPECT_EQ(logs.Count("connect remote server: localhost:" + std::to_string(http.port())), 1);
}

// The other way of asking curl for remote name resolution: a socks5h:// proxy.
TEST_F(RelayWithCurl, SmallPageWithTheProxyGivenAsSocks5hUrl) {
  const std::string page = "<html><body>through socks5h</body></html>\n";
  ts::WriteFile(http.dir() / "page.html", page);
  ++connections;
  auto r = ts::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(listener.port()), "--fail", "--output",
                     (work / "page.html").string(), Url("page.html")},
                    60s);
  ASSERT_TRUE(r.ok()) << r.err << "\n" << logs.Dump();
  EXPECT_EQ(ts::ReadFile(work / "page.html"), page) << http.Log() << logs.Dump();
  ExpectCleanEnd();
}

// A two-character name, common on a local network, is served as any other.
TEST_F(RelayWithCurl, TwoCharacterNameArrivesIntact) {
  const std::string body = ts::RandomBytes(300000, 303);
  ts::WriteFile(http.dir() / "short.bin", body);
  auto r = Curl({"--output", (work / "short.bin").string(), http.Url("short.bin", ts::kTwoCharacterName)});
  ASSERT_TRUE(r.ok()) << r.err << "\n" << logs.Dump();
  EXPECT_TRUE(ts::ReadFile(work / "short.bin") == body) << http.Log() << logs.Dump();
  ExpectCleanEnd();
  EXPECT_EQ(logs.Count("connect remote server: " + std::string(ts::kTwoCharacterName) + ":" +
                       std::to_string(http.port())),
            1);
}

// git fetches through curl, so it greets with two methods as well: a clone
// of a small repository that a plain HTTP server serves (the dumb protocol:
// a bare repository with its info files, fetched file by file).
TEST_F(RelayWithCurl, GitCloneThroughSocks5h) {
  ts::EnvChanges env = ts::WithoutProxyVariables();
  env["HOME"] = work.path().string();
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_TERMINAL_PROMPT"] = "0";
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    ts::CommandResult r = ts::RunCommandCapture(args, 60s, env);
    std::string command;
    for (const auto& a : args) command += a + " ";
    EXPECT_TRUE(r.ok()) << command << "\n" << r.out << r.err;
    return r;
  };
  const fs::path source = work / "source";
  const fs::path bare = http.dir() / "small.git";
  git({"-c", "init.defaultBranch=main", "init", "-q", source.string()});
  ts::WriteFile(source / "README", "a small repository\n");
  const std::string sha = ts::WriteRandomFile(source / "data.bin", 256 << 10, 303);
  git({"-C", source.string(), "add", "."});
  git({"-C", source.string(), "-c", "user.name=Test", "-c", "user.email=test@localhost", "commit", "-q", "-m",
       "first"});
  git({"clone", "-q", "--bare", source.string(), bare.string()});
  git({"-C", bare.string(), "update-server-info"});
  ASSERT_FALSE(HasFailure());

  const fs::path clone = work / "clone";
  auto r = git({"-c", "http.proxy=socks5h://127.0.0.1:" + std::to_string(listener.port()), "clone", "-q",
                Url("small.git"), clone.string()});
  ASSERT_TRUE(r.ok()) << r.err << "\n" << http.Log() << logs.Dump();
  EXPECT_EQ(ts::ReadFile(clone / "README"), "a small repository\n") << http.Log();
  EXPECT_EQ(ts::Sha256File(clone / "data.bin"), sha) << http.Log();
  EXPECT_EQ(git({"-C", clone.string(), "rev-parse", "HEAD"}).out,
            git({"-C", source.string(), "rev-parse", "HEAD"}).out);

  // Every connection git made went through the endpoint and ended cleanly.
  EXPECT_GE(logs.Count("connect remote server: localhost:" + std::to_string(http.port())), 1) << logs.Dump();
  EXPECT_TRUE(ts::WaitUntil(
      [&] {
        auto c = ts::CountSessions(logs);
        return c.created == c.destroyed + 1;
      },
      10s))
      << logs.Dump();
  EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{}) << logs.Dump();
}

TEST_F(RelayWithCurl, LargeDownloadArrivesIntact) {
  const std::string sha = ts::WriteRandomFile(http.dir() / "big.bin", kBig, 101);
  auto r = Curl({"--output", (work / "big.bin").string(), Url("big.bin")});
  ASSERT_TRUE(r.ok()) << r.err << "\n" << logs.Dump();
  EXPECT_EQ(fs::file_size(work / "big.bin"), kBig) << http.Log();
  EXPECT_EQ(ts::Sha256File(work / "big.bin"), sha) << http.Log();
  ExpectCleanEnd();
}

TEST_F(RelayWithCurl, LargeUploadArrivesIntact) {
  const std::string sha = ts::WriteRandomFile(work / "up.bin", kBig, 202);
  // "Expect:" keeps curl from waiting for a 100 Continue first.
  auto r = Curl({"-H", "Expect:", "-H", "Content-Type: application/octet-stream", "--data-binary",
                 "@" + (work / "up.bin").string(), Url("upload")});
  ASSERT_TRUE(r.ok()) << r.err << "\n" << logs.Dump();
  auto reply = ts::ParseUploadReply(r.out);
  ASSERT_TRUE(reply.has_value()) << r.out << "\n" << http.Log();
  EXPECT_EQ(reply->bytes, kBig) << http.Log();
  EXPECT_EQ(reply->sha256, sha) << http.Log();
  ExpectCleanEnd();
}

// ------------------------------------------------------------ ends of streams

class RelayToScriptedTarget : public Relay {
 protected:
  // A client connected through the relay, and the target's side of it.
  void Connect() {
    client = Open("localhost", target.port());
    auto accepted = target.Accept(5s);
    ASSERT_TRUE(accepted.has_value()) << logs.Dump();
    peer = std::move(*accepted);
  }

  ts::RawListener target;
  ts::RawConnection client;
  ts::RawConnection peer;
};

TEST_F(RelayToScriptedTarget, ClientEndsFirstAndTheTargetsReplyStillArrives) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(client.Send("request"));
  client.ShutdownSend();
  std::string got;
  EXPECT_EQ(peer.WaitEnd(5s, &got), ts::PeerEnd::Closed) << "the target sees the end of its input";
  EXPECT_EQ(got, "request");

  // The answer comes after the end, and in pieces.
  ASSERT_TRUE(peer.Send("reply, "));
  EXPECT_EQ(client.Recv(7, 5s), "reply, ");
  ASSERT_TRUE(peer.Send("after the end"));
  EXPECT_EQ(client.Recv(13, 5s), "after the end");
  EXPECT_EQ(client.WaitEnd(300ms), ts::PeerEnd::StillOpen) << "open while the target has not ended";

  peer.Close();
  EXPECT_EQ(client.WaitEnd(5s), ts::PeerEnd::Closed);
  ExpectCleanEnd();
}

TEST_F(RelayToScriptedTarget, TargetEndsFirstAndTheClientMayStillSend) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(peer.Send("banner"));
  peer.ShutdownSend();
  std::string got;
  EXPECT_EQ(client.WaitEnd(5s, &got), ts::PeerEnd::Closed) << "the client sees the end of its input";
  EXPECT_EQ(got, "banner");

  for (const std::string piece : {"late ", "bytes ", "arrive"}) {
    ASSERT_TRUE(client.Send(piece));
    EXPECT_EQ(peer.Recv(piece.size(), 5s), piece);
  }
  EXPECT_EQ(peer.WaitEnd(300ms), ts::PeerEnd::StillOpen) << "open while the client has not ended";

  client.ShutdownSend();
  EXPECT_EQ(peer.WaitEnd(5s), ts::PeerEnd::Closed);
  ExpectCleanEnd();
}

// ------------------------------------------------------------ idle timer (about 12 s each)

struct Direction {
  const char* name;
  bool from_target;
};

void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

class SteadyTraffic : public RelayToScriptedTarget, public ::testing::WithParamInterface<Direction> {};

// One byte a second in one direction only keeps the connection open past the
// 5-second idle time; once it stops, with a read pending on both sides, the
// idle timer closes both ends about 5 seconds after the last byte.
TEST_P(SteadyTraffic, KeepsItOpenAndSilenceThenClosesIt) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ts::RawConnection& sender = GetParam().from_target ? peer : client;
  ts::RawConnection& receiver = GetParam().from_target ? client : peer;
  for (int i = 0; i < 7; ++i) {
    const std::string byte(1, static_cast<char>('a' + i));
    ASSERT_TRUE(sender.Send(byte)) << "second " << i;
    ASSERT_EQ(receiver.Recv(1, 3s), byte) << "second " << i << "\n" << logs.Dump();
    if (i < 6) std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(logs.Count("outbound IO timer expired."), 0) << logs.Dump();

  const std::size_t mark = logs.Lines().size();
  const auto last = Clock::now();
  EXPECT_EQ(client.WaitEnd(12s), ts::PeerEnd::Closed);
  const auto waited = Clock::now() - last;
  EXPECT_EQ(peer.WaitEnd(5s), ts::PeerEnd::Closed);
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 9s);
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  EXPECT_EQ(TextsSince(mark, level_enum::trace),
            (std::vector<std::string>{"outbound IO timer expired.", "outbound destroy."}));
  EXPECT_EQ(TextsSince(mark, level_enum::err), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Relay, SteadyTraffic,
                         ::testing::Values(Direction{"ClientToTarget", false}, Direction{"TargetToClient", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ look-up and connect failures

// A target whose accept queue is full drops the connect's SYN, so the connect
// stays pending: the idle timer ends it after 5 s, and the cancelled connect
// then reports its error.
TEST_F(Relay, IdleTimeOutWhileTheConnectIsPending) {
  ts::RawListener full("127.0.0.1", 0, 0);
  ts::RawConnection queued = ts::RawConnection::Connect(full.port());
  const std::size_t mark = logs.Lines().size();
  ts::RawConnection client = Open("localhost", full.port());
  const auto start = Clock::now();
  EXPECT_EQ(client.WaitEnd(12s), ts::PeerEnd::Closed);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 9s);
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  std::vector<std::string> lines;
  for (const auto& l : ts::EngineLinesSince(logs, mark))
    if (l.level != level_enum::debug) lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "outbound IO timer expired.", "outbound destroy.",
                       "Connect remote server error: " + std::error_code(asio::error::operation_aborted).message()}));
}

// "a..b" has an empty label: the C library refuses it before building a DNS
// query (under strace no socket is opened for the look-up), so the failure
// stays on this machine.
TEST_F(Relay, UnresolvableNameIsClosedWithOneErrorLine) {
  const std::size_t mark = logs.Lines().size();
  ts::RawConnection client = Open("a..b", 80);  // the success reply comes all the same
  std::string more;
  EXPECT_EQ(client.WaitEnd(5s, &more), ts::PeerEnd::Closed);
  EXPECT_EQ(more, "");
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  const auto errors = TextsSince(mark, level_enum::err);
  ASSERT_EQ(errors.size(), 1u) << logs.Dump();
  EXPECT_EQ(errors[0].rfind("Resolve remote server error: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[0], "Resolve remote server error: " + std::error_code(asio::error::host_not_found).message());
  EXPECT_EQ(TextsSince(mark, level_enum::info), std::vector<std::string>{});
  EXPECT_EQ(logs.Count("outbound destroy."), 1);

  ++connections;
  ts::RawListener target;
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "");
}

// No name resolves to the loopback addresses (::1, 127.0.0.1): with neither
// listening, both connects are refused and one error line gives the last.
TEST_F(Relay, EveryAddressRefusingIsClosedWithOneErrorLine) {
  uint16_t closed_port;
  {
    ts::RawListener gone;
    closed_port = gone.port();
  }
  const std::size_t mark = logs.Lines().size();
  ++connections;
  ts::RawConnection client = ts::RawConnection::Connect(listener.port());
  ASSERT_TRUE(client.Send(std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(client.Recv(2, 5s), std::string("\x05\x00", 2));
  std::string request("\x05\x01\x00\x03\x00xxx", 8);
  request.push_back(static_cast<char>(closed_port >> 8));
  request.push_back(static_cast<char>(closed_port & 0xff));
  ASSERT_TRUE(client.Send(request));
  std::string got;
  EXPECT_EQ(client.WaitEnd(5s, &got), ts::PeerEnd::Closed);
  EXPECT_EQ(ts::Hex(got), ts::Hex(ts::kSocksSuccessReply));
  ASSERT_TRUE(ts::WaitSessionsEnded(logs, connections)) << logs.Dump();
  EXPECT_EQ(TextsSince(mark, level_enum::err),
            std::vector<std::string>{"Connect remote server error: " +
                                     std::make_error_code(std::errc::connection_refused).message()});
  EXPECT_EQ(logs.Count("outbound destroy."), 1);
}

// ------------------------------------------------------------ a name with two addresses

fs::path BinDir() {
  if (const char* dir = std::getenv("QUILL_BIN_DIR")) return dir;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// `unshare` making a mount namespace of its own: a user needs a user
// namespace as well, as its root, to mount in it.
std::vector<std::string> PrivateMounts(const std::string& command) {
  if (::geteuid() == 0) return {"unshare", "-m", "sh", "-c", command};
  return {"unshare", "-r", "-m", "sh", "-c", command};
}

// /etc/hosts here gives localhost only 127.0.0.1. The headless listener runs
// in a mount namespace of its own where /etc/hosts gives ::1 and then
// 127.0.0.1, as many systems do, and /etc/resolv.conf names 127.0.0.1 only,
// so no look-up can leave the machine. The target listens on 127.0.0.1 only:
// the refused ::1 must be passed over.
TEST(RelayFallThrough, NameWhoseFirstAddressRefusesConnectsThroughTheNext) {
  ts::TempDir dir;
  ts::WriteFile(dir / "hosts", "::1 localhost\n127.0.0.1 localhost\n");
  ts::WriteFile(dir / "resolv.conf", "nameserver 127.0.0.1\n");
  std::string probe;
  auto probed = ts::RunCommand(
      PrivateMounts("mount --bind " + (dir / "hosts").string() + " /etc/hosts && getent ahosts localhost"), 10s,
      &probe);
  if (!probed || *probed != 0) GTEST_SKIP() << "no private mount namespace here: " << probe;
  ASSERT_EQ(probe.substr(0, 3), "::1") << probe;

  ts::TempDir config;
  const fs::path headless = BinDir() / "quillmere-headless";
  auto server = ts::StartServer(
      [&](uint16_t port) {
        return PrivateMounts("mount --bind " + (dir / "hosts").string() + " /etc/hosts && mount --bind " +
                             (dir / "resolv.conf").string() + " /etc/resolv.conf && exec " + headless.string() + " " +
                             config.path().string() + " " + std::to_string(port) + " debug");
      },
      dir.path(), "headless");

  ts::RawListener target("127.0.0.1");
  EXPECT_EQ(ts::RelayRoundTrip(server.port, target), "") << server.process.Log();
  const std::string port = std::to_string(target.port());
  EXPECT_TRUE(ts::WaitUntil(
      [&] { return server.process.Log().find("connect remote server: localhost:" + port) != std::string::npos; }, 5s))
      << server.process.Log();
  const std::string log = server.process.Log();
  EXPECT_NE(log.find("Resolve localhost: ::1:" + port), std::string::npos) << log;
  EXPECT_EQ(log.find("Connect remote server error"), std::string::npos) << log;

  // With both refusing, one error line with the last refusal.
  const uint16_t gone = target.port();
  target.Close();
  ts::RawConnection client = ts::RawConnection::Connect(server.port);
  EXPECT_EQ(ts::Socks5Connect(client, "localhost", gone), "") << server.process.Log();
  EXPECT_EQ(client.WaitEnd(5s), ts::PeerEnd::Closed) << server.process.Log();
  const std::string refused =
      "Connect remote server error: " + std::make_error_code(std::errc::connection_refused).message();
  EXPECT_TRUE(ts::WaitUntil([&] { return server.process.Log().find(refused) != std::string::npos; }, 5s))
      << server.process.Log();
  const std::string after = server.process.Log();
  size_t lines = 0;
  for (size_t at = after.find("Connect remote server error"); at != std::string::npos;
       at = after.find("Connect remote server error", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << after;
}

}  // namespace
