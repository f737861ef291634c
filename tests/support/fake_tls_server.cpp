/*
 * Implements a loopback TLS or plain-TCP test server with OpenSSL. Its single thread accepts one
 * connection at a time, performs the handshake, hands the connection to a script and closes it
 * before accepting the next. FakeTlsConnection wraps the SSL object for the script: its reads loop
 * on SSL_read until data arrives, the deadline passes or the stream ends. The kind of ending
 * (close_notify, TCP close, error or time-out) and its time are recorded in end_ and end_time_.
 * The server counts finished connections and handshake failures under one mutex and signals a
 * condition variable, so WaitConnections can block until a count is reached.
 */
#include "tests/support/fake_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = FakeTlsConnection::Clock;

std::string OpensslErrors() {
  std::string out;
  // Drains OpenSSL's per-thread error queue, joining the messages with "; ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += std::string(out.empty() ? "" : "; ") + buf;
  }
  return out;
}

// Socket reads and writes give up after this long, so that every blocking
// OpenSSL call comes back to check its deadline.
void SetShortSocketTimeouts(int fd) {
  // 100 000 microseconds is 100 ms, so a blocked SSL_read comes back with WANT_READ and ReadOnce
  // re-checks its deadline.
  timeval tv{0, 100 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---------------------------------------------------------------- connection

bool FakeTlsConnection::ReadOnce(std::string* out, size_t max, Clock::time_point deadline) {
  if (!ssl_) throw std::logic_error("FakeTlsConnection: no TLS on a plain TCP connection");
  char buf[16384];
  // Reads at most max bytes, capped at the 16384-byte buffer.
  const int want = static_cast<int>(std::min(max, sizeof buf));
  for (;;) {
    // The queue and errno are cleared first because SSL_get_error consults both to classify the
    // result.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl_, buf, want);
    if (r > 0) {
      out->append(buf, static_cast<size_t>(r));
      return true;
    }
    const int err = SSL_get_error(ssl_, r);
    // Retries without sleeping; each attempt blocks at most about 100 ms, so the deadline is
    // overshot by roughly that.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Clock::now() >= deadline) {
        end_ = End::Timeout;
        end_time_ = Clock::now();
        return false;
      }
      continue;
    }
    end_time_ = Clock::now();
    if (err == SSL_ERROR_ZERO_RETURN) {
      end_ = End::CloseNotify;
    } else if (err == SSL_ERROR_SYSCALL ||
               (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      end_ = End::TcpClose;
    } else {
      end_ = End::Error;
    }
    ERR_clear_error();
    return false;
  }
}

std::string FakeTlsConnection::Read(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  // Stops at n bytes or at the first end or time-out, so it may return fewer than n.
  while (out.size() < n && ReadOnce(&out, n - out.size(), deadline)) {
  }
  return out;
}

std::string FakeTlsConnection::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  // Collects everything until the peer ends or the deadline passes; end_ tells which happened.
  while (ReadOnce(&out, 1 << 20, deadline)) {
  }
  return out;
}

std::string FakeTlsConnection::ReadRecord(std::chrono::milliseconds timeout) {
  std::string out;
  // One successful SSL_read returns at most one record's plaintext, so the result is a single
  // record, or empty on an end or time-out.
  ReadOnce(&out, 16384, Clock::now() + timeout);
  return out;
}

void FakeTlsConnection::WriteUntilPeerEnds(std::string_view chunk, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // SSL_pending covers decrypted bytes already buffered inside OpenSSL, which polling the socket
    // cannot see.
    if (SSL_pending(ssl_) > 0 || ::poll(&p, 1, 0) > 0) {
      std::string ignored;
      // Whatever the peer sends now is read until its end shows.
      if (!ReadOnce(&ignored, 16384, Clock::now() + std::chrono::milliseconds(200))) {
        // A time-out only means nothing complete came within 200 ms, so it is cleared and writing
        // resumes. Any real end returns with end_ set.
        if (end_ != End::Timeout) return;
        end_ = End::None;
      }
      continue;
    }
    // A failed write, from a closed peer or ten seconds without progress, ends the loop and leaves
    // end_ as it was.
    if (!Write(chunk)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  end_ = End::Timeout;
  end_time_ = Clock::now();
}

bool FakeTlsConnection::Write(std::string_view bytes) {
  if (!ssl_) throw std::logic_error("FakeTlsConnection: no TLS on a plain TCP connection");
  // Each call has its own 10-second limit, separate from any caller's deadline.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    // Writes at most 16384 bytes per SSL_write, the largest plaintext of one TLS record.
    const int piece = static_cast<int>(std::min<size_t>(bytes.size(), 16384));
    ERR_clear_error();
    const int r = SSL_write(ssl_, bytes.data(), piece);
    if (r > 0) {
      bytes.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    const int err = SSL_get_error(ssl_, r);
    if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) && Clock::now() < deadline) continue;
    ERR_clear_error();
    return false;
  }
  return true;
}

void FakeTlsConnection::SendCloseNotify() {
  // Sends close_notify without waiting for the peer's reply.
  if (ssl_) SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool FakeTlsConnection::SendSessionTickets(int count) {
  if (!ssl_) throw std::logic_error("FakeTlsConnection: no TLS on a plain TCP connection");
  bool sent = true;
  // Each SSL_new_session_ticket only queues a ticket; the SSL_do_handshake that follows sends
  // them. A count of 0 sends none but still makes that call.
  for (int i = 0; i < count && sent; ++i) sent = SSL_new_session_ticket(ssl_) == 1;
  sent = sent && SSL_do_handshake(ssl_) == 1;
  ERR_clear_error();
  return sent;
}

std::optional<Clock::time_point> FakeTlsConnection::WaitTcpClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Reads the raw socket below TLS, so only end of stream or a reset ends the wait.
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return Clock::now();
    // Anything else that comes (a TLS alert) is dropped.
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- server

FakeTlsServer::FakeTlsServer(const CertPair& cert, Script script, FakeTlsOptions options)
    : script_(std::move(script)), options_(options) {
  if (!options_.plain_tcp) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw std::runtime_error("SSL_CTX_new: " + OpensslErrors());
    // A max_version of 0 keeps OpenSSL's default protocol range.
    if (options_.max_version) {
      // Old protocols need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      const std::string why = OpensslErrors();
      SSL_CTX_free(ctx_);
      throw std::runtime_error("FakeTlsServer certificate: " + why);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("FakeTlsServer socket: " + why);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeTlsServer::~FakeTlsServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Serve checks stop_ under this lock every 50 ms between connections, so the join also waits
    // for any script still running.
    stop_ = true;
  }
  thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void FakeTlsServer::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Handle runs inline, so connections are served strictly one after another.
    Handle(fd);
    ::close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted only after the socket is closed, including after a handshake failure, so a waiter
      // sees the connection fully finished.
      ++connections_;
    }
    changed_.notify_all();
  }
}

void FakeTlsServer::Handle(int fd) {
  SetShortSocketTimeouts(fd);
  SSL* ssl = nullptr;
  // The delay comes before SSL_accept, so the client's handshake waits that long.
  if (options_.handshake_delay.count() > 0) std::this_thread::sleep_for(options_.handshake_delay);
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // The handshake has its own 10-second limit, checked each time the 100 ms socket timeout
    // returns WANT_READ.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl);
      if (r == 1) break;
      const int err = SSL_get_error(ssl, r);
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && Clock::now() < deadline) continue;
      ERR_clear_error();
      SSL_free(ssl);
      std::lock_guard<std::mutex> lock(mutex_);
      ++handshake_failures_;
      return;
    }
  }
  // In plain_tcp mode ssl stays null, and ReadOnce, Write and SendSessionTickets throw
  // logic_error.
  FakeTlsConnection connection(fd, ssl);
  try {
    script_(connection);
  } catch (const std::exception& e) {
    AddError(std::string("script: ") + e.what());
  }
  // Freed after the script finishes and before Serve closes the socket.
  if (ssl) SSL_free(ssl);
}

void FakeTlsServer::AddError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(text);
}

bool FakeTlsServer::WaitConnections(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wakeups, and the call returns false only if the count is
  // still short at the time limit.
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

int FakeTlsServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int FakeTlsServer::handshake_failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshake_failures_;
}

std::string FakeTlsServer::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& e : errors_) out += e + "\n";
  return out;
}

}  // namespace testsupport
