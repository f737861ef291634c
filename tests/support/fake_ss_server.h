#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// The key derivations of Shadowsocks AEAD, written apart from the engine's
// cipher so tests do not check that code only against itself: the master key
// is the MD5 chain D1 = MD5(password), Di = MD5(Di-1 | password); the subkey
// is HKDF-SHA1 built from HMAC-SHA1 (RFC 5869).
std::string SsMasterKey(std::string_view password, std::size_t key_size);
std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t length);

// Key size of an AEAD cipher name (16 or 32); 0 for a name it does not know.
std::size_t SsKeySize(const std::string& cipher);

// Both directions of one Shadowsocks AEAD stream as a server sees them: it
// opens the client's blocks and seals its own. Each block advances its
// direction's nonce (little-endian counter from zero).
class SsAead {
 public:
  // Throws std::invalid_argument for a cipher other than aes-128-gcm,
  // aes-256-gcm or chacha20-ietf-poly1305.
  SsAead(const std::string& cipher, const std::string& password);

  std::size_t salt_size() const { return key_.size(); }

  // Server to client: starts the direction with `salt` (random when empty)
  // and returns the salt, which goes first on the wire.
  std::string StartOutgoing(std::string salt = {});
  std::string Seal(std::string_view plain);
  // A length block (any value, 0 and 16384 included) and a payload block.
  std::string LengthBlock(std::uint16_t length) { return Seal(std::string{char(length >> 8), char(length & 0xff)}); }
  std::string Chunk(std::string_view payload);

  // Client to server: subkey from the client's salt, then its blocks.
  void StartIncoming(std::string_view salt);
  // The plaintext of one sealed block (ciphertext and tag); nullopt when the
  // tag does not match.
  std::optional<std::string> Open(std::string_view block);

 private:
  std::string cipher_;
  std::string key_;
  std::string out_subkey_;
  std::string in_subkey_;
  std::string out_nonce_;
  std::string in_nonce_;
};

// Builds a server's stream in the order of the calls, so the blocks' nonces
// follow that order (the operands of one `a + b` expression are evaluated in
// no fixed order): SsWire(aead).Salt().Chunk("hi").Length(0).bytes
struct SsWire {
  explicit SsWire(SsAead& a) : aead(a) {}
  SsWire& Salt() {
    bytes += aead.StartOutgoing();
    return *this;
  }
  SsWire& Chunk(std::string_view payload) {
    bytes += aead.Chunk(payload);
    return *this;
  }
  SsWire& Length(std::uint16_t length) {
    bytes += aead.LengthBlock(length);
    return *this;
  }
  SsWire& Seal(std::string_view plain) {
    bytes += aead.Seal(plain);
    return *this;
  }
  SsAead& aead;
  std::string bytes;
};

// One accepted connection of a FakeSsServer, driven by the test's script on
// a thread of its own. Every read is bounded by its timeout.
class FakeSsConnection {
 public:
  FakeSsConnection(int fd, SsAead aead);
  ~FakeSsConnection();  // closes the socket
  FakeSsConnection(const FakeSsConnection&) = delete;
  FakeSsConnection& operator=(const FakeSsConnection&) = delete;

  SsAead& aead() { return aead_; }

  // The next n unread bytes; nullopt when the stream ends or the time passes.
  std::optional<std::string> ReadExact(std::size_t n, std::chrono::milliseconds timeout);
  // The client's next chunk (its salt first, on the first call); nullopt on
  // end of stream, time-out or a block that does not open.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds timeout);
  // Reads until the client ends its stream; false if it has not within timeout.
  bool WaitForEof(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for any byte beyond what was read so far.
  bool MoreArrives(std::chrono::milliseconds timeout);

  void Send(std::string_view bytes);  // all of it, before returning
  void Pause(std::chrono::milliseconds duration);
  void ShutdownSend();

  const std::string& received() const { return received_; }
  // The byte count of every recv() so far, in order.
  const std::vector<std::size_t>& read_sizes() const { return read_sizes_; }
  bool saw_eof() const { return eof_; }

 private:
  // One recv() of what is there; false on end of stream, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  SsAead aead_;
  bool salt_read_ = false;
  bool eof_ = false;
  std::string received_;
  std::size_t consumed_ = 0;
  std::vector<std::size_t> read_sizes_;
};

// A scripted Shadowsocks server on 127.0.0.1 for what a real server will not
// do: odd splits of its stream, bad lengths, damaged tags. Each accepted
// connection runs `script` on its own thread; the destructor joins them, so
// scripts must end by themselves (their reads have time limits).
class FakeSsServer {
 public:
  using Script = std::function<void(FakeSsConnection&)>;

  FakeSsServer(std::string cipher, std::string password, Script script);
  ~FakeSsServer();
  FakeSsServer(const FakeSsServer&) = delete;
  FakeSsServer& operator=(const FakeSsServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // What the scripts raised, if anything (one line each).
  std::string errors() const;

 private:
  void AcceptLoop();

  std::string cipher_;
  std::string password_;
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::string errors_;
};

}  // namespace testsupport
