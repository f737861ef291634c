#include "conntest/connectivity_tester.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509err.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include "config/config_holder.h"
#include "conntest/network_test_event.h"
#include "conntest/probe_target.h"
#include "tests/support/http_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_util.h"
#include "tests/support/ss_server.h"
#include "tests/support/temp_dir.h"

// Lets a test make the TLS set-up of a Trojan outbound fail the way a broken
// trust store would: no environment makes OpenSSL 3 refuse its default
// verify paths, so the call is interposed here and passed through otherwise.
namespace {
std::atomic<bool> fail_default_verify_paths{false};
}

extern "C" int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  if (fail_default_verify_paths) {
    ERR_raise(ERR_LIB_X509, X509_R_LOADING_DEFAULTS);
    return 0;
  }
  using Real = int (*)(SSL_CTX*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SSL_CTX_set_default_verify_paths"));
  return real != nullptr ? real(ctx) : 0;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// wxWidgets (base, no GUI) for the whole run, set up on the main thread,
// with one event loop for every wait of the run: a tester thread that queues
// a result wakes the running loop up, and may still be inside that call when
// the wait it ended is over, so the loop must not go with the wait.
class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    init_ = std::make_unique<wxInitializer>();
    ASSERT_TRUE(init_->IsOk()) << "wxWidgets did not initialize";
    loop_ = std::make_unique<wxConsoleEventLoop>();  // base library only: no GUI loop here
  }
  void TearDown() override {
    loop_.reset();
    init_.reset();
  }

  static wxConsoleEventLoop& Loop() { return *loop_; }

 private:
  std::unique_ptr<wxInitializer> init_;
  static inline std::unique_ptr<wxConsoleEventLoop> loop_;
};
[[maybe_unused]] ::testing::Environment* const wx_environment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// What the sink saw of one event, and of a clone made from it.
struct Delivered {
  wxEventType type = wxEVT_NULL;
  int id = -1;
  bool on_main_thread = false;
  std::thread::id thread;
  TestResult result;
  wxEventType clone_type = wxEVT_NULL;
  int clone_id = -1;
  TestResult clone_result;
};

// Stands in for the server list: records every result event it handles.
class ResultSink : public wxEvtHandler {
 public:
  ResultSink() { Bind(wxEventTypeTag<wxNetworkTestEvent>(wxEVT_NETWORK_TEST), &ResultSink::OnResult, this); }
  std::vector<Delivered> received;

 private:
  void OnResult(wxNetworkTestEvent& event) {
    Delivered d;
    d.type = event.GetEventType();
    d.id = event.GetId();
    d.on_main_thread = wxIsMainThread();
    d.thread = std::this_thread::get_id();
    d.result = event.result;
    std::unique_ptr<wxEvent> clone(event.Clone());
    d.clone_type = clone->GetEventType();
    d.clone_id = clone->GetId();
    if (auto* typed = dynamic_cast<wxNetworkTestEvent*>(clone.get())) d.clone_result = typed->result;
    received.push_back(std::move(d));
  }
};

// Runs a real event loop on this thread until `done` holds or `limit` passes.
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  wxConsoleEventLoop& loop = WxEnvironment::Loop();
  wxTimer tick;
  tick.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (done() || Clock::now() >= deadline) loop.Exit();
  });
  tick.Start(5);
  loop.Run();
  tick.Stop();
  return done();
}

// Runs the loop for the whole of `span`: for checking that nothing arrives.
void RunLoopFor(std::chrono::milliseconds span) {
  RunLoopUntil([] { return false; }, span);
}

void ExpectSameResult(const TestResult& a, const TestResult& b) {
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.dns_ms, b.dns_ms);
  EXPECT_EQ(a.tcp_ms, b.tcp_ms);
  EXPECT_EQ(a.tls_ms, b.tls_ms);
  EXPECT_EQ(a.total_ms, b.total_ms);
  EXPECT_EQ(a.response, b.response);
}

// A TCP port that accepts connections (the kernel completes them) and never
// sends a byte: a server that does not answer.
struct SilentServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class ConnectivityTesterTest : public ::testing::Test {
 protected:
  void SetUp() override { main_thread = std::this_thread::get_id(); }
  void TearDown() override {
    fail_default_verify_paths = false;
    SetProbeTarget(ProbeTarget{});
  }

  std::int32_t AddEntry(const std::string& type, const std::string& server, std::uint32_t port,
                        const std::string& cipher = "aes-128-gcm", const std::string& password = "secret") {
    std::lock_guard<std::mutex> lock(store.mutex);
    auto* proxies = store.program_config.mutable_proxy_config()->mutable_proxies();
    auto* entry = proxies->Add();
    entry->set_name("entry " + std::to_string(proxies->size()));
    entry->set_type(type);
    entry->set_server(server);
    entry->set_port(port);
    if (type == "trojan") {
      entry->mutable_trojan()->set_password(password);
    } else {
      entry->mutable_shadowsocks()->set_cipher(cipher);
      entry->mutable_shadowsocks()->set_password(password);
    }
    return proxies->size() - 1;
  }

  const Delivered* ForIndex(std::int32_t index) const {
    for (const auto& d : sink.received)
      if (d.result.index == index) return &d;
    return nullptr;
  }

  // Declared so that the tester goes first: its thread is joined before the
  // sink, the store and the log capture disappear.
  testsupport::LogCapture log;
  testsupport::TempDir dir;
  ConfigHolder store{dir.path()};
  ResultSink sink;
  std::thread::id main_thread;
};

// A working Shadowsocks server: the call returns at once, and the result
// arrives later, on the main thread, as one event with the type, the id 0 and
// every field of the result, in the clone too.
TEST_F(ConnectivityTesterTest, DeliversTheWholeResultOnTheMainThread) {
  testsupport::HttpTarget http;
  testsupport::SsServer server("chacha20-ietf-poly1305", "delivery-pass");
  SetProbeTarget({"localhost", http.port()});
  AddEntry("direct", "", 0);
  const auto index = AddEntry("shadowsocks", "127.0.0.1", server.port(), server.cipher(), server.password());

  ConnectivityTester tester(&store);
  tester.SetEventSink(&sink);
  tester.StartConnectivityTest(index);
  EXPECT_TRUE(sink.received.empty()) << "delivered inside the call";

  ASSERT_TRUE(RunLoopUntil([&] { return !sink.received.empty(); }, 10s)) << log.Dump() << server.Log();
  RunLoopFor(100ms);
  ASSERT_EQ(sink.received.size(), 1u);
  const Delivered& d = sink.received[0];
  EXPECT_EQ(d.type, wxEVT_NETWORK_TEST);
  EXPECT_NE(d.type, wxEVT_NULL);
  EXPECT_EQ(d.id, 0);
  EXPECT_TRUE(d.on_main_thread);
  EXPECT_EQ(d.thread, main_thread);

  const TestResult& r = d.result;
  EXPECT_EQ(r.index, index);
  EXPECT_EQ(r.code, Success) << r.message << "\n" << log.Dump() << server.Log() << http.Log();
  EXPECT_EQ(r.message, "SUCCESS: " + std::to_string(r.total_ms) + "ms") << server.Log() << http.Log();
  EXPECT_EQ(r.response, "Connected to server successfully") << server.Log() << http.Log();
  EXPECT_EQ(r.tls_ms, 0);
  EXPECT_GE(r.dns_ms, 0);
  EXPECT_GE(r.tcp_ms, 0);
  EXPECT_GE(r.total_ms, r.dns_ms + r.tcp_ms);

  EXPECT_EQ(d.clone_type, wxEVT_NETWORK_TEST);
  EXPECT_EQ(d.clone_id, 0);
  ExpectSameResult(d.clone_result, r);
  EXPECT_EQ(log.Count("update connectivity result"), 1);
}

// Only "shadowsocks" and "trojan" are probed, each by its own probe; every
// other type (exact bytes) ends without a result or a log line.
TEST_F(ConnectivityTesterTest, OnlyShadowsocksAndTrojanEntriesAreProbed) {
  const auto refused = testsupport::FreePort();
  std::vector<std::int32_t> silent;
  for (const char* type : {"ss", "direct", "", "Shadowsocks", "trojan ", "reject"})
    silent.push_back(AddEntry(type, "127.0.0.1", refused));
  const auto ss = AddEntry("shadowsocks", "127.0.0.1", refused);
  const auto trojan = AddEntry("trojan", "127.0.0.1", refused);

  ConnectivityTester tester(&store);
  tester.SetEventSink(&sink);
  // The loop runs them in order, so the silent ones are long done when the
  // two refused probes have delivered.
  for (auto index : silent) tester.StartConnectivityTest(index);
  tester.StartConnectivityTest(ss);
  tester.StartConnectivityTest(trojan);

  ASSERT_TRUE(RunLoopUntil([&] { return sink.received.size() >= 2; }, 10s)) << log.Dump();
  RunLoopFor(300ms);
  ASSERT_EQ(sink.received.size(), 2u) << log.Dump();

  const Delivered* s = ForIndex(ss);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->result.code, ConnectionRefused);
  EXPECT_EQ(s->result.message, "Connection refused");

  const Delivered* t = ForIndex(trojan);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->result.code, ConnectionRefused);
  EXPECT_EQ(t->result.message, "TCP connection error: Connection refused");
  EXPECT_EQ(log.Count("update connectivity result"), 2);
}

// Two tests at once run interleaved and deliver in the order they finish,
// each with its own row; the slow one does not hold up the call.
TEST_F(ConnectivityTesterTest, ConcurrentTestsDeliverInTheOrderTheyFinish) {
  SilentServer silent;
  const auto slow = AddEntry("shadowsocks", "127.0.0.1", silent.port());
  const auto fast = AddEntry("shadowsocks", "127.0.0.1", testsupport::FreePort());

  ConnectivityTester tester(&store);
  tester.SetEventSink(&sink);
  const auto start = Clock::now();
  tester.StartConnectivityTest(slow);
  const auto call = Clock::now() - start;
  tester.StartConnectivityTest(fast);
  // The slow test needs a 1500 ms step limit to end; the call must not.
  EXPECT_LT(call, 500ms);

  ASSERT_TRUE(RunLoopUntil([&] { return sink.received.size() >= 2; }, 10s)) << log.Dump();
  ASSERT_EQ(sink.received.size(), 2u);
  EXPECT_EQ(sink.received[0].result.index, fast);
  EXPECT_EQ(sink.received[0].result.code, ConnectionRefused);
  EXPECT_EQ(sink.received[1].result.index, slow);
  EXPECT_EQ(sink.received[1].result.code, ReadFailed) << sink.received[1].result.message;
  for (const auto& d : sink.received) EXPECT_EQ(d.thread, main_thread);
}

// An outbound that cannot be built: code 10 with the error's text, no times,
// and the "Exception: " line on standard error.
TEST_F(ConnectivityTesterTest, OutboundThatCannotBeBuiltGivesOtherError) {
  AddEntry("direct", "", 0);
  const auto index = AddEntry("trojan", "127.0.0.1", testsupport::FreePort());
  fail_default_verify_paths = true;

  ConnectivityTester tester(&store);
  tester.SetEventSink(&sink);
  ::testing::internal::CaptureStderr();
  tester.StartConnectivityTest(index);
  const bool arrived = RunLoopUntil([&] { return !sink.received.empty(); }, 10s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived) << log.Dump();
  ASSERT_EQ(sink.received.size(), 1u);

  const TestResult& r = sink.received[0].result;
  EXPECT_EQ(r.index, index);
  EXPECT_EQ(r.code, OtherError);
  EXPECT_EQ(r.message.rfind("set_default_verify_paths", 0), 0u) << r.message;
  EXPECT_EQ(r.dns_ms, 0);
  EXPECT_EQ(r.tcp_ms, 0);
  EXPECT_EQ(r.tls_ms, 0);
  EXPECT_EQ(r.total_ms, 0);
  EXPECT_EQ(r.response, "");
  EXPECT_NE(err.find("Exception: " + r.message + "\n"), std::string::npos) << "stderr: " << err;
  // Nothing was attempted on the network.
  EXPECT_EQ(log.CountContaining("Resolving"), 0) << log.Dump();
}

// A row that is not in the list when the test reads it (deleted meanwhile):
// nothing past the list is read, and the user still gets an answer.
TEST_F(ConnectivityTesterTest, RowThatNoLongerExistsGivesOtherError) {
  AddEntry("shadowsocks", "127.0.0.1", testsupport::FreePort());
  const std::int32_t rows[] = {1, 7, -1};

  ConnectivityTester tester(&store);
  tester.SetEventSink(&sink);
  for (auto row : rows) tester.StartConnectivityTest(row);

  ASSERT_TRUE(RunLoopUntil([&] { return sink.received.size() >= 3; }, 10s)) << log.Dump();
  ASSERT_EQ(sink.received.size(), 3u);
  for (auto row : rows) {
    SCOPED_TRACE(row);
    const Delivered* d = ForIndex(row);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->result.code, OtherError);
    EXPECT_EQ(d->result.message, "Server no longer exists");
    EXPECT_EQ(d->result.total_ms, 0);
    EXPECT_EQ(d->result.response, "");
  }
}

// Stop with a test in flight returns without waiting for it, and nothing is
// delivered afterwards, not even for tests started after the stop.
TEST_F(ConnectivityTesterTest, StopWithATestInFlightDeliversNothingAfterwards) {
  SilentServer silent;
  const auto index = AddEntry("shadowsocks", "127.0.0.1", silent.port());

  auto tester = std::make_unique<ConnectivityTester>(&store);
  tester->SetEventSink(&sink);
  tester->StartConnectivityTest(index);
  // In flight: the probe waits for a reply that never comes (1500 ms limit).
  ASSERT_TRUE(RunLoopUntil([&] { return log.CountContaining("Reading response from server") > 0; }, 10s))
      << log.Dump();

  const auto start = Clock::now();
  tester->Stop();
  EXPECT_LT(Clock::now() - start, 1000ms) << "Stop waited for the test";
  tester->StartConnectivityTest(index);
  tester->Stop();  // a second call is harmless

  RunLoopFor(2500ms);
  EXPECT_TRUE(sink.received.empty());
  EXPECT_EQ(log.Count("update connectivity result"), 0);
  tester.reset();  // destroys the abandoned test
  RunLoopFor(100ms);
  EXPECT_TRUE(sink.received.empty());
}

// Without an event sink a result is dropped; the tester goes on working.
TEST_F(ConnectivityTesterTest, ResultWithoutSinkIsDropped) {
  const auto index = AddEntry("shadowsocks", "127.0.0.1", testsupport::FreePort());
  ConnectivityTester tester(&store);
  tester.StartConnectivityTest(index);
  ASSERT_TRUE(RunLoopUntil([&] { return log.Count("update connectivity result") == 1; }, 10s)) << log.Dump();
  RunLoopFor(100ms);

  tester.SetEventSink(&sink);
  tester.StartConnectivityTest(index);
  ASSERT_TRUE(RunLoopUntil([&] { return !sink.received.empty(); }, 10s)) << log.Dump();
  RunLoopFor(100ms);
  EXPECT_EQ(sink.received.size(), 1u);
}

}  // namespace
