/*
 * Exercises the AEAD cryptor against independent references built straight on OpenSSL: the MD5
 * master-key chain, HKDF-SHA1 and single AEAD blocks. A cryptor is set up with init, which fills
 * key, salt and encrypt_subkey; before decrypt it needs init_decrypt with the sending side's salt,
 * which the Pair helper supplies. Each block is sealed as ciphertext followed by a 16-byte tag,
 * and the nonce is advanced between blocks. Further cases cover bad arguments, tampering, lifetime
 * logging that must not reveal secrets, and separate objects on two threads.
 */
#include "proxy/cryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cipher_kind.h"
#include "proxy/nonce.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three names init accepts; tests loop over all of them so both key and salt sizes, 16 and 32
// bytes, are covered.
const char* const kAeadCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Reads two hex digits per step; an odd trailing digit is ignored, since the loop needs both i
  // and i+1 inside the string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first, so the byte 0x0b becomes "0b".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes Range(int first, int count) {
  Bytes out;
  // Consecutive values from first, wrapped to a byte by the cast; Range(0xf0, 10) gives f0 through
  // f9.
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

Bytes Pattern(std::size_t size) {
  Bytes out(size);
  // A repeatable fill with no randomness: byte i is (31*i + 7) mod 256, giving 7, 38, 69, and so
  // on.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// What a call raised, or "" when it returned.
std::string ErrorOf(const std::function<void()>& call) {
  // Only std::runtime_error is caught; any other exception escapes and fails the test through
  // gtest.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

Bytes Md5(const Bytes& data) {
  Bytes out(16);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr), 1);
  return out;
}

// Master key as Shadowsocks defines it: D1 = MD5(pw), Di = MD5(Di-1 || pw).
Bytes Md5Chain(const std::string& password, std::size_t size) {
  const Bytes pw(password.begin(), password.end());
  Bytes out, prev;
  // Each round hashes the previous digest followed by the password and adds 16 bytes, so a 32-byte
  // key takes two rounds and a 16-byte key one; resize trims any surplus.
  while (out.size() < size) {
    Bytes input = prev;
    input.insert(input.end(), pw.begin(), pw.end());
    prev = Md5(input);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(size);
  return out;
}

Bytes HmacSha1(const Bytes& key, const Bytes& data) {
  Bytes out(20);
  unsigned int len = 0;
  EXPECT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len),
            nullptr);
  return out;
}

// HKDF-SHA1 written out from RFC 5869, independent of the code under test.
Bytes RefHkdf(const Bytes& ikm, const Bytes& salt, const std::string& info, std::size_t size) {
  // Extract step: an empty salt is replaced by 20 zero bytes, the SHA-1 output length.
  const Bytes prk = HmacSha1(salt.empty() ? Bytes(20, 0) : salt, ikm);
  Bytes out, t;
  // Expand step: T(i) = HMAC(PRK, T(i-1) || info || i), starting from an empty T; 42 bytes take
  // three 20-byte blocks (60 bytes), and the last 18 bytes are dropped.
  for (uint8_t i = 1; out.size() < size; ++i) {
    Bytes input = t;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    t = HmacSha1(prk, input);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(size);
  return out;
}

const EVP_CIPHER* EvpCipherOf(const std::string& name) {
  if (name == "aes-128-gcm") return EVP_aes_128_gcm();
  if (name == "aes-256-gcm") return EVP_aes_256_gcm();
  // Any name other than the two GCM ones maps to ChaCha20-Poly1305; callers pass only entries of
  // kAeadCiphers.
  return EVP_chacha20_poly1305();
}

// One AEAD block through OpenSSL's older init call, as any other client
// would do it: returns ciphertext || tag, or the plaintext; empty on failure.
Bytes RefSeal(const std::string& name, const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Ciphertext has the plaintext's length for these AEADs, and the 16-byte tag is written right
  // behind it.
  Bytes out(plain.size() + 16);
  int len = 0, fin = 0;
  // The chain stops at the first call that does not return 1; the tag can be read only after
  // Final.
  if (EVP_EncryptInit_ex(ctx.get(), EvpCipherOf(name), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len + fin) != 1)
    return {};
  return out;
}

Bytes RefOpen(const std::string& name, const Bytes& key, const Bytes& nonce, Bytes sealed) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // A block shorter than the tag cannot be split into data and tag, so it counts as a failure.
  if (sealed.size() < 16) return {};
  const int data_len = static_cast<int>(sealed.size() - 16);
  // One spare byte keeps out non-empty when the block is only a tag; the resize below drops it.
  Bytes out(data_len + 1);
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EvpCipherOf(name), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), data_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + data_len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
    return {};
  out.resize(len + fin);
  return out;
}

Bytes Nonce(uint8_t first = 0) {
  // A zero nonce with its first byte set; because the counter is little-endian, Nonce(1) equals
  // Nonce() incremented once.
  Bytes n(kNonceSize, 0);
  n[0] = first;
  return n;
}

// Encrypts in with `from`, returns ciphertext || tag as its own vector.
Bytes Seal(cryptor& from, const Bytes& plain, const Bytes& nonce) {
  Bytes out(plain.size() + 16);
  // The call returns the number of bytes written, which must be the whole ciphertext plus tag.
  EXPECT_EQ(from.encrypt(plain, static_cast<int32_t>(plain.size()), nonce, out, 0),
            static_cast<int32_t>(plain.size() + 16));
  return out;
}

Bytes Open(cryptor& to, const Bytes& sealed, const Bytes& nonce) {
  // The plaintext length is the sealed length less the 16-byte tag, so the caller must pass at
  // least 16 bytes.
  Bytes out(sealed.size() - 16);
  EXPECT_EQ(to.decrypt(sealed, static_cast<int32_t>(sealed.size()), nonce, out, 0),
            static_cast<int32_t>(sealed.size() - 16));
  return out;
}

// The two ends of one direction: `local` encrypts, `peer` shares the
// password and decrypts with local's salt.
struct Pair {
  cryptor local, peer;
  // Both ends derive the same master key but draw their own salts; giving peer local's salt makes
  // peer's decrypt subkey equal local's encrypt subkey.
  Pair(const std::string& name, const std::string& password) {
    EXPECT_TRUE(local.init(name, password));
    EXPECT_TRUE(peer.init(name, password));
    peer.init_decrypt(local.salt);
  }
};

TEST(CipherTypesTest, HoldsExactlyTheFourNames) {
  const auto& types = CipherTypes();
  // aes-128-cfb is listed here, yet init refuses it, as the next test shows.
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(static_cast<int>(types.at("aes-128-cfb")), 0);
  EXPECT_EQ(static_cast<int>(types.at("aes-128-gcm")), 3);
  EXPECT_EQ(static_cast<int>(types.at("chacha20-ietf-poly1305")), 4);
  EXPECT_EQ(static_cast<int>(types.at("aes-256-gcm")), 5);
}

TEST(CryptorInitTest, AcceptsOnlyTheAeadNames) {
  struct Case {
    std::string name;
    bool accepted;
    uint64_t size;  // key and salt
    bool warns;
  };
  // Every refused name warns with the exact text except aes-128-cfb, which is refused silently;
  // letter case, a trailing space and the empty name are not normalised.
  const Case cases[] = {
      {"aes-128-gcm", true, 16, false},
      {"aes-256-gcm", true, 32, false},
      {"chacha20-ietf-poly1305", true, 32, false},
      {"aes-128-cfb", false, 0, false},
      {"xchacha20-ietf-poly1305", false, 0, true},
      {"AES-128-GCM", false, 0, true},
      {"aes-128-gcm ", false, 0, true},
      {"", false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cipher \"" + c.name + "\"");
    testsupport::LogCapture log;
    cryptor crypto;
    EXPECT_EQ(crypto.init(c.name, "pw"), c.accepted);
    const auto warnings = log.Texts(spdlog::level::warn);
    if (c.warns) {
      EXPECT_EQ(warnings, std::vector<std::string>{"unsupported cipher: " + c.name}) << log.Dump();
    } else {
      EXPECT_TRUE(warnings.empty()) << log.Dump();
    }
    // tag_size is 16 even for a refused name, so it is checked before the early continue.
    EXPECT_EQ(crypto.tag_size, 16u);
    if (!c.accepted) continue;
    EXPECT_EQ(crypto.key_size, c.size);
    EXPECT_EQ(crypto.salt_size, c.size);
    EXPECT_EQ(crypto.salt.size(), c.size);
    EXPECT_EQ(crypto.key.size(), c.size);
    EXPECT_EQ(crypto.encrypt_subkey.size(), c.size);
    // No decrypt subkey exists until init_decrypt is given the other side's salt.
    EXPECT_TRUE(crypto.decrypt_subkey.empty());
    crypto.init_decrypt(Bytes(c.size, 1));
    EXPECT_EQ(crypto.decrypt_subkey.size(), c.size);
  }
}

TEST(CryptorInitTest, EmptyPasswordRaisesOnlyForSupportedCipher) {
  for (const char* name : kAeadCiphers) {
    cryptor crypto;
    // For a supported cipher an empty password throws rather than returning false.
    EXPECT_EQ(ErrorOf([&] { crypto.init(name, ""); }), "password is empty") << name;
  }
  // An unsupported name returns false before the password is checked, so even an empty password
  // raises nothing.
  for (const char* name : {"aes-128-cfb", "rc4-md5"}) {
    cryptor crypto;
    bool result = true;
    EXPECT_EQ(ErrorOf([&] { result = crypto.init(name, ""); }), "") << name;
    EXPECT_FALSE(result) << name;
  }
}

TEST(CryptorKeyTest, MasterKeyIsTheMd5Chain) {
  // Checks the test's own chain against a well-known digest first.
  ASSERT_EQ(ToHex(Md5Chain("abc", 16)), "900150983cd24fb0d6963f7d28e17f72");
  for (const std::string& password :
       std::vector<std::string>{"abc", "correct horse battery staple \xc3\xa9", std::string(100, 'x')}) {
    for (const char* name : kAeadCiphers) {
      SCOPED_TRACE(std::string(name) + " / " + password);
      cryptor crypto;
      ASSERT_TRUE(crypto.init(name, password));
      EXPECT_EQ(ToHex(crypto.key), ToHex(Md5Chain(password, crypto.key_size)));
    }
  }
}

TEST(CryptorKeyTest, EachObjectHasItsOwnSaltAndSubkeys) {
  for (const char* name : kAeadCiphers) {
    SCOPED_TRACE(name);
    cryptor a, b;
    ASSERT_TRUE(a.init(name, "shared"));
    ASSERT_TRUE(b.init(name, "shared"));
    EXPECT_EQ(a.key, b.key);
    // The same password gives the same master key, but each init draws a fresh salt, so the
    // subkeys differ as well.
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.encrypt_subkey, b.encrypt_subkey);
    EXPECT_EQ(ToHex(a.encrypt_subkey), ToHex(RefHkdf(a.key, a.salt, "ss-subkey", a.key_size)));

    // Deriving from b's salt reproduces b's encrypt subkey, which is what lets a read what b
    // sends.
    a.init_decrypt(b.salt);
    EXPECT_EQ(a.decrypt_subkey, b.encrypt_subkey);
    EXPECT_NE(a.decrypt_subkey, a.encrypt_subkey);
  }
}

TEST(HkdfSha1Test, MatchesRfc5869) {
  struct Case {
    const char* id;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"A.4", Bytes(11, 0x0b), Range(0x00, 13), Range(0xf0, 10), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {"A.5", Range(0x00, 80), Range(0x60, 80), Range(0xb0, 80), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea37ce3d397ed"
       "034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {"A.6", Bytes(22, 0x0b), {}, {}, 42,
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      // "Salt not provided" means HashLen zero bytes, which HKDF also uses for an empty salt.
      {"A.7", Bytes(22, 0x0c), {}, {}, 42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string info(c.info.begin(), c.info.end());
    Bytes out(c.length);
    hkdf_sha1(c.ikm, c.salt, info, out, c.length);
    EXPECT_EQ(ToHex(out), c.okm);

    // Only the requested prefix of a larger output is written.
    Bytes wide(c.length + 8, 0xee);
    hkdf_sha1(c.ikm, c.salt, info, wide, c.length);
    EXPECT_EQ(ToHex(Bytes(wide.begin(), wide.begin() + c.length)), c.okm);
    // The guard bytes past length keep 0xee, so hkdf_sha1 writes no further than asked.
    EXPECT_EQ(Bytes(wide.begin() + c.length, wide.end()), Bytes(8, 0xee));
  }
}

TEST(NonceTest, IncrementsAsLittleEndian96Bit) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"000000000000000000000000", "010000000000000000000000"},
      {"fe0000000000000000000000", "ff0000000000000000000000"},
      {"ff0000000000000000000000", "000100000000000000000000"},
      {"ffff00000000000000000000", "000001000000000000000000"},
      {"ffffffffffffffffffffff00", "000000000000000000000001"},
      {"ffffffffffffffffffffffff", "000000000000000000000000"},
      {"ff00ff000000000000000000", "0001ff000000000000000000"},
  };
  for (const auto& c : cases) {
    Bytes nonce = FromHex(c.before);
    increment_nonce(nonce);
    EXPECT_EQ(ToHex(nonce), c.after) << c.before;
  }
}

TEST(CryptorBlockTest, RoundTripAtOffsets) {
  constexpr int32_t kOutOffset = 5, kPlainOffset = 3;
  for (const char* name : kAeadCiphers) {
    // n=0 seals to a bare 16-byte tag.
    for (int32_t n : {0, 1, 2, 16383}) {
      SCOPED_TRACE(std::string(name) + " n=" + std::to_string(n));
      Pair pair(name, "round trip");
      // The input is longer than n: only its first n bytes are taken.
      const Bytes input = Pattern(n + 10);
      const Bytes nonce = Nonce(7);

      // Guard bytes of 0xaa before and after show that encrypt writes only n+16 bytes, starting at
      // the offset.
      Bytes out(kOutOffset + n + 16 + 4, 0xaa);
      ASSERT_EQ(pair.local.encrypt(input, n, nonce, out, kOutOffset), n + 16);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + kOutOffset), Bytes(kOutOffset, 0xaa));
      EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xaa));
      const Bytes sealed(out.begin() + kOutOffset, out.begin() + kOutOffset + n + 16);
      // A short block could equal its input by chance, so only blocks of at least 16 bytes are
      // compared.
      if (n >= 16) {
        EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + n), Bytes(input.begin(), input.begin() + n));
      }

      Bytes plain(kPlainOffset + n + 4, 0x55);
      ASSERT_EQ(pair.peer.decrypt(sealed, n + 16, nonce, plain, kPlainOffset), n);
      EXPECT_EQ(Bytes(plain.begin() + kPlainOffset, plain.begin() + kPlainOffset + n),
                Bytes(input.begin(), input.begin() + n));
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + kPlainOffset), Bytes(kPlainOffset, 0x55));
      EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), Bytes(4, 0x55));
    }
  }
}

TEST(CryptorBlockTest, BlocksAreBoundToTheirNonce) {
  for (const char* name : kAeadCiphers) {
    SCOPED_TRACE(name);
    Pair pair(name, "stream");
    // A length chunk then its payload, as the stream framing sends them.
    const Bytes length{0x00, 0x05}, payload{'h', 'e', 'l', 'l', 'o'};
    Bytes send_nonce = Nonce();
    const Bytes first = Seal(pair.local, length, send_nonce);
    increment_nonce(send_nonce);
    const Bytes second = Seal(pair.local, payload, send_nonce);

    Bytes out(5);
    // 21 is 5 payload bytes plus the tag; under the wrong nonce the tag fails, yet the peer then
    // opens both blocks in order with the right nonces.
    EXPECT_EQ(ErrorOf([&] { pair.peer.decrypt(second, 21, Nonce(), out, 0); }),
              "aead decrypt failed to finalize decryption");
    Bytes recv_nonce = Nonce();
    EXPECT_EQ(Open(pair.peer, first, recv_nonce), length);
    increment_nonce(recv_nonce);
    EXPECT_EQ(Open(pair.peer, second, recv_nonce), payload);
  }
}

TEST(CryptorBlockTest, ChangedByteOrWrongKeyFailsTheTag) {
  for (const char* name : kAeadCiphers) {
    SCOPED_TRACE(name);
    Pair pair(name, "tamper");
    const Bytes sealed = Seal(pair.local, Pattern(100), Nonce());
    Bytes out(100);
    // First and last ciphertext byte, first and last tag byte.
    for (std::size_t at : {0u, 99u, 100u, 115u}) {
      Bytes changed = sealed;
      changed[at] ^= 0x01;
      // 116 is 100 ciphertext bytes plus the tag; a flipped bit in the data or in the tag shows up
      // only at finalisation.
      EXPECT_EQ(ErrorOf([&] { pair.peer.decrypt(changed, 116, Nonce(), out, 0); }),
                "aead decrypt failed to finalize decryption")
          << "byte " << at;
    }
    cryptor stranger;
    ASSERT_TRUE(stranger.init(name, "another password"));
    // stranger has local's salt but another password, so its master key and subkey differ.
    stranger.init_decrypt(pair.local.salt);
    EXPECT_EQ(ErrorOf([&] { stranger.decrypt(sealed, 116, Nonce(), out, 0); }),
              "aead decrypt failed to finalize decryption");
    // The unchanged block still opens, so the failures above come from the changes alone.
    EXPECT_EQ(Open(pair.peer, sealed, Nonce()), Pattern(100));
  }
}

TEST(CryptorBlockTest, MatchesAPlainEvpPeer) {
  for (const char* name : kAeadCiphers) {
    SCOPED_TRACE(name);
    const std::string password = "interop";
    cryptor crypto;
    ASSERT_TRUE(crypto.init(name, password));
    // The key comes from the test's own MD5 chain, so both directions check the whole derivation
    // and not only the cipher.
    const Bytes key = Md5Chain(password, crypto.key_size);

    // Outgoing: a length chunk the peer opens with its own derivation.
    const Bytes length{0x3f, 0xff};
    const Bytes to_peer = Seal(crypto, length, Nonce());
    EXPECT_EQ(RefOpen(name, RefHkdf(key, crypto.salt, "ss-subkey", key.size()), Nonce(), to_peer), length);

    // Incoming: the peer's own salt and its second block.
    const Bytes server_salt = Pattern(crypto.salt_size);
    const Bytes reply = Pattern(300);
    const Bytes from_peer = RefSeal(name, RefHkdf(key, server_salt, "ss-subkey", key.size()), Nonce(1), reply);
    ASSERT_EQ(from_peer.size(), reply.size() + 16);
    // Incoming blocks use the peer's salt, not crypto's own; the block sealed under Nonce(1) must
    // be opened with that same nonce.
    crypto.init_decrypt(server_salt);
    EXPECT_EQ(Open(crypto, from_peer, Nonce(1)), reply);
  }
}

TEST(CryptorBlockTest, RejectsCallsOutsideItsBuffersOrState) {
  Pair pair("aes-256-gcm", "bounds");
  const Bytes plain = Pattern(32);
  Bytes out(48);
  const Bytes sealed = Seal(pair.local, plain, Nonce());
  const std::string enc_data = "aead encrypt failed to encrypt data";
  const std::string dec_data = "aead decrypt failed to decrypt data";
  // With 32 plain bytes and a 48-byte out, 33 and -1 fall outside the input, and offset 1 leaves
  // only 47 bytes for a 48-byte result.
  EXPECT_EQ(ErrorOf([&] { pair.local.encrypt(plain, 33, Nonce(), out, 0); }), enc_data);
  EXPECT_EQ(ErrorOf([&] { pair.local.encrypt(plain, -1, Nonce(), out, 0); }), enc_data);
  EXPECT_EQ(ErrorOf([&] { pair.local.encrypt(plain, 32, Nonce(), out, 1); }), enc_data);
  // An 8-byte nonce is refused when the cipher is set up, before any data is processed.
  EXPECT_EQ(ErrorOf([&] { pair.local.encrypt(plain, 32, Bytes(8), out, 0); }),
            "aead encrypt failed to initialize encryption");
  // 15 is shorter than the tag, 49 is longer than the 48 sealed bytes, and offset 17 plus 32
  // plaintext bytes runs past the end of out.
  EXPECT_EQ(ErrorOf([&] { pair.peer.decrypt(sealed, 15, Nonce(), out, 0); }), dec_data);
  EXPECT_EQ(ErrorOf([&] { pair.peer.decrypt(sealed, 49, Nonce(), out, 0); }), dec_data);
  EXPECT_EQ(ErrorOf([&] { pair.peer.decrypt(sealed, 48, Nonce(), out, 17); }), dec_data);

  testsupport::LogCapture log;
  const std::string no_subkey =
      "aead decrypt failed to initialize decryption: no subkey for the incoming direction";
  // local never had init_decrypt, so it has no incoming subkey; the same text is thrown and logged
  // at err.
  EXPECT_EQ(ErrorOf([&] { pair.local.decrypt(sealed, 48, Nonce(), out, 0); }), no_subkey);
  EXPECT_TRUE(log.Has(spdlog::level::err, no_subkey)) << log.Dump();
}

TEST(CryptorBlockTest, FailedDecryptionSetupLogsOpenSslError) {
  testsupport::LogCapture log;
  cryptor crypto;  // never initialised: OpenSSL has no cipher to set up
  const Bytes sealed(16, 0);
  Bytes out;
  const std::string error = ErrorOf([&] { crypto.decrypt(sealed, 16, Nonce(), out, 0); });
  const std::string prefix = "aead decrypt failed to initialize decryption: ";
  // The thrown text is the prefix followed by OpenSSL's error string, and the single err line
  // logged is identical to it.
  ASSERT_EQ(error.rfind(prefix + "error:", 0), 0u) << error;
  EXPECT_NE(error.find("no cipher set"), std::string::npos) << error;
  EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{error});
}

TEST(CryptorLogTest, TracesLifetimeAndNeverSecrets) {
  const std::string password = "Sw0rdf1sh-unique";
  testsupport::LogCapture log;
  std::vector<std::string> secrets{password};
  std::string create_a, create_b, destroy_a, destroy_b;
  {
    auto a = std::make_unique<cryptor>();
    auto b = std::make_unique<cryptor>();
    // The expected lines carry each object's address, so they are formatted before the objects are
    // destroyed at the end of the block.
    create_a = fmt::format("cryptor create {}", fmt::ptr(a.get()));
    create_b = fmt::format("cryptor create {}", fmt::ptr(b.get()));
    destroy_a = fmt::format("cryptor destroy {}", fmt::ptr(a.get()));
    destroy_b = fmt::format("cryptor destroy {}", fmt::ptr(b.get()));
    ASSERT_TRUE(a->init("chacha20-ietf-poly1305", password));
    ASSERT_TRUE(b->init("chacha20-ietf-poly1305", password));
    b->init_decrypt(a->salt);
    secrets.push_back(ToHex(a->key));
    secrets.push_back(ToHex(a->encrypt_subkey));
    // The flipped byte makes b fail on the tag, and a has no incoming subkey, so both error paths
    // are logged and then searched for secrets.
    Bytes sealed = Seal(*a, Bytes{1, 2}, Nonce());
    sealed[0] ^= 1;
    Bytes out(2);
    EXPECT_NE(ErrorOf([&] { b->decrypt(sealed, 18, Nonce(), out, 0); }), "");
    EXPECT_NE(ErrorOf([&] { a->decrypt(sealed, 18, Nonce(), out, 0); }), "");
    cryptor c;
    // A refused name adds a warning line, which is searched as well.
    EXPECT_FALSE(c.init("chacha20", password));
  }
  EXPECT_NE(create_a, create_b);
  // fmt::ptr prints the address in hex with a 0x prefix.
  EXPECT_EQ(create_a.rfind("cryptor create 0x", 0), 0u) << create_a;
  for (const auto& line : {create_a, create_b, destroy_a, destroy_b}) {
    EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Dump();
    EXPECT_TRUE(log.Has(spdlog::level::trace, line)) << line;
  }
  // No line at any level may contain the password, the master key or the encrypt subkey in hex.
  for (const auto& line : log.Texts())
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(CryptorThreadTest, IndependentObjectsOnTwoThreads) {
  // The listener and the tester each run their own connections at once.
  auto work = [](const char* name, int* ok) {
    for (int i = 0; i < 100; ++i) {
      Pair pair(name, "threads");
      const Bytes plain = Pattern(64 + i);
      // Each thread builds its own pairs and writes only its own counter, so nothing is shared
      // until both threads are joined.
      if (Open(pair.peer, Seal(pair.local, plain, Nonce()), Nonce()) == plain) ++*ok;
    }
  };
  int ok1 = 0, ok2 = 0;
  std::thread t1(work, "aes-128-gcm", &ok1), t2(work, "chacha20-ietf-poly1305", &ok2);
  t1.join();
  t2.join();
  EXPECT_EQ(ok1, 100);
  EXPECT_EQ(ok2, 100);
}

}  // namespace
