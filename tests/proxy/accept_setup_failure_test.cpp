// The accept loop when the session for the next client cannot be set up:
// the failure is logged, that session is lost, and the loop accepts again,
// after a pause, so that a lasting failure cannot spin a core. The failure is
// real: this executable's operator new throws std::bad_alloc, on demand, for
// the block that holds a new session on the listener's thread.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/session.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_listener.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// Failures still to inject (-1: every time), the thread they are meant for
// and the block sizes that hold a Session with a shared pointer's counts.
std::atomic<int> g_failures{0};
std::atomic<std::thread::id> g_listener_thread{};
constexpr std::size_t kSmallest = sizeof(Session);
constexpr std::size_t kLargest = sizeof(Session) + 2 * alignof(std::max_align_t);

bool FailThisOne(std::size_t size) {
  if (size < kSmallest || size > kLargest || g_failures.load() == 0) return false;
  if (std::this_thread::get_id() != g_listener_thread.load()) return false;
  int left = g_failures.load();
  while (left != 0 && !g_failures.compare_exchange_weak(left, left < 0 ? left : left - 1)) {
  }
  return left != 0;
}

const std::string kGreeting("\x05\x01\x00", 3);
const std::string kNoAuth("\x05\x00", 2);

class AcceptSetupFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<std::thread::id> id;
    asio::post(listener.io(), [&id] { id.set_value(std::this_thread::get_id()); });
    g_listener_thread = id.get_future().get();
  }
  void TearDown() override { g_failures = 0; }

  ts::LogCapture logs;
  ts::InProcessListener listener;
  ts::RawListener target;
};

TEST_F(AcceptSetupFailure, IsLoggedAndTheNextClientIsServed) {
  // The client accepted now is served; the session made for the next one
  // fails.
  g_failures = 1;
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "");
  EXPECT_EQ(g_failures.load(), 0) << "no session block was allocated";
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "") << logs.Dump();
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, 2)) << logs.Dump();
  EXPECT_EQ(logs.Texts(level_enum::err), std::vector<std::string>{"Listener callback error: std::bad_alloc"})
      << logs.Dump();
}

TEST_F(AcceptSetupFailure, LastingFailureIsPacedAndClientsWaitInTheBacklog) {
  g_failures = -1;
  ts::RawConnection first = ts::RawConnection::Connect(listener.port());
  ASSERT_TRUE(first.Send(kGreeting));
  EXPECT_EQ(ts::Hex(first.Recv(2, 5s)), ts::Hex(kNoAuth)) << "the client accepted before the failure is served";

  ts::RawConnection waiting = ts::RawConnection::Connect(listener.port());
  ASSERT_TRUE(waiting.Send(kGreeting));
  std::this_thread::sleep_for(1s);
  // A pause of 100 ms between attempts: about ten in a second, not a spin.
  const int attempts = logs.Count("Listener callback error: std::bad_alloc");
  EXPECT_GE(attempts, 3) << logs.Dump();
  EXPECT_LE(attempts, 20);
  EXPECT_EQ(waiting.Recv(2, 0ms), "") << "nothing accepts while sessions cannot be made";

  g_failures = 0;
  EXPECT_EQ(ts::Hex(waiting.Recv(2, 5s)), ts::Hex(kNoAuth)) << logs.Dump();
  first.Close();
  waiting.Close();
  EXPECT_EQ(ts::RelayRoundTrip(listener.port(), target), "") << logs.Dump();
  EXPECT_TRUE(ts::WaitSessionsEnded(logs, 3)) << logs.Dump();
}

}  // namespace

// Stands in for the C++ library's for the whole executable; every block it
// does not fail comes from the next one (the C++ library's, or a sanitizer's).
void* operator new(std::size_t size) {
  using Next = void* (*)(std::size_t);
  static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "_Znwm"));
  if (FailThisOne(size)) throw std::bad_alloc();
  return next(size);
}
