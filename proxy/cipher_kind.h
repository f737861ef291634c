#pragma once

#include <string>
#include <unordered_map>

// The Shadowsocks cipher names the engine knows. Values 1 and 2 are unused.
enum class CipherKind : int {
  Aes128Cfb = 0,  // listed, but refused: not an AEAD cipher
  Aes128Gcm = 3,
  Chacha20IetfPoly1305 = 4,
  Aes256Gcm = 5,
};

// Cipher name (exact, case-sensitive) to kind. Built on first use and never
// changed afterwards, so the listener and tester threads can both read it.
inline const std::unordered_map<std::string, CipherKind>& CipherTypes() {
  static const std::unordered_map<std::string, CipherKind> table{
      {"aes-128-cfb", CipherKind::Aes128Cfb},
      {"aes-128-gcm", CipherKind::Aes128Gcm},
      {"chacha20-ietf-poly1305", CipherKind::Chacha20IetfPoly1305},
      {"aes-256-gcm", CipherKind::Aes256Gcm},
  };
  return table;
}
