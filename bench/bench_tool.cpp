// Load tool for the loopback benchmarks: a sink/source server and the
// clients that drive it, straight or through a SOCKS5 endpoint.
//
//   quillmere-bench-tool server   --port P [--threads N]
//   quillmere-bench-tool stream   --port P [--socks S] --direction up|down --bytes N
//   quillmere-bench-tool connrate --port P [--socks S] --seconds T [--concurrency C] [--payload B]
//   quillmere-bench-tool copy     --port P --to Q [--buffer B]
//
// `copy` is a reference relay: it accepts on P, connects each client to the
// server on Q and copies each direction on a thread of its own with blocking
// reads of at most B bytes (default 8192), the ceiling for any relay bound to
// reads of that size on this machine.
//
// Every connection to the server starts with a 9-byte header: one command
// byte and a big-endian 64-bit length.
//   'U' the client sends `length` bytes; the server answers with the 8-byte
//       count it read, then closes.
//   'D' the server sends `length` bytes, then closes.
//   'E' the server reads `length` bytes, sends them back, then closes.
// The clients print one JSON object on standard output. Through a SOCKS5
// endpoint they greet with 05 01 00 and CONNECT to the name "localhost".
//
// Buffers are allocated once per thread; nothing is allocated per read.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quillmere-bench-tool: %s\n", what.c_str());
  std::exit(1);
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool SendAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void PutU64(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t GetU64(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes without a TIME_WAIT on this side, so millions of short connections
// do not run the loopback out of ports.
void CloseWithReset(Fd& fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

Fd ConnectLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error(ErrnoText("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(ErrnoText("connect"));
  NoDelay(fd.get());
  return fd;
}

// A connection to the server on 127.0.0.1:port, straight or through the
// SOCKS5 endpoint on 127.0.0.1:socks (0: straight).
Fd Open(uint16_t port, uint16_t socks) {
  if (socks == 0) return ConnectLoopback(port);
  Fd fd = ConnectLoopback(socks);
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char reply[10];
  if (!SendAll(fd.get(), greeting, sizeof greeting) || !RecvAll(fd.get(), reply, 2))
    throw std::runtime_error("SOCKS5 greeting failed");
  if (reply[0] != 5 || reply[1] != 0) throw std::runtime_error("SOCKS5 method refused");
  // The request goes only after the method reply: the endpoint reads the
  // greeting and the request separately.
  unsigned char request[7 + 9] = {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't',
                                  static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
  if (!SendAll(fd.get(), request, sizeof request) || !RecvAll(fd.get(), reply, 10))
    throw std::runtime_error("SOCKS5 request failed");
  if (reply[1] != 0) throw std::runtime_error("SOCKS5 request refused");
  return fd;
}

// ------------------------------------------------------------ server

Fd ListenLoopback(uint16_t port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) Die(ErrnoText("socket"));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die(ErrnoText("bind"));
  if (::listen(listener.get(), SOMAXCONN) != 0) Die(ErrnoText("listen"));
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  return listener;
}


void Serve(int fd, char* buffer) {
  NoDelay(fd);
  unsigned char header[9];
  if (!RecvAll(fd, header, sizeof header)) return;
  const uint64_t length = GetU64(header + 1);
  switch (header[0]) {
    case 'U': {
      uint64_t got = 0;
      while (got < length) {
        ssize_t r = ::recv(fd, buffer, kBufferSize, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
      }
      unsigned char count[8];
      PutU64(count, got);
      SendAll(fd, count, sizeof count);
      break;
    }
    case 'D': {
      std::memset(buffer, 'd', kBufferSize);
      for (uint64_t sent = 0; sent < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kBufferSize, length - sent));
        if (!SendAll(fd, buffer, n)) break;
        sent += n;
      }
      break;
    }
    case 'E': {
      if (length > kBufferSize) break;
      if (RecvAll(fd, buffer, static_cast<std::size_t>(length))) SendAll(fd, buffer, static_cast<std::size_t>(length));
      break;
    }
    default:
      break;
  }
}

int RunServer(uint16_t port, int threads) {
  Fd listener = ListenLoopback(port);

  // Each worker accepts and serves one connection at a time.
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      std::unique_ptr<char[]> buffer(new char[kBufferSize]);
      for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
          return;
        }
        Fd conn(fd);
        Serve(fd, buffer.get());
      }
    });
  }
  for (auto& w : workers) w.join();
  return 0;
}

// ------------------------------------------------------------ reference relay

// Copies from `from` to `to` until the end of `from`, then passes the end on.
void CopyOneWay(int from, int to, std::size_t size) {
  std::unique_ptr<char[]> buffer(new char[size]);
  for (;;) {
    ssize_t r = ::recv(from, buffer.get(), size, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !SendAll(to, buffer.get(), static_cast<std::size_t>(r))) break;
  }
  ::shutdown(to, SHUT_WR);
}

int RunCopy(uint16_t port, uint16_t to, std::size_t size) {
  Fd listener = ListenLoopback(port);
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die(ErrnoText("accept"));
    }
    std::thread([fd, to, size] {
      Fd client(fd);
      NoDelay(fd);
      try {
        Fd server = ConnectLoopback(to);
        std::thread up(CopyOneWay, client.get(), server.get(), size);
        CopyOneWay(server.get(), client.get(), size);
        up.join();
      } catch (const std::exception&) {
      }
    }).detach();
  }
}

// ------------------------------------------------------------ clients

int RunStream(uint16_t port, uint16_t socks, bool up, uint64_t bytes) {
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  std::memset(buffer.get(), 'u', kBufferSize);
  try {
    Fd fd = Open(port, socks);
    unsigned char header[9];
    header[0] = up ? 'U' : 'D';
    PutU64(header + 1, bytes);
    const auto start = Clock::now();
    if (!SendAll(fd.get(), header, sizeof header)) throw std::runtime_error("header not sent");
    uint64_t moved = 0;
    if (up) {
      while (moved < bytes) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kBufferSize, bytes - moved));
        if (!SendAll(fd.get(), buffer.get(), n)) throw std::runtime_error(ErrnoText("send"));
        moved += n;
      }
      // Done when the server has counted every byte.
      unsigned char count[8];
      if (!RecvAll(fd.get(), count, sizeof count)) throw std::runtime_error("no count from the server");
      moved = GetU64(count);
    } else {
      for (;;) {
        ssize_t r = ::recv(fd.get(), buffer.get(), kBufferSize, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        moved += static_cast<uint64_t>(r);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (moved != bytes)
      throw std::runtime_error("moved " + std::to_string(moved) + " of " + std::to_string(bytes) + " bytes");
    std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"mib_per_s\": %.3f}\n", static_cast<unsigned long long>(bytes),
                seconds, static_cast<double>(bytes) / (1 << 20) / seconds);
    return 0;
  } catch (const std::exception& e) {
    Die(e.what());
  }
}

int RunConnRate(uint16_t port, uint16_t socks, double seconds, int concurrency, std::size_t payload) {
  if (payload == 0 || payload > kBufferSize) Die("payload must be 1 to 1 MiB");
  std::atomic<uint64_t> done{0}, errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      std::unique_ptr<unsigned char[]> out(new unsigned char[9 + payload]);
      std::unique_ptr<unsigned char[]> in(new unsigned char[payload + 1]);
      out[0] = 'E';
      PutU64(out.get() + 1, payload);
      std::memset(out.get() + 9, 'e', payload);
      while (!stop.load(std::memory_order_relaxed)) {
        try {
          Fd fd = Open(port, socks);
          if (!SendAll(fd.get(), out.get(), 9 + payload) || !RecvAll(fd.get(), in.get(), payload) ||
              std::memcmp(in.get(), out.get() + 9, payload) != 0)
            throw std::runtime_error("exchange failed");
          // The server closes after its answer; the client follows.
          while (::recv(fd.get(), in.get(), payload + 1, 0) > 0) {
          }
          CloseWithReset(fd);
          done.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception&) {
          errors.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"connections\": %llu, \"errors\": %llu, \"seconds\": %.6f, \"per_second\": %.1f}\n",
              static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(errors.load()), elapsed,
              static_cast<double>(done.load()) / elapsed);
  return errors.load() == 0 ? 0 : 1;
}

std::map<std::string, std::string> Options(int argc, char** argv, int first) {
  std::map<std::string, std::string> out;
  for (int i = first; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) Die("bad option " + key);
    out[key.substr(2)] = argv[++i];
  }
  return out;
}

uint64_t Number(const std::map<std::string, std::string>& o, const std::string& key, uint64_t fallback, bool required) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (required) Die("--" + key + " is required");
    return fallback;
  }
  char* end = nullptr;
  unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
  if (*end != '\0') Die("--" + key + " wants a number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: quillmere-bench-tool server|stream|connrate --port P ...");
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  const auto o = Options(argc, argv, 2);
  const auto port = static_cast<uint16_t>(Number(o, "port", 0, true));
  const auto socks = static_cast<uint16_t>(Number(o, "socks", 0, false));
  if (mode == "server") return RunServer(port, static_cast<int>(Number(o, "threads", 32, false)));
  if (mode == "stream") {
    auto it = o.find("direction");
    if (it == o.end() || (it->second != "up" && it->second != "down")) Die("--direction up|down is required");
    return RunStream(port, socks, it->second == "up", Number(o, "bytes", 0, true));
  }
  if (mode == "copy")
    return RunCopy(port, static_cast<uint16_t>(Number(o, "to", 0, true)),
                   static_cast<std::size_t>(Number(o, "buffer", 8192, false)));
  if (mode == "connrate") {
    auto it = o.find("seconds");
    const double seconds = it == o.end() ? 3.0 : std::atof(it->second.c_str());
    return RunConnRate(port, socks, seconds, static_cast<int>(Number(o, "concurrency", 8, false)),
                       static_cast<std::size_t>(Number(o, "payload", 64, false)));
  }
  Die("unknown mode " + mode);
}
