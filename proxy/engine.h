#pragma once

#include <chrono>
#include <cstddef>

// Size of each of a session's two relay buffers, and so the largest single read.
inline constexpr std::size_t kRelayBufferSize = 8192;
// Period of a session's one idle timer.
inline constexpr std::chrono::seconds kIdleTimeout{5};
