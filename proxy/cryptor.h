#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

// Cipher state of one Shadowsocks AEAD connection: master key, the salt sent
// first on the outgoing direction, and the subkey of each direction. Blocks
// are encrypted one at a time with a nonce owned by the caller.
class cryptor {
 public:
  cryptor();
  ~cryptor();
  cryptor(const cryptor&) = delete;
  cryptor& operator=(const cryptor&) = delete;

  // False for a cipher name that is not supported; throws std::runtime_error
  // for an empty password or a failing OpenSSL call.
  bool init(const std::string& cipher_name, const std::string& password);
  // Derives the incoming subkey from the salt the server sent (all of it).
  void init_decrypt(const std::vector<uint8_t>& server_salt);

  // Writes n ciphertext bytes and the tag to out at offset; returns n + 16.
  int32_t encrypt(const std::vector<uint8_t>& in, int32_t n, const std::vector<uint8_t>& nonce,
                  std::vector<uint8_t>& out, int32_t offset);
  // in holds n bytes: ciphertext, then its tag. Writes the plaintext to out
  // at offset; returns n - 16.
  int32_t decrypt(const std::vector<uint8_t>& in, int32_t n, const std::vector<uint8_t>& nonce,
                  std::vector<uint8_t>& out, int32_t offset);

  EVP_CIPHER_CTX* enc_ctx = nullptr;
  EVP_CIPHER_CTX* dec_ctx = nullptr;
  const EVP_CIPHER* cipher = nullptr;  // a static object of OpenSSL
  std::vector<uint8_t> key;
  std::vector<uint8_t> encrypt_subkey;
  std::vector<uint8_t> decrypt_subkey;
  uint64_t key_size = 0;
  uint64_t salt_size = 0;
  uint64_t tag_size = 16;
  std::vector<uint8_t> salt;
};

// HKDF (RFC 5869, extract then expand) with SHA-1. Fills the first out_len
// bytes of out, growing it first if it is shorter.
void hkdf_sha1(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt,
               const std::string& info, std::vector<uint8_t>& out, std::size_t out_len);
