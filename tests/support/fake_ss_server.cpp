/*
 * Implements a scripted Shadowsocks AEAD server for tests, with key derivation done directly
 * through OpenSSL. SsMasterKey and HkdfSha1 turn a password and a salt into per-direction subkeys.
 * SsAead keeps those subkeys with their nonce counters and seals or opens single blocks.
 * FakeSsConnection buffers raw socket bytes; its ReadChunk reads the client's salt once, then a
 * sealed two-byte length and a sealed payload, and each of these advances the incoming nonce.
 * FakeSsServer accepts on a loopback port and runs the script on one thread per connection,
 * collecting thrown exceptions as error lines.
 */
#include "tests/support/fake_ss_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
// Every cipher here appends a 16-byte tag, so a sealed block is its plaintext length plus 16.
constexpr std::size_t kTagSize = 16;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1) throw std::runtime_error("md5");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), U(data), data.size(), out, &len) == nullptr)
    throw std::runtime_error("hmac");
  return std::string(reinterpret_cast<char*>(out), len);
}

const EVP_CIPHER* CipherOf(const std::string& name) {
  if (name == "aes-128-gcm") return EVP_aes_128_gcm();
  if (name == "aes-256-gcm") return EVP_aes_256_gcm();
  if (name == "chacha20-ietf-poly1305") return EVP_chacha20_poly1305();
  return nullptr;
}

// Treats the nonce as a little-endian counter: byte 0 is bumped, and the carry moves on only when
// a byte wraps to zero, so ff 00 … becomes 00 01 ….
void Increment(std::string& nonce) {
  for (auto& c : nonce) {
    c = static_cast<char>(static_cast<unsigned char>(c) + 1);
    if (c != 0) break;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string SsMasterKey(std::string_view password, std::size_t key_size) {
  std::string key;
  std::string previous;
  // Each round hashes the previous digest followed by the password, giving 16 bytes per round. A
  // 32-byte key takes two rounds and a 16-byte key one; resize drops any excess.
  while (key.size() < key_size) {
    previous = Md5(previous + std::string(password));
    key += previous;
  }
  key.resize(key_size);
  return key;
}

std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t length) {
  // Extract: an empty salt stands for one hash length of zeros.
  const std::string prk = HmacSha1(salt.empty() ? std::string(20, '\0') : std::string(salt), key);
  std::string okm;
  std::string t;
  // Expand step: T(i) = HMAC(prk, T(i-1) | info | i), with i counting from 1. A 32-byte subkey
  // needs two 20-byte blocks, 40 bytes cut to 32.
  for (unsigned char i = 1; okm.size() < length; ++i) {
    t = HmacSha1(prk, t + std::string(info) + static_cast<char>(i));
    okm += t;
  }
  okm.resize(length);
  return okm;
}

std::size_t SsKeySize(const std::string& cipher) {
  if (cipher == "aes-128-gcm") return 16;
  if (cipher == "aes-256-gcm" || cipher == "chacha20-ietf-poly1305") return 32;
  return 0;
}

// ---------------------------------------------------------------- SsAead

SsAead::SsAead(const std::string& cipher, const std::string& password) : cipher_(cipher) {
  // salt_size returns key_.size(), so the salt is 16 bytes for aes-128-gcm and 32 for the other
  // two ciphers.
  const std::size_t size = SsKeySize(cipher);
  if (size == 0) throw std::invalid_argument("fake server: unknown cipher " + cipher);
  key_ = SsMasterKey(password, size);
}

std::string SsAead::StartOutgoing(std::string salt) {
  if (salt.empty()) {
    salt.assign(salt_size(), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
      throw std::runtime_error("fake server: RAND_bytes");
  }
  // The subkey has the master key's length, and the nonce restarts at 12 zero bytes for each new
  // salt.
  out_subkey_ = HkdfSha1(key_, salt, "ss-subkey", key_.size());
  out_nonce_.assign(12, '\0');
  return salt;
}

std::string SsAead::Seal(std::string_view plain) {
  // Sealing before any StartOutgoing call picks a random salt that is never returned, so a caller
  // that must put the salt on the wire calls StartOutgoing first.
  if (out_subkey_.empty()) StartOutgoing();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // The ciphertext has the plaintext's length, and GET_TAG writes the tag into the 16 bytes after
  // it.
  std::string out(plain.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), CipherOf(cipher_), nullptr, U(out_subkey_), U(out_nonce_)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + plain.size()) != 1)
    throw std::runtime_error("fake server: seal failed");
  // The nonce advances only after a successful seal; a throw leaves it unchanged.
  Increment(out_nonce_);
  return out;
}

std::string SsAead::Chunk(std::string_view payload) {
  // The length goes big-endian into its own sealed block, so one chunk uses two nonces: the length
  // first, then the payload.
  std::string out = LengthBlock(static_cast<std::uint16_t>(payload.size()));
  out += Seal(payload);
  return out;
}

void SsAead::StartIncoming(std::string_view salt) {
  in_subkey_ = HkdfSha1(key_, salt, "ss-subkey", key_.size());
  in_nonce_.assign(12, '\0');
}

std::optional<std::string> SsAead::Open(std::string_view block) {
  // Rejects a block shorter than one tag, and any block that arrives before StartIncoming has set
  // a subkey.
  if (block.size() < kTagSize || in_subkey_.empty()) return std::nullopt;
  const std::size_t n = block.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  // The last 16 bytes are the tag. It is set before DecryptFinal, which is where a mismatch is
  // detected.
  std::string tag(block.substr(n));
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), CipherOf(cipher_), nullptr, U(in_subkey_), U(in_nonce_)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, U(block), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1)
    return std::nullopt;
  // A block that fails to open leaves the nonce where it was.
  Increment(in_nonce_);
  return out;
}

// ---------------------------------------------------------------- FakeSsConnection

FakeSsConnection::FakeSsConnection(int fd, SsAead aead) : fd_(fd), aead_(std::move(aead)) {}

FakeSsConnection::~FakeSsConnection() { ::close(fd_); }

// A passed deadline, a poll time-out or a poll error returns false without marking end of stream.
// A recv returning 0 or an error sets eof_, and from then on every call returns false at once.
bool FakeSsConnection::Fill(Clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  received_.append(buf, static_cast<std::size_t>(n));
  // One entry is recorded per recv, which shows how the peer's bytes arrived in pieces.
  read_sizes_.push_back(static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> FakeSsConnection::ReadExact(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // received_ keeps every byte ever read, and consumed_ counts those already handed out, so the
  // unread part is the difference.
  while (received_.size() - consumed_ < n) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string out = received_.substr(consumed_, n);
  consumed_ += n;
  return out;
}

std::optional<std::string> FakeSsConnection::ReadChunk(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The salt, length and payload reads share one deadline, so the timeout bounds the whole chunk
  // rather than each part.
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  if (!salt_read_) {
    auto salt = ReadExact(aead_.salt_size(), left());
    if (!salt) return std::nullopt;
    aead_.StartIncoming(*salt);
    salt_read_ = true;
  }
  // A length block is 2 plaintext bytes plus the tag, 18 bytes in all.
  auto length_block = ReadExact(2 + kTagSize, left());
  if (!length_block) return std::nullopt;
  auto length = aead_.Open(*length_block);
  if (!length) return std::nullopt;
  // Big-endian: bytes 0x01 0x00 give n = 256. A zero length expects a payload block of just the
  // 16-byte tag.
  const std::size_t n = (static_cast<unsigned char>((*length)[0]) << 8) | static_cast<unsigned char>((*length)[1]);
  auto payload_block = ReadExact(n + kTagSize, left());
  if (!payload_block) return std::nullopt;
  return aead_.Open(*payload_block);
}

bool FakeSsConnection::WaitForEof(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    // A time-out leaves eof_ false and ends the wait with false. A recv that reaches end of stream
    // sets eof_, and the loop exits with true.
    if (!Fill(deadline) && !eof_) return false;
  }
  return true;
}

bool FakeSsConnection::MoreArrives(std::chrono::milliseconds timeout) {
  // Unread bytes already buffered count as arrival without touching the socket.
  if (received_.size() > consumed_) return true;
  return Fill(Clock::now() + timeout);
}

void FakeSsConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a closed peer yields an error, thrown here, instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("fake server: send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeSsConnection::Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Half-close: the client sees end of stream while this side can still read.
void FakeSsConnection::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

// ---------------------------------------------------------------- FakeSsServer

FakeSsServer::FakeSsServer(std::string cipher, std::string password, Script script)
    : cipher_(std::move(cipher)), password_(std::move(password)), script_(std::move(script)) {
  SsAead check(cipher_, password_);  // an unknown cipher fails here, not on a connection
  (void)check;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  // The acceptor starts only after listen_fd_ and port_ are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeSsServer::~FakeSsServer() {
  // AcceptLoop checks stop_ at least every 50 ms, so this join returns soon after. Workers are
  // joined after the swap, outside the mutex, because a throwing worker takes the same mutex to
  // record its error.
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeSsServer::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void FakeSsServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] {
      try {
        // Each connection builds its own SsAead, so no subkey or nonce is shared between threads.
        // The connection's destructor closes fd when the script returns or throws.
        FakeSsConnection connection(fd, SsAead(cipher_, password_));
        script_(connection);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_ += e.what();
        errors_ += '\n';
      }
    });
  }
}

}  // namespace testsupport
