#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant ends the fuzzer with a report, like a sanitizer finding,
// so that libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
