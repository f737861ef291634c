#pragma once

#include <chrono>

namespace testsupport {

// A slow name service on demand, for the test executables that link the
// target quill_slow_lookup: its getaddrinfo stands in for the C library's in
// the whole process. A look-up of kSlowName sleeps for the delay set here and
// is then answered as one of "localhost", so it never leaves the machine;
// every other name goes straight to the C library.
inline constexpr const char* kSlowName = "slow-lookup.test";

void SetSlowLookupDelay(std::chrono::milliseconds delay);

// Look-ups of kSlowName that are sleeping right now.
int SlowLookupsInFlight();

}  // namespace testsupport
