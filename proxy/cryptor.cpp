/*
 * Implements one connection's AEAD cipher state over OpenSSL EVP. init picks the cipher, derives
 * the master key from the password with EVP_BytesToKey (MD5, one round, no salt), draws a random
 * salt, and derives the outgoing subkey with HKDF-SHA1. init_decrypt derives the incoming subkey
 * the same way from the server's salt. encrypt and decrypt reinitialise their own context with the
 * direction's subkey and the caller's nonce for every block, so blocks are independent. OpenSSL
 * failures throw std::runtime_error after this thread's error queue is cleared.
 */
#include "proxy/cryptor.h"

#include <climits>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "proxy/cipher_kind.h"
#include "proxy/nonce.h"

namespace {

// The HKDF info string, the same for both directions.
constexpr char kSubkeyInfo[] = "ss-subkey";

// Leaves no stale entry in this thread's OpenSSL error queue: the TLS code
// running on the same thread reads that queue after its own calls.
[[noreturn]] void Fail(const char* text) {
  ERR_clear_error();
  throw std::runtime_error(text);
}

// OpenSSL rejects a null pointer even for a zero-length octet string.
const unsigned char* BytesOrEmpty(const std::vector<uint8_t>& v) {
  // Static, so the pointer stays valid after the function returns.
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

// OpenSSL's length parameters are int, so larger sizes are rejected before the cast.
bool FitsInt(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// Deleter for the unique_ptr, so the HKDF context is freed on every path, including a throw from
// Fail.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

void Wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace

void hkdf_sha1(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt,
               const std::string& info, std::vector<uint8_t>& out, std::size_t out_len) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx) Fail("EVP_PKEY_CTX_new_id failed");
  if (EVP_PKEY_derive_init(ctx.get()) <= 0) Fail("EVP_PKEY_derive_init failed");
  if (EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha1()) <= 0) Fail("EVP_PKEY_CTX_set_hkdf_md failed");
  // An empty salt is passed as a valid pointer with length 0.
  if (!FitsInt(salt.size()) ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), BytesOrEmpty(salt), static_cast<int>(salt.size())) <= 0)
    Fail("EVP_PKEY_CTX_set1_hkdf_salt failed");
  if (!FitsInt(key.size()) ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), BytesOrEmpty(key), static_cast<int>(key.size())) <= 0)
    Fail("EVP_PKEY_CTX_set1_hkdf_key failed");
  // Same reason as BytesOrEmpty, for a std::string.
  static const unsigned char no_info = 0;
  const auto* info_bytes = info.empty() ? &no_info : reinterpret_cast<const unsigned char*>(info.data());
  if (!FitsInt(info.size()) ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info_bytes, static_cast<int>(info.size())) <= 0)
    Fail("EVP_PKEY_CTX_add1_hkdf_info failed");
  // out only grows, so bytes past out_len in a longer vector are left as they were.
  if (out.size() < out_len) out.resize(out_len);
  // len carries the requested length in and the written length back.
  std::size_t len = out_len;
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) Fail("EVP_PKEY_derive failed");
}

cryptor::cryptor() {
  enc_ctx = EVP_CIPHER_CTX_new();
  dec_ctx = EVP_CIPHER_CTX_new();
  // Either allocation may fail alone; freeing a null context does nothing, so both are freed
  // unconditionally.
  if (enc_ctx == nullptr || dec_ctx == nullptr) {
    // The destructor does not run for a constructor that throws.
    EVP_CIPHER_CTX_free(enc_ctx);
    EVP_CIPHER_CTX_free(dec_ctx);
    Fail("EVP_CIPHER_CTX_new failed");
  }
  spdlog::trace("cryptor create {}", fmt::ptr(this));
}

cryptor::~cryptor() {
  EVP_CIPHER_CTX_free(enc_ctx);
  EVP_CIPHER_CTX_free(dec_ctx);
  spdlog::trace("cryptor destroy {}", fmt::ptr(this));
  // Key material must not linger in freed memory.
  Wipe(decrypt_subkey);
  Wipe(encrypt_subkey);
  Wipe(key);
}

bool cryptor::init(const std::string& cipher_name, const std::string& password) {
  const auto& types = CipherTypes();
  auto found = types.find(cipher_name);
  if (found == types.end()) {
    spdlog::warn("unsupported cipher: {}", cipher_name);
    return false;
  }
  // A name found in the table but without a case here (aes-128-cfb) returns false before any
  // member changes, even with an empty password.
  switch (found->second) {
    case CipherKind::Aes128Gcm:
      // The salt length equals the key length: 16 bytes here, 32 for the other two.
      key_size = salt_size = 16;
      cipher = EVP_aes_128_gcm();
      break;
    case CipherKind::Chacha20IetfPoly1305:
      key_size = salt_size = 32;
      cipher = EVP_chacha20_poly1305();
      break;
    case CipherKind::Aes256Gcm:
      key_size = salt_size = 32;
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return false;
  }
  if (password.empty()) Fail("password is empty");

  // The derived length must equal key_size, for example 32 for aes-256-gcm; the null IV pointer
  // means no IV is derived.
  key.assign(key_size, 0);
  if (!FitsInt(password.size()) ||
      EVP_BytesToKey(cipher, EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key.data(), nullptr) != static_cast<int>(key_size))
    Fail("EVP_BytesToKey failed");

  salt.assign(salt_size, 0);
  // salt_size is 16 or 32 here, so the cast to int is exact.
  if (RAND_bytes(salt.data(), static_cast<int>(salt_size)) != 1) Fail("RAND_bytes failed to generate salt");

  encrypt_subkey.assign(key_size, 0);
  // The outgoing subkey depends on the master key and this side's own salt.
  hkdf_sha1(key, salt, kSubkeyInfo, encrypt_subkey, key_size);
  return true;
}

void cryptor::init_decrypt(const std::vector<uint8_t>& server_salt) {
  // Uses the key_size set by init, so init must run first.
  decrypt_subkey.assign(key_size, 0);
  hkdf_sha1(key, server_salt, kSubkeyInfo, decrypt_subkey, key_size);
}

// For n = 100 and offset = 2, out must hold at least 118 bytes.
int32_t cryptor::encrypt(const std::vector<uint8_t>& in, int32_t n, const std::vector<uint8_t>& nonce,
                         std::vector<uint8_t>& out, int32_t offset) {
  // A caller's wrong count or offset must not turn into a write outside its
  // buffer; the checks cost nothing next to the cipher.
  if (n < 0 || offset < 0 || static_cast<uint64_t>(n) > in.size() ||
      static_cast<uint64_t>(offset) + static_cast<uint64_t>(n) + tag_size > out.size())
    Fail("aead encrypt failed to encrypt data");
  // Without its subkey the context would keep whatever key it had, or none.
  if (nonce.size() != kNonceSize || encrypt_subkey.size() != key_size ||
      EVP_EncryptInit_ex2(enc_ctx, cipher, encrypt_subkey.data(), nonce.data(), nullptr) != 1)
    Fail("aead encrypt failed to initialize encryption");

  // The checks above guarantee room from here for the ciphertext and the tag.
  unsigned char* dst = out.data() + offset;
  int c1 = 0;
  if (EVP_EncryptUpdate(enc_ctx, dst, &c1, in.data(), n) != 1) Fail("aead encrypt failed to encrypt data");
  int c2 = 0;
  // Final writes any remaining bytes at dst + c1 and completes the tag.
  if (EVP_EncryptFinal_ex(enc_ctx, dst + c1, &c2) != 1) Fail("aead encrypt failed to finalize encryption");
  // The tag is placed right after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(enc_ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size), dst + c1 + c2) != 1)
    Fail("aead encrypt failed to get tag");
  // For example, n = 100 returns 116.
  return c1 + c2 + static_cast<int32_t>(tag_size);
}

int32_t cryptor::decrypt(const std::vector<uint8_t>& in, int32_t n, const std::vector<uint8_t>& nonce,
                         std::vector<uint8_t>& out, int32_t offset) {
  // The int64 cast makes a negative n fail, and n must at least hold the tag. For n = 116 and
  // offset 0, out needs 100 bytes.
  if (static_cast<int64_t>(n) < static_cast<int64_t>(tag_size) || offset < 0 ||
      static_cast<uint64_t>(n) > in.size() ||
      static_cast<uint64_t>(offset) + (static_cast<uint64_t>(n) - tag_size) > out.size())
    Fail("aead decrypt failed to decrypt data");

  // reason points either to a literal or to error_text, which lives until the throw.
  const char* reason = nullptr;
  char error_text[256] = {0};
  if (nonce.size() != kNonceSize) {
    reason = "nonce is not 12 bytes";
  } else if (decrypt_subkey.size() != key_size) {
    // ChaCha20-Poly1305 would otherwise run without a key.
    reason = "no subkey for the incoming direction";
  } else if (EVP_DecryptInit_ex2(dec_ctx, cipher, decrypt_subkey.data(), nonce.data(), nullptr) != 1) {
    // The first queued OpenSSL error is formatted before the queue is cleared.
    ERR_error_string_n(ERR_get_error(), error_text, sizeof error_text);
    reason = error_text;
  }
  if (reason != nullptr) {
    spdlog::error("aead decrypt failed to initialize decryption: {}", reason);
    // Cleared before throwing, as Fail does.
    ERR_clear_error();
    throw std::runtime_error(std::string("aead decrypt failed to initialize decryption: ") + reason);
  }

  // The last tag_size bytes of the n bytes are the tag.
  const int data_len = n - static_cast<int>(tag_size);
  unsigned char* dst = out.data() + offset;
  int c1 = 0;
  if (EVP_DecryptUpdate(dec_ctx, dst, &c1, in.data(), data_len) != 1) Fail("aead decrypt failed to decrypt data");
  // The control call takes a non-const pointer but only reads the tag.
  auto* tag = const_cast<unsigned char*>(in.data() + data_len);
  // The tag must be set before Final, which checks it.
  if (EVP_CIPHER_CTX_ctrl(dec_ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag) != 1)
    Fail("aead decrypt failed to set tag");
  int c2 = 0;
  // Final fails when the tag does not match, and that throws.
  if (EVP_DecryptFinal_ex(dec_ctx, dst + c1, &c2) != 1) Fail("aead decrypt failed to finalize decryption");
  // For example, n = 116 returns 100.
  return c1 + c2;
}
