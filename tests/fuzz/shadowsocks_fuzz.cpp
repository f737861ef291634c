// The incoming direction of a Shadowsocks outbound: salt phase and chunk
// decoding, fed by a harness that plays the server on loopback. The stream is
// either arbitrary bytes or a valid stream (salt and chunks made with the
// entry's password) edited after encryption; the pieces it is written in come
// from the input too.
//
// Input: byte 0 picks the cipher (value % 3) and the kind of stream ((value / 3)
// % 2: 0 valid, 1 arbitrary).
//   Arbitrary: pieces as lengths and bytes, a length being one byte below 0x80,
//   or 0x80 | high 7 bits and a low byte.
//   Valid: byte 1 seeds the salt; then commands, each an opcode byte and two
//   argument bytes (big-endian) and, for some, one more byte:
//     op & 3 == 0: a chunk announcing the argument as its length; its payload
//                  is a pattern seeded by op >> 2. A length of 0 or above 16383
//                  is encoded as it is, and the client must refuse it.
//     op & 3 == 1: after encryption, XOR the byte at the argument (modulo the
//                  stream's length) with the next byte (0 counts as 0x80).
//     op & 3 == 2: the next piece written is the argument's size (modulo 8193).
//     op & 3 == 3: after encryption, at the argument: (op >> 2) & 3 = 0 inserts
//                  the byte op >> 4, 1 deletes a byte, 2 cuts the stream there,
//                  3 appends 20 bytes.
//
// Pieces are cut to at most 8192 bytes. Each is written, the harness waits
// until the outbound's socket holds all of it and runs the I/O context until
// idle, so each piece arrives as one read of its own. A model of the decoder then says exactly
// what the client receives, and where the connection must end.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "proxy/cryptor.h"
#include "proxy/engine.h"
#include "proxy/outbound_factory.h"
#include "proxy/session.h"
#include "proxy/shadowsocks.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/loopback_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using asio::ip::tcp;
using testsupport::Settle;

const std::array<const char*, 3> kCiphers{"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
constexpr char kPassword[] = "fuzz-password";
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kLengthBlock = 2 + kTagSize;
// A piece is at most one read: the outbound reads again only once its write
// to the client is done, so a longer piece could merge with the next one.
constexpr std::size_t kMaxPiece = kRelayBufferSize;
constexpr std::size_t kMaxStream = 96 * 1024;
constexpr std::size_t kMaxChunks = 64;

struct Harness {
  asio::io_context io;
  tcp::acceptor clients{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // Plays the Shadowsocks server.
  tcp::acceptor upstream{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  testsupport::LogCapture log;
  testsupport::TempDir dir;
  ConfigHolder store{dir.path()};
  // The server's side of each cipher: master key from the same password.
  std::array<std::unique_ptr<cryptor>, 3> servers;
};

Harness* harness = nullptr;

std::uint8_t Pattern(unsigned seed, std::size_t i) {
  return static_cast<std::uint8_t>(seed * 7 + i * 131 + (i >> 8));
}

// The nonce rule, written out again so that a fault in the engine's own
// increment cannot hide behind a shared helper.
void NextNonce(std::vector<std::uint8_t>& nonce) {
  for (std::size_t i = 0; i < nonce.size(); ++i)
    if (++nonce[i] != 0) break;
}

struct Block {
  enum class Kind { Length, Payload } kind;
  std::size_t end;   // offset in the stream just past the block
  unsigned length;   // a length block's announced payload length
  std::string plain; // a payload block's plaintext
};

// The server's stream as sent, with the block layout the client must find in it.
struct Stream {
  std::string bytes;
  std::vector<Block> blocks;  // the first one covers the salt too
  std::size_t intact = 0;     // bytes [0, intact) are as the server made them
  std::vector<std::size_t> pieces;
};

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  bool more() const { return p_ != end_; }
  std::uint8_t byte() { return more() ? *p_++ : 0; }
  unsigned word() {
    const unsigned high = byte();
    return high << 8 | byte();
  }
  std::size_t piece_length() {
    std::size_t n = byte();
    if (n & 0x80) n = (n & 0x7F) << 8 | byte();
    return n;
  }
  std::string take(std::size_t n) {
    n = std::min<std::size_t>(n, end_ - p_);
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

void CapPieces(Stream& s, std::vector<std::size_t> sizes) {
  std::size_t left = s.bytes.size();
  sizes.push_back(left);  // whatever the listed sizes leave
  for (std::size_t size : sizes) {
    size = std::min(size, left);
    left -= size;
    do {
      const std::size_t piece = std::min(size, kMaxPiece);
      s.pieces.push_back(piece);
      size -= piece;
    } while (size > 0);
  }
}

Stream ArbitraryStream(Input& in) {
  Stream s;
  std::vector<std::size_t> sizes;
  while (in.more()) {
    const std::string piece = in.take(in.piece_length());
    s.bytes += piece;
    sizes.push_back(piece.size());
  }
  CapPieces(s, sizes);
  return s;
}

Stream ValidStream(Input& in, cryptor& server) {
  const unsigned salt_seed = in.byte();
  struct Edit {
    unsigned op, at, value;
  };
  std::vector<unsigned> lengths, seeds;
  std::vector<Edit> edits;
  std::vector<std::size_t> sizes;
  while (in.more()) {
    const unsigned op = in.byte();
    const unsigned arg = in.word();
    switch (op & 3) {
      case 0:
        lengths.push_back(arg);
        seeds.push_back(op >> 2);
        break;
      case 1:
        edits.push_back({op, arg, in.byte()});
        break;
      case 2:
        sizes.push_back(arg % (kMaxPiece + 1));
        break;
      default:
        edits.push_back({op, arg, 0});
        break;
    }
  }

  Stream s;
  std::vector<std::uint8_t> salt(server.salt_size);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = Pattern(salt_seed, i);
  server.salt = salt;
  hkdf_sha1(server.key, server.salt, "ss-subkey", server.encrypt_subkey, server.key_size);
  s.bytes.assign(salt.begin(), salt.end());

  std::vector<std::uint8_t> nonce(12, 0), plain, sealed;
  auto seal = [&](const std::vector<std::uint8_t>& data) {
    sealed.assign(data.size() + kTagSize, 0);
    FUZZ_CHECK(server.encrypt(data, static_cast<std::int32_t>(data.size()), nonce, sealed, 0) ==
               static_cast<std::int32_t>(sealed.size()));
    NextNonce(nonce);
    s.bytes.append(sealed.begin(), sealed.end());
  };
  for (std::size_t c = 0; c < lengths.size() && c < kMaxChunks && s.bytes.size() < kMaxStream; ++c) {
    const unsigned length = lengths[c];
    seal({static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    s.blocks.push_back({Block::Kind::Length, s.bytes.size(), length, {}});
    if (length == 0 || length > static_cast<unsigned>(kMaxChunkPayload)) break;  // the client stops here
    plain.resize(length);
    for (std::size_t i = 0; i < length; ++i) plain[i] = Pattern(seeds[c], i);
    seal(plain);
    s.blocks.push_back({Block::Kind::Payload, s.bytes.size(), 0, std::string(plain.begin(), plain.end())});
  }

  const std::string made = s.bytes;
  for (const Edit& e : edits) {
    std::string& b = s.bytes;
    if ((e.op & 3) == 1) {
      if (!b.empty()) b[e.at % b.size()] ^= static_cast<char>(e.value ? e.value : 0x80);
      continue;
    }
    switch ((e.op >> 2) & 3) {
      case 0:
        b.insert(b.begin() + e.at % (b.size() + 1), static_cast<char>(e.op >> 4));
        break;
      case 1:
        if (!b.empty()) b.erase(e.at % b.size(), 1);
        break;
      case 2:
        b.resize(e.at % (b.size() + 1));
        break;
      default:
        for (std::size_t i = 0; i < 20; ++i) b.push_back(static_cast<char>(Pattern(e.op >> 4, i)));
        break;
    }
  }
  const auto diverge = std::mismatch(made.begin(), made.end(), s.bytes.begin(), s.bytes.end());
  s.intact = static_cast<std::size_t>(diverge.first - made.begin());
  CapPieces(s, sizes);
  return s;
}

// What the client's decoder does with the stream, read by read.
struct Model {
  Model(const Stream& s, std::size_t salt_size) : stream(s), salt_size(salt_size) {}

  void Deliver(std::size_t piece) {
    while (piece > 0 && !failed) {
      const std::size_t read = std::min(piece, kRelayBufferSize);
      Read(read);
      piece -= read;
    }
  }

  const Stream& stream;
  std::size_t salt_size;
  std::size_t received = 0;
  std::size_t next = 0;  // index of the block awaited
  bool failed = false;
  std::string output;
  std::vector<std::string> errors;

 private:
  // The block awaited: one of the stream's, or past them a length block made
  // of whatever bytes follow (never valid: nobody but the server has the key).
  Block Awaited() const {
    if (next < stream.blocks.size()) return stream.blocks[next];
    const std::size_t begin = stream.blocks.empty() ? salt_size : stream.blocks.back().end;
    return {Block::Kind::Length, begin + kLengthBlock, 0, {}};
  }

  void Read(std::size_t n) {
    received += n;
    std::string decrypted;  // written to the client only if the whole read decodes
    for (;;) {
      const Block b = Awaited();
      if (b.end > received) break;
      if (b.end > stream.intact) {
        Fail("aead decrypt failed to finalize decryption");
        return;
      }
      if (b.kind == Block::Kind::Length && (b.length == 0 || b.length > static_cast<unsigned>(kMaxChunkPayload))) {
        errors.push_back(fmt::format("ss_aead_decrypt payload len error, {}", b.length));
        Fail("ss_aead_decrypt payload len error");
        return;
      }
      decrypted += b.plain;
      ++next;
    }
    output += decrypted;
  }

  void Fail(const std::string& what) {
    failed = true;
    errors.push_back("Session error: " + what);
  }
};

AppConfig::Proxy Entry(const char* cipher) {
  AppConfig::Proxy entry;
  entry.set_name("fuzz");
  entry.set_type("shadowsocks");
  entry.set_server("127.0.0.1");
  entry.set_port(harness->upstream.local_endpoint().port());
  entry.mutable_shadowsocks()->set_cipher(cipher);
  entry.mutable_shadowsocks()->set_password(kPassword);
  return entry;
}

SocksRequest Request() {
  SocksRequest r;
  r.ver = 5;
  r.cmd = 1;
  r.atyp = 3;
  r.host = "target.test";
  r.port = 80;
  r.raw = {5, 1, 0, 3, static_cast<std::uint8_t>(r.host.size())};
  r.raw.insert(r.raw.end(), r.host.begin(), r.host.end());
  r.raw.push_back(0);
  r.raw.push_back(80);
  return r;
}

// Runs the context and collects the client's bytes until neither moves.
void Pump(testsupport::LoopbackPeer& client, std::string& output) {
  for (;;) {
    Settle(harness->io);
    const std::size_t before = output.size();
    client.ReadAvailable(output);
    if (output.size() == before) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  harness = new Harness;
  harness->clients.listen();
  harness->upstream.listen();
  harness->upstream.non_blocking(true);
  for (std::size_t i = 0; i < kCiphers.size(); ++i) {
    harness->servers[i] = std::make_unique<cryptor>();
    FUZZ_CHECK(harness->servers[i]->init(kCiphers[i], kPassword));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const unsigned selector = in.byte();
  const std::size_t kind = selector % kCiphers.size();
  cryptor& server = *harness->servers[kind];
  const Stream stream = (selector / 3) % 2 ? ArbitraryStream(in) : ValidStream(in, server);
  Model model(stream, server.salt_size);

  harness->log.Clear();
  testsupport::LoopbackPeer client(harness->clients.local_endpoint());
  std::weak_ptr<Session> alive;
  Shadowsocks* outbound = nullptr;
  {
    auto session = std::make_shared<Session>(&harness->store, &harness->io);
    std::error_code ec;
    do harness->clients.accept(session->socket, ec);
    while (ec == asio::error::interrupted);
    FUZZ_CHECK(!ec);
    // As the connectivity tester does: an outbound on a session's members,
    // with the entry and the request set directly.
    session->proxy = Entry(kCiphers[kind]);
    session->request = Request();
    FUZZ_CHECK(asio::ip::make_address(session->proxy.server()).is_loopback());
    session->outbound = OutboundFactories().at(session->proxy.type())(
        session.get(), &harness->io, &session->socket, &session->timer, &session->local_buffer,
        &session->remote_buffer);
    outbound = dynamic_cast<Shadowsocks*>(session->outbound.get());
    FUZZ_CHECK(outbound != nullptr);
    session->outbound->start();
    alive = session;
  }
  testsupport::LoopbackPeer server_end(harness->upstream, harness->io);
  std::string output;
  Pump(client, output);
  FUZZ_CHECK(!alive.expired());

  std::size_t offset = 0;
  for (std::size_t piece : stream.pieces) {
    if (model.failed) break;
    if (piece > 0) {
      server_end.Write(reinterpret_cast<const std::uint8_t*>(stream.bytes.data()) + offset, piece);
      const auto session = alive.lock();
      FUZZ_CHECK(session);
      testsupport::AwaitQueued(outbound->remote_socket, piece);
    }
    offset += piece;
    model.Deliver(piece);
    Pump(client, output);
    // A block that fails ends the connection at once; until then it lives.
    if (alive.expired() != model.failed) std::fprintf(stderr, "log lines:\n%s", harness->log.Dump().c_str());
    FUZZ_CHECK(alive.expired() == model.failed);
  }

  if (!model.failed) {
    server_end.EndStream();
    client.EndStream();
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kFuzzWaitBound;
    while (!alive.expired()) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
      harness->io.restart();
      harness->io.run_one_for(std::chrono::milliseconds(1));
      client.ReadAvailable(output);
    }
  }
  Settle(harness->io);

  // Exactly the payloads of the blocks decoded before the first bad one.
  client.ReadToEnd(output);
  FUZZ_CHECK(output == model.output);
  // The client sent nothing, so neither salt nor target went to the server.
  std::string sent_upstream;
  server_end.ReadToEnd(sent_upstream);
  FUZZ_CHECK(sent_upstream.empty());

  const auto errors = harness->log.Texts(spdlog::level::err);
  if (errors != model.errors) {
    std::fprintf(stderr, "log lines:\n%s", harness->log.Dump().c_str());
    std::fprintf(stderr, "wanted error lines:\n");
    for (const auto& line : model.errors) std::fprintf(stderr, "%s\n", line.c_str());
  }
  FUZZ_CHECK(errors == model.errors);
  FUZZ_CHECK(harness->log.Count("connect remote server: target.test:80") == 1);
  FUZZ_CHECK(harness->log.Texts(spdlog::level::warn).empty());
  return 0;
}
