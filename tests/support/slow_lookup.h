#pragma once

#include <chrono>

namespace testsupport {

// A name service of the tests' own, for the test executables that link the
// target quill_slow_lookup: its getaddrinfo stands in for the C library's in
// the whole process. A look-up of kSlowName sleeps for the delay set here and
// is then answered as one of "localhost"; the short names below are answered
// at once as 127.0.0.1. None of them leaves the machine; every other name goes
// straight to the C library.
inline constexpr const char* kSlowName = "slow-lookup.test";
inline constexpr const char* kOneCharacterName = "v";
inline constexpr const char* kTwoCharacterName = "vm";

void SetSlowLookupDelay(std::chrono::milliseconds delay);

// Look-ups of kSlowName that are sleeping right now.
int SlowLookupsInFlight();

// Ends the sleep of the look-ups of kSlowName in flight now; those that
// begin later sleep their whole delay.
void ReleaseSlowLookups();

}  // namespace testsupport
