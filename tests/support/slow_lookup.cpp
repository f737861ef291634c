#include "tests/support/slow_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {

std::atomic<long long> g_delay_ms{0};
std::atomic<int> g_in_flight{0};

}  // namespace

void SetSlowLookupDelay(std::chrono::milliseconds delay) { g_delay_ms = delay.count(); }

int SlowLookupsInFlight() { return g_in_flight.load(); }

}  // namespace testsupport

// Defined in the executable, this one is found before the C library's (and
// before a sanitizer's wrapper of it, which RTLD_NEXT then reaches).
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Next = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, testsupport::kSlowName) == 0) {
    ++testsupport::g_in_flight;
    std::this_thread::sleep_for(std::chrono::milliseconds(testsupport::g_delay_ms.load()));
    --testsupport::g_in_flight;
    node = "localhost";
  } else if (node != nullptr &&
             (std::strcmp(node, testsupport::kOneCharacterName) == 0 ||
              std::strcmp(node, testsupport::kTwoCharacterName) == 0)) {
    node = "127.0.0.1";
  }
  return next(node, service, hints, result);
}
