#include "conntest/with_timeout.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "tests/support/net_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `body` as a coroutine on `io` and fails the test if it has not ended
// within `limit`; an exception it raises is rethrown here.
void RunCoroutine(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                  std::chrono::seconds limit = 10s) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "coroutine did not finish within " << limit.count() << " s";
  if (error) std::rethrow_exception(error);
}

// A connected loopback pair: `client` on the io_context under test, `peer`
// driven synchronously by the test.
struct LoopbackPair {
  explicit LoopbackPair(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), client(io), peer(io) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket peer;
};

// Wraps a step so the test can see when its completion has really run.
template <class R>
asio::awaitable<R> Observed(asio::awaitable<R> op, bool& completed, std::error_code& seen) {
  R r = co_await std::move(op);
  seen = std::get<0>(r);
  completed = true;
  co_return r;
}

// ASSERT_* cannot stand in a coroutine (they expand to `return`).
#define CO_REQUIRE(cond)                         \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "required: " #cond;         \
    co_return;                                   \
  }

// "value" or the error's message, for failure output.
template <class T>
std::string Describe(const std::variant<T, std::error_code>& r) {
  return r.index() == 0 ? "value" : std::get<1>(r).message();
}

class WithTimeoutTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::steady_timer timer{io};
};

// A probe's sequence of steps on one timer: each step yields its value long
// before its limit, and no wait is left pending on the timer afterwards.
TEST_F(WithTimeoutTest, StepsThatFinishInTimeYieldTheirValues) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  tcp::socket peer(io);
  asio::steady_timer other(io);

  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    auto resolved =
        co_await WithTimeout(resolver.async_resolve("127.0.0.1", std::to_string(port), kStepToken), 5000, timer);
    EXPECT_EQ(resolved.index(), 0u) << Describe(resolved);
    EXPECT_EQ(timer.cancel(), 0u) << "the timer's wait outlived the step";
    if (resolved.index() != 0) co_return;
    auto& results = std::get<0>(resolved);
    CO_REQUIRE(!results.empty());
    EXPECT_EQ(results.begin()->endpoint(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

    auto connected = co_await WithTimeout(asio::async_connect(socket, results, kStepToken), 5000, timer);
    EXPECT_EQ(connected.index(), 0u) << Describe(connected);
    CO_REQUIRE(connected.index() == 0);
    EXPECT_EQ(std::get<0>(connected).port(), port);
    EXPECT_EQ(timer.cancel(), 0u);
    acceptor.accept(peer);

    const std::string ping = "ping";
    auto written = co_await WithTimeout(asio::async_write(socket, asio::buffer(ping), kStepToken), 5000, timer);
    CO_REQUIRE(written.index() == 0);
    EXPECT_EQ(std::get<0>(written), ping.size());
    std::string got(4, '\0');
    asio::read(peer, asio::buffer(got));
    EXPECT_EQ(got, ping);

    asio::write(peer, asio::buffer(std::string("pong!")));
    std::string reply(64, '\0');
    auto read = co_await WithTimeout(socket.async_read_some(asio::buffer(reply), kStepToken), 5000, timer);
    EXPECT_EQ(read.index(), 0u) << Describe(read);
    CO_REQUIRE(read.index() == 0);
    EXPECT_EQ(reply.substr(0, std::get<0>(read)), "pong!");

    // An operation without a value: an empty error code on success.
    other.expires_after(30ms);
    auto waited = co_await WithTimeout(other.async_wait(kStepToken), 5000, timer);
    EXPECT_FALSE(waited) << waited.message();
    EXPECT_EQ(timer.cancel(), 0u);

    EXPECT_LT(MsSince(start), 2000) << "a step waited for its limit although the operation had finished";
  });
}

// An operation that fails ends the step at once with its own error, not
// with the timed-out error at the end of the limit.
TEST_F(WithTimeoutTest, OperationsOwnErrorComesAtOnce) {
  struct Case {
    const char* name;
    std::error_code expected;
  };
  const Case cases[] = {
      {"refused connect", asio::error::connection_refused},
      {"read after the peer closed", asio::error::eof},
      {"numeric look-up of an invalid address", asio::error::host_not_found},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code got;
    long long elapsed = -1;
    const std::string which = c.name;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    std::unique_ptr<LoopbackPair> pair;
    if (which == "read after the peer closed") {
      pair = std::make_unique<LoopbackPair>(io);
      pair->peer.close();
    }

    RunCoroutine(io, [&]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      if (which == "refused connect") {
        // Nothing listens there: the loopback stack refuses at once.
        const tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), testsupport::FreePort());
        auto r = co_await WithTimeout(socket.async_connect(nowhere, kStepToken), 5000, timer);
        got = r;
      } else if (which == "read after the peer closed") {
        char byte = 0;
        auto r = co_await WithTimeout(pair->client.async_read_some(asio::buffer(&byte, 1), kStepToken), 5000, timer);
        CO_REQUIRE(r.index() == 1);
        got = std::get<1>(r);
      } else {
        auto r = co_await WithTimeout(
            resolver.async_resolve("256.1.1.1", "80", tcp::resolver::numeric_host, kStepToken), 5000, timer);
        CO_REQUIRE(r.index() == 1);
        got = std::get<1>(r);
      }
      elapsed = MsSince(start);
    });
    io.restart();

    EXPECT_EQ(got, c.expected) << got.message();
    EXPECT_GE(elapsed, 0);
    EXPECT_LT(elapsed, 1000) << "the error waited for the limit";
  }
}

// The limit passes first: timed_out, although the operation would have
// succeeded later, and only after the cancelled operation has completed.
TEST_F(WithTimeoutTest, LimitFirstGivesTimedOutAfterTheCancelledOperationEnded) {
  LoopbackPair pair(io);
  asio::steady_timer later(io);

  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    // A wait that would succeed after 3 s, against a limit of 150 ms.
    bool wait_completed = false;
    std::error_code wait_error;
    later.expires_after(3s);
    auto start = Clock::now();
    auto waited = co_await WithTimeout(Observed(later.async_wait(kStepToken), wait_completed, wait_error), 150, timer);
    auto elapsed = MsSince(start);
    EXPECT_EQ(waited, asio::error::timed_out) << waited.message();
    EXPECT_TRUE(wait_completed) << "the step ended before the cancelled wait completed";
    EXPECT_EQ(wait_error, asio::error::operation_aborted);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 2000);

    // A read that never gets data, against 200 ms.
    bool read_completed = false;
    std::error_code read_error;
    char buffer[16];
    start = Clock::now();
    auto read = co_await WithTimeout(
        Observed(pair.client.async_read_some(asio::buffer(buffer), kStepToken), read_completed, read_error), 200, timer);
    elapsed = MsSince(start);
    CO_REQUIRE(read.index() == 1);
    EXPECT_EQ(std::get<1>(read), asio::error::timed_out) << std::get<1>(read).message();
    EXPECT_TRUE(read_completed) << "the step ended before the cancelled read completed";
    EXPECT_EQ(read_error, asio::error::operation_aborted);
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 2000);
  });
}

// Each step sets the timer afresh: a long limit left by one step does not
// delay the next step's shorter one, and after a timed-out read the same
// socket and timer serve the next step (the cancelled read took no data).
TEST_F(WithTimeoutTest, EveryStepSetsTheTimerAfresh) {
  LoopbackPair pair(io);

  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    asio::write(pair.peer, asio::buffer(std::string("a")));
    char buffer[16];
    auto first = co_await WithTimeout(pair.client.async_read_some(asio::buffer(buffer), kStepToken), 60000, timer);
    CO_REQUIRE(first.index() == 0);

    auto start = Clock::now();
    auto second = co_await WithTimeout(pair.client.async_read_some(asio::buffer(buffer), kStepToken), 100, timer);
    CO_REQUIRE(second.index() == 1);
    EXPECT_EQ(std::get<1>(second), asio::error::timed_out);
    EXPECT_LT(MsSince(start), 2000) << "the previous step's limit was still in force";

    asio::write(pair.peer, asio::buffer(std::string("late")));
    auto third = co_await WithTimeout(pair.client.async_read_some(asio::buffer(buffer), kStepToken), 5000, timer);
    EXPECT_EQ(third.index(), 0u) << Describe(third);
    CO_REQUIRE(third.index() == 0);
    EXPECT_EQ(std::string(buffer, std::get<0>(third)), "late");
  });
}

// Something the operation raises (not an error code) reaches the caller at
// once instead of turning into a time-out.
TEST_F(WithTimeoutTest, ExceptionFromTheOperationPropagatesAtOnce) {
  auto failing = []() -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
    throw std::runtime_error("out of buffers");
    co_return std::make_tuple(std::error_code(), std::size_t{0});
  };
  auto failing_void = []() -> asio::awaitable<std::tuple<std::error_code>> {
    throw std::runtime_error("no handshake state");
    co_return std::make_tuple(std::error_code());
  };

  RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    try {
      co_await WithTimeout(failing(), 5000, timer);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "out of buffers");
    }
    try {
      co_await WithTimeout(failing_void(), 5000, timer);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no handshake state");
    }
    EXPECT_LT(MsSince(start), 1000) << "the exception waited for the limit";
  });
}

}  // namespace
