/*
 * Provides socket, hashing and process helpers for tests: free ports, bounded connect probes,
 * SHA-256 and SHA-224 hex digests through OpenSSL's EVP interface, reproducible pseudo-random
 * data, and a /proc scan that names who else listens on a port. RandomBytes and WriteRandomFile
 * draw from the same Xorshift stream, so a file written with a seed holds the same bytes as
 * RandomBytes with that seed.
 */
#include "tests/support/net_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a descriptor and closes it on destruction if it is not negative, so a failed socket() call
// needs no special case.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One connect attempt, bounded by `timeout`.
bool ConnectOnce(const sockaddr_storage& addr, socklen_t len, std::chrono::milliseconds timeout) {
  // The socket is non-blocking, so connect returns at once and poll does the waiting, bounded by
  // the timeout.
  Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  int err = 0;
  socklen_t err_len = sizeof err;
  // Writability only says the attempt finished; SO_ERROR holds whether it succeeded, for example
  // ECONNREFUSED when nothing listens. The socket is closed on return either way.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
  return err == 0;
}

class Xorshift {
 public:
  explicit Xorshift(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    // An all-zero state would stay zero under the shifts and xors of Next and give only zero
    // bytes, so it is moved to 1.
    if (s_ == 0) s_ = 1;
  }
  uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  // Fills `out` with the next bytes of the stream; a stream cut into pieces
  // of multiples of 8 gives the same bytes as one piece.
  void Fill(char* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v = Next();
      std::memcpy(out + i, &v, 8);
    }
    // The tail uses a whole Next() value and drops its unused bytes, which is why only pieces of
    // multiples of 8 line up: 5 bytes then 3 bytes draws two values, while 8 bytes at once draws
    // one.
    if (i < n) {
      uint64_t v = Next();
      std::memcpy(out + i, &v, n - i);
    }
  }

 private:
  uint64_t s_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init");
  return ctx;
}

std::string FinishHex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw std::runtime_error("SHA-256 final");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first, in lower case: byte 0x3f becomes "3f", so a SHA-256 digest
    // gives 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace

uint16_t FreePort() {
  // Binding port 0 makes the kernel pick a free loopback port. The socket is closed on return, so
  // the port is only likely to stay free, and another bind may take it first.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  return ntohs(addr.sin_port);
}

SocketAddress NumericAddress(const std::string& address, uint16_t port, const std::string& who) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
  } else {
    throw std::invalid_argument(who + " wants a numeric address: " + address);
  }
  return out;
}

bool WaitForPort(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                 const std::function<bool()>& keep_going) {
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  SocketAddress endpoint = NumericAddress(numeric, port, "WaitForPort");
  sockaddr_storage& addr = endpoint.storage;
  socklen_t len = endpoint.length;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Each attempt waits at most 201 ms, so keep_going, checked after every failed attempt, can
    // end the wait early; with 50 ms left, the attempt gets 51 ms.
    if (ConnectOnce(addr, len, std::min(left, std::chrono::milliseconds(200)) + std::chrono::milliseconds(1)))
      return true;
    if (keep_going && !keep_going()) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Sha256Hex(std::string_view bytes) {
  MdCtx ctx = NewSha256();
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update");
  return FinishHex(ctx.get());
}

std::string Sha224Hex(std::string_view bytes) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha224(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-224");
  return FinishHex(ctx.get());
}

std::string Sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  MdCtx ctx = NewSha256();
  std::string buf(1 << 20, '\0');
  // The last read comes up short and sets failbit, but its gcount bytes are still hashed before
  // the loop ends; bad() then tells a real read error apart from reaching the end.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("read error on " + path.string());
  return FinishHex(ctx.get());
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  Xorshift(seed).Fill(out.data(), n);
  return out;
}

std::string WriteRandomFile(const std::filesystem::path& path, size_t n, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  Xorshift gen(seed);
  MdCtx ctx = NewSha256();
  std::string buf(1 << 20, '\0');  // a multiple of 8: pieces match RandomBytes
  for (size_t done = 0; done < n;) {
    // With n = 3 MiB + 5, the pieces are three of 1 MiB and one of 5 bytes, each continuing the
    // same stream.
    size_t piece = std::min(buf.size(), n - done);
    gen.Fill(buf.data(), piece);
    EVP_DigestUpdate(ctx.get(), buf.data(), piece);
    out.write(buf.data(), static_cast<std::streamsize>(piece));
    done += piece;
  }
  out.close();
  if (!out) throw std::runtime_error("write error on " + path.string());
  return FinishHex(ctx.get());
}

// Only the presence of the variable counts, whatever its value.
bool InOwnNetworkNamespace() { return std::getenv("QUILL_NETNS") != nullptr; }

namespace {

// The parent's pid from /proc/PID/stat, whose second field, the command
// name in parentheses, may itself hold spaces and parentheses.
pid_t ParentOf(const std::filesystem::path& proc) {
  std::ifstream in(proc / "stat");
  std::string stat;
  std::getline(in, stat);
  // Searching from the end finds the command name's closing parenthesis even when the name holds
  // one: for "12 (a) b) S 7 ..." the state is S and the parent is 7.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

}  // namespace

std::string OtherListener(uint16_t port) {
  // Listening sockets on the port, by inode: /proc/net/tcp{,6} rows of state 0A.
  std::vector<std::string> inodes;
  char hex_port[8];
  // /proc/net/tcp gives the local port as four upper-case hex digits after a colon: port 8080
  // becomes :1F90, compared with the last five characters of the local address.
  std::snprintf(hex_port, sizeof hex_port, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The inode is wrapped as socket:[N], the form a /proc/PID/fd link to a socket takes, so
      // owners can be matched by link target below.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex_port) == 0)
        inodes.push_back("socket:[" + inode + "]");
    }
  }
  // No listening socket on the port gives an empty string, the same as when only this process or
  // its children listen.
  if (inodes.empty()) return {};
  // Their owners, this process and the ones it started left out.
  std::string others;
  bool mine = false;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = false;
    std::error_code fd_ec;
    // The fd directories of other users' processes cannot be opened; the error goes to fd_ec and
    // the loop sees no entries, so such a process is not counted as a holder.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) holds = true;
    }
    if (!holds) continue;
    // This process and its direct children are left out of the names but recorded in mine, so
    // their socket is not reported as held by an unseen process.
    if (pid == std::to_string(::getpid()) || ParentOf(proc.path()) == ::getpid()) {
      mine = true;
      continue;
    }
    std::ifstream comm(proc.path() / "comm");
    std::string name;
    std::getline(comm, name);
    others += (others.empty() ? "" : ", ") + name + " (pid " + pid + ")";
  }
  // A listening socket with no visible holder, and none of ours, means its owner's descriptors
  // were not readable.
  if (others.empty() && !mine) return "a process this user cannot see";
  return others;
}

}  // namespace testsupport
