// One Session per input on a real loopback connection, fed the client bytes
// of the input in pieces whose sizes the input chooses. The store refuses
// every connection, so no outbound is ever built and nothing is looked up.
//
// Input: byte 0 picks how the store refuses (see ConfigureRouting); then
// pieces, each a length and that many bytes (fewer at the end of the input).
// A length is one byte below 0x80, or two bytes: 0x80 | the high 7 bits, then
// the low 8 bits.
//
// Each piece is written, then the harness waits until the server's kernel
// holds all of it and runs the I/O context until nothing is left to do, so
// every piece reaches the handshake as its own read (up to 8192 bytes each).
// That makes the server's answer predictable; a small model of the exchange
// says which replies, log lines and closes must follow.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "proxy/engine.h"
#include "proxy/outbound_factory.h"
#include "proxy/session.h"
#include "proxy/socks5_handshake.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/loopback_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using asio::ip::tcp;
using testsupport::Settle;

// Entry types that differ from the outbound table's keys only slightly.
const std::vector<std::string> kNearMissTypes{
    "reject", "", "Direct", "DIRECT", "SS", "Shadowsocks", "Trojan", "direct ", " ss",
    std::string("ss\0", 3), "trojan\n", "shadowsock", "directx",
};

struct Harness {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  testsupport::LogCapture log;
  testsupport::TempDir dir;  // holds no AppConfig.bin
  ConfigHolder store{dir.path()};
};

Harness* harness = nullptr;

struct Refusal {
  std::string type;  // of the entry the dispatch sees
  std::string name;
};

// Global mode with one entry, and an index or an entry type that the
// dispatch must refuse.
Refusal ConfigureRouting(std::uint8_t selector) {
  ConfigHolder& store = harness->store;
  std::lock_guard<std::mutex> lock(store.mutex);
  auto* proxies = store.program_config.mutable_proxy_config()->mutable_proxies();
  proxies->Clear();
  auto* entry = proxies->Add();
  entry->set_name("entry");
  entry->set_server("127.0.0.1");
  entry->set_port(1);
  store.mode = RoutingMode::Global;
  switch (selector % 3) {
    case 0:
      entry->set_type("shadowsocks");
      store.selected_index = -1;
      return {"reject", "REJECT"};
    case 1:
      entry->set_type("direct");
      store.selected_index = 1;
      return {"reject", "REJECT"};
    default: {
      const auto& type = kNearMissTypes[(selector / 3) % kNearMissTypes.size()];
      entry->set_type(type);
      store.selected_index = 0;
      return {type, "entry"};
    }
  }
}

std::string Printable(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(p[i] >= 0x20 && p[i] <= 0x7E ? char(p[i]) : '.');
  return out;
}

// What the server must do with the reads it gets.
struct Model {
  enum class Phase { Greeting, Request, Closed };

  explicit Model(Refusal r) : refusal(std::move(r)), buffer(kRelayBufferSize, 0) {}

  // A piece arrives whole; the server reads it in reads of at most 8192 bytes.
  void Deliver(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && phase != Phase::Closed) {
      const std::size_t chunk = std::min(n, kRelayBufferSize);
      Read(p, chunk);
      p += chunk;
      n -= chunk;
    }
  }

  void EndOfStream() {
    const std::string eof = asio::error::make_error_code(asio::error::eof).message();
    if (phase == Phase::Greeting) Log(spdlog::level::err, "Read first handshake error: " + eof);
    if (phase == Phase::Request) Log(spdlog::level::err, "Read SOCKS5 request error: " + eof);
    phase = Phase::Closed;
  }

  Phase phase = Phase::Greeting;
  Refusal refusal;
  std::vector<std::uint8_t> buffer;  // the session's local buffer
  std::string replies;
  std::vector<testsupport::LogLine> lines;

 private:
  void Log(spdlog::level::level_enum level, std::string text) { lines.push_back({level, std::move(text)}); }

  void Read(const std::uint8_t* p, std::size_t n) {
    std::copy(p, p + n, buffer.begin());
    if (phase == Phase::Greeting) {
      phase = Phase::Closed;
      if (n < 3) return;
      // One method of any kind, or "no authentication" among the methods
      // offered, of those that came.
      const std::uint8_t* methods_end = p + 2 + std::min<std::size_t>(p[1], n - 2);
      if (p[0] == 0x05 && (p[1] == 0x01 || std::count(p + 2, methods_end, 0x00) > 0)) {
        replies.append(kSocks5NoAuthReply.begin(), kSocks5NoAuthReply.end());
        phase = Phase::Request;
      } else if (p[0] == 'G' || p[0] == 'g') {
        Log(spdlog::level::err, "HTTP request current not supported.");
      } else if (p[0] == 'C' || p[0] == 'c') {
        Log(spdlog::level::err, "HTTPS request current not supported.");
      } else {
        Log(spdlog::level::err, "Unknown protocol: " + Printable(p, n));
      }
      return;
    }
    phase = Phase::Closed;
    // Under 10 bytes only a whole domain-name request: 05 01 00 03 LEN name port.
    const bool whole = n >= 10 || (n >= 5 && p[3] == 3 && p[4] > 0 && n >= 7u + p[4]);
    if (!whole || p[0] != 0x05 || p[1] != 0x01 || p[2] != 0x00) return;
    replies.append(kSocks5SuccessReply.begin(), kSocks5SuccessReply.end());
    switch (p[3]) {
      case 3: {
        // The name may run past the request into what earlier reads left.
        const std::string host(reinterpret_cast<const char*>(buffer.data() + 5), buffer[4]);
        const std::uint16_t port = static_cast<std::uint16_t>(p[n - 2] << 8 | p[n - 1]);
        Log(spdlog::level::debug, fmt::format("inbound>>>>>>>>>>>>>>address: {:<20}\t port: {:<20}", host, port));
        Log(spdlog::level::debug,
            fmt::format("proxy type: {:<20}\t proxy name: {:<20}", refusal.type, refusal.name));
        Log(spdlog::level::trace, "REJECT connection.");
        break;
      }
      case 1:
        Log(spdlog::level::err, "IPv4 address not supported.");
        break;
      case 4:
        Log(spdlog::level::err, "IPv6 not supported.");
        break;
      default:
        Log(spdlog::level::err, "Unknown address type.");
        break;
    }
  }
};

bool NextPiece(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t*& piece, std::size_t& n) {
  if (p == end) return false;
  n = *p++;
  if (n & 0x80) n = p == end ? 0 : ((n & 0x7F) << 8) | *p++;
  n = std::min<std::size_t>(n, end - p);
  piece = p;
  p += n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  harness = new Harness;
  harness->acceptor.listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + size;
  Model model(ConfigureRouting(size ? *p++ : 0));
  // The store must refuse: any outbound would reach out for the fuzzed target.
  FUZZ_CHECK(OutboundFactories().count(harness->store.CurrentProxy().type()) == 0);

  harness->log.Clear();
  testsupport::LoopbackPeer client(harness->acceptor.local_endpoint());

  std::weak_ptr<Session> alive;
  {
    auto session = std::make_shared<Session>(&harness->store, &harness->io);
    std::error_code ec;
    do harness->acceptor.accept(session->socket, ec);
    while (ec == asio::error::interrupted);
    FUZZ_CHECK(!ec);
    session->handshake->start();
    alive = session;
  }
  Settle(harness->io);
  FUZZ_CHECK(!alive.expired());

  const std::uint8_t* piece = nullptr;
  std::size_t n = 0;
  while (model.phase != Model::Phase::Closed && NextPiece(p, end, piece, n)) {
    if (n > 0) {
      client.Write(piece, n);
      const auto session = alive.lock();
      FUZZ_CHECK(session);
      testsupport::AwaitQueued(session->socket, n);
    }
    model.Deliver(piece, n);
    Settle(harness->io);
    // Refusals close at once; a handshake in progress keeps its session.
    FUZZ_CHECK(alive.expired() == (model.phase == Model::Phase::Closed));
  }

  if (model.phase != Model::Phase::Closed) {
    client.EndStream();
    model.EndOfStream();
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kFuzzWaitBound;
    while (!alive.expired()) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
      harness->io.restart();
      harness->io.run_one_for(std::chrono::milliseconds(1));
    }
  }
  Settle(harness->io);

  // Nothing but the two fixed replies, in order, and only where they are due.
  std::string replies;
  client.ReadToEnd(replies);
  FUZZ_CHECK(replies == model.replies);

  int created = 0, destroyed = 0;
  std::vector<testsupport::LogLine> rest;
  for (const auto& line : harness->log.Lines()) {
    if (line.level == spdlog::level::trace && line.text.rfind("session create ", 0) == 0)
      ++created;
    else if (line.level == spdlog::level::trace && line.text.rfind("session destroy ", 0) == 0)
      ++destroyed;
    else
      rest.push_back(line);
  }
  FUZZ_CHECK(created == 1 && destroyed == 1);
  bool same = rest.size() == model.lines.size();
  for (std::size_t i = 0; same && i < rest.size(); ++i)
    same = rest[i].level == model.lines[i].level && rest[i].text == model.lines[i].text;
  if (!same) {
    std::fprintf(stderr, "log lines:\n%s", harness->log.Dump().c_str());
    std::fprintf(stderr, "wanted, besides the session's create and destroy:\n");
    for (const auto& line : model.lines)
      std::fprintf(stderr, "[%s] %s\n", spdlog::level::to_string_view(line.level).data(), line.text.c_str());
  }
  FUZZ_CHECK(same);
  return 0;
}
