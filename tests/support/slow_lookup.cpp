#include "tests/support/slow_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace testsupport {
namespace {

std::atomic<long long> g_delay_ms{0};
std::atomic<int> g_in_flight{0};
// A release ends the sleeps of its generation. Never destroyed: a look-up
// may still sleep on it while the executable exits.
struct Releases {
  std::mutex mutex;
  std::condition_variable released;
  long long generation = 0;
};
Releases& releases() {
  static Releases* const r = new Releases;
  return *r;
}

void SleepUnlessReleased(std::chrono::milliseconds delay) {
  Releases& r = releases();
  std::unique_lock<std::mutex> lock(r.mutex);
  const long long generation = r.generation;
  r.released.wait_for(lock, delay, [&r, generation] { return r.generation != generation; });
}

}  // namespace

void SetSlowLookupDelay(std::chrono::milliseconds delay) { g_delay_ms = delay.count(); }

int SlowLookupsInFlight() { return g_in_flight.load(); }

void ReleaseSlowLookups() {
  Releases& r = releases();
  std::lock_guard<std::mutex> lock(r.mutex);
  ++r.generation;
  r.released.notify_all();
}

}  // namespace testsupport

// Defined in the executable, this one is found before the C library's (and
// before a sanitizer's wrapper of it, which RTLD_NEXT then reaches).
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Next = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, testsupport::kSlowName) == 0) {
    ++testsupport::g_in_flight;
    testsupport::SleepUnlessReleased(std::chrono::milliseconds(testsupport::g_delay_ms.load()));
    --testsupport::g_in_flight;
    node = "localhost";
  } else if (node != nullptr &&
             (std::strcmp(node, testsupport::kOneCharacterName) == 0 ||
              std::strcmp(node, testsupport::kTwoCharacterName) == 0)) {
    node = "127.0.0.1";
  }
  return next(node, service, hints, result);
}
