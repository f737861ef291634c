// The DNS step of a connectivity probe ends at its time limit, not when a
// slow name service answers at last: the look-up is cancelled at the limit
// and the probe's I/O context has nothing left to wait for. The slow name
// service is this executable's own getaddrinfo (tests/support/slow_lookup).

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "config/config_holder.h"
#include "conntest/test_result.h"
#include "proxy/session.h"
#include "proxy/shadowsocks.h"
#include "proxy/trojan.h"
#include "tests/conntest/probe_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/slow_lookup.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ProbeRun {
  std::optional<TestResult> result;
  Clock::duration finished{};  // when the probe gave its result
  Clock::duration idle{};      // when its I/O context had nothing left to do
};

// Runs `probe` of an outbound of `Kind` for the one entry of a fresh store,
// as the tester does.
template <class Kind>
ProbeRun RunProbe(const AppConfig::Proxy& entry, asio::awaitable<TestResult> (Kind::*probe)(std::int32_t)) {
  ts::ProbeHarness<Kind> harness({entry});
  ProbeRun run;
  const auto start = Clock::now();
  asio::co_spawn(harness.io, ((*harness.outbound).*probe)(0), [&](std::exception_ptr error, TestResult result) {
    run.finished = Clock::now() - start;
    if (!error) run.result = result;
  });
  harness.io.run_for(20s);
  run.idle = Clock::now() - start;
  return run;
}

struct LimitCase {
  const char* name;
  std::chrono::milliseconds limit;
  std::string error_line;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SlowServerName : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SlowServerName, DnsStepEndsAtItsLimit) {
  const LimitCase& c = GetParam();
  ts::SetSlowLookupDelay(8s);
  ts::LogCapture logs;
  AppConfig::Proxy entry;
  entry.set_name("probe");
  entry.set_server(ts::kSlowName);
  entry.set_port(443);
  ProbeRun run;
  if (std::string(c.name) == "Shadowsocks") {
    entry.set_type("shadowsocks");
    entry.mutable_shadowsocks()->set_cipher("aes-128-gcm");
    entry.mutable_shadowsocks()->set_password("probe-secret");
    run = RunProbe(entry, &Shadowsocks::shadowsocks_test);
  } else {
    entry.set_type("trojan");
    entry.mutable_trojan()->set_password("probe-secret");
    run = RunProbe(entry, &Trojan::trojan_test);
  }
  ASSERT_TRUE(run.result.has_value()) << logs.Dump();
  const TestResult& r = *run.result;
  const std::string timed_out = std::error_code(asio::error::timed_out).message();
  EXPECT_EQ(r.code, DnsFailed) << r.message;
  EXPECT_EQ(r.message, "DNS resolution failed: " + timed_out);
  EXPECT_EQ(r.dns_ms, 0);
  EXPECT_GE(run.finished, c.limit - 50ms);
  EXPECT_LT(run.finished, c.limit + 1s) << "the step waited for the look-up";
  EXPECT_LT(run.idle, c.limit + 1s) << "the I/O context waited for the look-up";
  EXPECT_EQ(logs.Count(c.error_line + timed_out), 1) << logs.Dump();
  EXPECT_GE(ts::SlowLookupsInFlight(), 1) << "the look-up itself still sleeps";
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SlowServerName,
    ::testing::Values(LimitCase{"Shadowsocks", 1500ms, "Shadowsocks proxy server test DNS resolution failed: "},
                      LimitCase{"Trojan", 3000ms, "[Trojan Test 0] DNS resolution failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
