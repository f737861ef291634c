// Name look-ups side by side: with sixteen slow look-ups in flight (a name
// service that answers when the test lets it), a connection whose name
// resolves at once is served at once, for every kind of outbound; the slow
// connections end by their idle timer, and their sessions go while the
// look-ups still sleep. Look-ups beyond the pool's threads queue; a stopped
// listener takes its waiting sessions with it. The slow name service is this
// executable's own getaddrinfo (tests/support/slow_lookup).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/name_resolver.h"
#include "tests/support/curl.h"
#include "tests/support/http_target.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"
#include "tests/support/slow_lookup.h"
#include "tests/support/ss_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trojan_server.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSlow = 16;
// Slow look-ups that last until the test releases them (at the latest when
// it ends): the idle timers end their connections first, however long the
// connects took. The delay is only a bound beyond any test.
class HeldLookups {
 public:
  HeldLookups() { ts::SetSlowLookupDelay(120s); }
  ~HeldLookups() { ts::ReleaseSlowLookups(); }
  HeldLookups(const HeldLookups&) = delete;
  HeldLookups& operator=(const HeldLookups&) = delete;
};

const std::string kAborted = std::error_code(asio::error::operation_aborted).message();

// The upstream side of one kind of outbound, with the entry that names its
// server.
class Upstream {
 public:
  explicit Upstream(const std::string& kind) : kind_(kind) {
    if (kind_ == "shadowsocks") {
      ss_.emplace("aes-128-gcm", "lookup-test");
    } else if (kind_ == "trojan") {
      pki_.emplace();
      trust_.emplace(pki_->ca_cert(), pki_->empty_cert_dir());  // before the engine makes its TLS context
      trojan_.emplace(1, std::vector<std::string>{"lookup-test"}, pki_->localhost());
    }
  }

  // The entry for a server named `server`; nothing for the straight route.
  std::optional<AppConfig::Proxy> Entry(const std::string& server) const {
    if (kind_ == "direct") return std::nullopt;
    AppConfig::Proxy entry = ts::MakeEntry(kind_ + " under test", kind_);
    entry.set_server(server);
    if (ss_) {
      entry.set_port(ss_->port());
      entry.mutable_shadowsocks()->set_cipher(ss_->cipher());
      entry.mutable_shadowsocks()->set_password(ss_->password());
    } else {
      entry.set_port(trojan_->port());
      entry.mutable_trojan()->set_password("lookup-test");
    }
    return entry;
  }

  // Whether the kind logs its look-up's outcome and its connect; Trojan
  // closes after a failed look-up without a line.
  bool LogsLookups() const { return kind_ != "trojan"; }

  // The server's log; nothing for the straight route.
  std::string Log() const {
    if (ss_) return ss_->Log();
    if (trojan_) return trojan_->Log();
    return {};
  }

 private:
  std::string kind_;
  std::optional<ts::SsServer> ss_;
  std::optional<ts::TestPki> pki_;
  std::optional<ts::ScopedTrust> trust_;
  std::optional<ts::TrojanServer> trojan_;
};

class SlowLookups : public ::testing::TestWithParam<std::string> {
 protected:
  SlowLookups() : upstream(GetParam()) {}

  // New connections go through the kind's entry for `server`.
  void Route(const std::string& server) {
    if (auto entry = upstream.Entry(server))
      listener.UseEntry(*entry);
    else
      listener.UseDirect();
  }

  HeldLookups held;
  ts::LogCapture logs;
  Upstream upstream;
  ts::InProcessListener listener;
  ts::HttpTarget http;
  ts::TempDir work;
};

TEST_P(SlowLookups, HoldUpNoOtherConnectionAndEndByTheIdleTimer) {
  // Sixteen connections whose names take until the test releases them (the
  // target's name, or the server's).
  Route(ts::kSlowName);
  ts::RawListener target;
  std::vector<ts::RawConnection> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(ts::RawConnection::Connect(listener.port()));
    ASSERT_EQ(ts::Socks5Connect(slow.back(), ts::kSlowName, target.port()), "");
  }
  const auto asked = Clock::now();
  ASSERT_TRUE(ts::WaitUntil([] { return ts::SlowLookupsInFlight() == kSlow; }, 5s))
      << ts::SlowLookupsInFlight() << " slow look-ups in flight\n"
      << logs.Dump();

  // A page from a name that resolves at once.
  Route("localhost");
  ts::WriteFile(http.dir() / "page.html", "served at once\n");
  // The slow look-ups last until they are released, so a fetch that waited
  // for them would not end at all.
  auto r = ts::CurlGetThroughSocks(listener.port(), http.Url("page.html", "localhost"), work / "page.html", 10s);
  ASSERT_TRUE(r.ok()) << r.err << "\n" << http.Log() << upstream.Log() << logs.Dump();
  EXPECT_EQ(ts::ReadFile(work / "page.html"), "served at once\n") << http.Log() << upstream.Log();
  EXPECT_EQ(ts::SlowLookupsInFlight(), kSlow) << "the fetch waited for the slow look-ups";

  // The idle timer ends each slow connection about 5 s after its request,
  // while its look-up still sleeps; its session goes then, not with the
  // look-up.
  for (auto& c : slow) EXPECT_EQ(c.WaitEnd(7s), ts::PeerEnd::Closed);
  const auto closed = Clock::now() - asked;
  EXPECT_GE(closed, 4500ms);
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, kSlow + 1, 1s)) << logs.Dump();
  EXPECT_EQ(ts::SlowLookupsInFlight(), kSlow) << "the sessions waited for their look-ups";
  EXPECT_EQ(logs.Count("outbound IO timer expired."), kSlow) << logs.Dump();
  EXPECT_EQ(logs.Count("Resolve remote server error: " + kAborted), upstream.LogsLookups() ? kSlow : 0)
      << logs.Dump();

  // The late answers are dropped: nothing is connected for them.
  ts::ReleaseSlowLookups();
  ASSERT_TRUE(ts::WaitUntil([] { return ts::SlowLookupsInFlight() == 0; }, 5s));
  EXPECT_FALSE(target.Accept(300ms).has_value());
  if (upstream.LogsLookups()) {
    EXPECT_EQ(logs.CountContaining("connect remote server: "), 1) << logs.Dump();
    EXPECT_EQ(logs.CountContaining("Resolve " + std::string(ts::kSlowName)), 0) << logs.Dump();
  }
  EXPECT_EQ(ts::CountSessions(logs).destroyed, kSlow + 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowLookups, ::testing::Values("direct", "shadowsocks", "trojan"),
                         [](const auto& info) { return info.param; });

// More slow look-ups than there are look-up threads: the rest wait in the
// queue, their idle timers close them all the same, and a look-up cancelled
// while it waits is never made.
TEST(SlowLookupsBeyondThePool, WaitInTheQueueAndEndByTheIdleTimer) {
  // The look-ups in flight last until every session has ended, so the queued
  // ones are cancelled while they wait.
  HeldLookups held;
  ts::LogCapture logs;
  ts::InProcessListener listener;
  constexpr int kThreads = static_cast<int>(kMaxLookupThreads);
  constexpr int kMany = kThreads + 8;
  std::vector<ts::RawConnection> slow;
  for (int i = 0; i < kMany; ++i) {
    slow.push_back(ts::RawConnection::Connect(listener.port()));
    ASSERT_EQ(ts::Socks5Connect(slow.back(), ts::kSlowName, 80), "");
  }
  ASSERT_TRUE(ts::WaitUntil([] { return ts::SlowLookupsInFlight() == kThreads; }, 5s)) << ts::SlowLookupsInFlight();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ts::SlowLookupsInFlight(), kThreads) << "more look-up threads than the pool has";

  for (auto& c : slow) EXPECT_EQ(c.WaitEnd(7s), ts::PeerEnd::Closed);
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, kMany, 1s)) << logs.Dump();
  EXPECT_EQ(logs.Count("outbound IO timer expired."), kMany);
  EXPECT_EQ(logs.Count("Resolve remote server error: " + kAborted), kMany) << logs.Dump();

  ts::ReleaseSlowLookups();
  ASSERT_TRUE(ts::WaitUntil([] { return ts::SlowLookupsInFlight() == 0; }, 5s))
      << ts::SlowLookupsInFlight() << " look-ups still in flight: a look-up cancelled in the queue was made";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ts::SlowLookupsInFlight(), 0) << "a look-up cancelled in the queue was made";
}

// The listener stops while look-ups are in flight: its I/O context goes,
// and with it every session that waited on a look-up; the look-ups that end
// later touch nothing of it (AddressSanitizer would tell).
TEST(SlowLookupsAtStop, SessionsGoWithTheListener) {
  ts::SetSlowLookupDelay(2s);
  ts::LogCapture logs;
  {
    ts::InProcessListener listener;
    std::vector<ts::RawConnection> slow;
    for (int i = 0; i < 4; ++i) {
      slow.push_back(ts::RawConnection::Connect(listener.port()));
      ASSERT_EQ(ts::Socks5Connect(slow.back(), ts::kSlowName, 80), "");
    }
    ASSERT_TRUE(ts::WaitUntil([] { return ts::SlowLookupsInFlight() == 4; }, 5s)) << logs.Dump();
  }
  const auto counts = ts::CountSessions(logs);
  EXPECT_EQ(counts.created, 5) << logs.Dump();
  EXPECT_EQ(counts.destroyed, counts.created) << "sessions outlived their listener\n" << logs.Dump();
  EXPECT_EQ(ts::SlowLookupsInFlight(), 4);
  ASSERT_TRUE(ts::WaitUntil([] { return ts::SlowLookupsInFlight() == 0; }, 5s));
  std::this_thread::sleep_for(200ms);  // room for a late answer to do harm
  EXPECT_EQ(logs.CountContaining("Resolve remote server error: "), 0) << logs.Dump();
}

}  // namespace
