#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Every AEAD block of a Shadowsocks stream uses a 12-byte nonce; each
// direction starts from all zeros.
inline constexpr std::size_t kNonceSize = 12;

// Adds one to the nonce read as an unsigned little-endian number. A carry out
// of the last byte is dropped, so all-FF wraps to all-zero.
inline void increment_nonce(std::vector<uint8_t>& nonce) {
  for (auto& byte : nonce) {
    if (++byte != 0) break;
  }
}
