/*
 * Carries one client connection through a Trojan server. resolve looks up the configured server,
 * on_resolve sets SNI and host-name verification and connects to the first address, and
 * on_handshake starts two reads at once: one from the server and the client's first read. That
 * first read becomes a single request write of credential line, command, target and payload. After
 * it, each direction alternates one read and one write on its own buffer, re-arming the shared
 * idle timer before each step. close sets the state to Closed, which the callbacks check, and
 * races the TLS shutdown against shutdown_timer.
 */
#include "proxy/trojan.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/session.h"

namespace {

// TLS 1.2 and 1.3 only, the peer's certificate checked against the system's
// trust store. Verification stays on whatever the entry says: a server whose
// certificate cannot be checked is not talked to.
asio::ssl::context MakeTlsContext() {
  // The version-flexible client method; asio sets TLS 1.0 as the minimum
  // and SSL_OP_NO_COMPRESSION, and throws "context" if it cannot be made.
  asio::ssl::context context(asio::ssl::context::tls_client);
  // With verify_peer, the handshake fails unless the certificate chain checks out against the
  // trust store loaded below.
  context.set_verify_mode(asio::ssl::verify_peer);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv3 |
                      asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  context.set_default_verify_paths();  // throws "set_default_verify_paths"
  return context;
}

// Cancelling first makes pending operations end with operation_aborted. Errors are ignored because
// the peer may already be gone, and the is_open test makes a second call do nothing.
void CloseQuietly(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  std::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

std::string TrojanCredential(const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha224(), nullptr) != 1 || length != 28)
    throw std::runtime_error("SHA-224 digest failed");
  // Each digest byte becomes its high nibble then its low one, so 0xA5 gives "a5" and the 28 bytes
  // give 56 digits.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// tls_stream is built from tls_context, which works only because tls_context is declared before it
// in the class. Members are initialized in declaration order, not in the order of this list.
Trojan::Trojan(Session* session_, asio::io_context* io_, asio::ip::tcp::socket* local_socket_,
               asio::steady_timer* timer_, std::vector<std::uint8_t>* local_buffer_,
               std::vector<std::uint8_t>* remote_buffer_)
    : Outbound(session_, io_, local_socket_, timer_, local_buffer_, remote_buffer_),
      tls_context(MakeTlsContext()),
      tls_stream(*io_, tls_context),
      shutdown_timer(*io_) {
  spdlog::trace("trojan create {}", fmt::ptr(this));
}

Trojan::~Trojan() {
  spdlog::trace("trojan destroy {}", fmt::ptr(this));
  // Ends a pending shutdown wait, so its handler sees operation_aborted.
  shutdown_timer.cancel();
}

void Trojan::start() { resolve(); }

void Trojan::resolve() {
  rearm_timer();
  const std::string& server = session->proxy.server();
  // The server name is captured by value because on_resolve needs it for SNI and verification. The
  // port goes to the resolver as a service string.
  resolver.async_resolve(server, std::to_string(session->proxy.port()),
                         session->guarded([this, server](const std::error_code& ec,
                                                         const asio::ip::tcp::resolver::results_type& results) {
                           on_resolve(ec, results, server);
                         }));
}

Trojan::StreamSetup Trojan::prepare_stream(const std::string& server, std::string* error_text) {
  // SNI tells the server which certificate to present; host_name_verification then checks that
  // certificate's names against the same server string.
  if (SSL_set_tlsext_host_name(tls_stream.native_handle(), server.c_str()) != 1) return StreamSetup::SniRefused;
  try {
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(server));
  } catch (const std::system_error& e) {
    *error_text = e.what();
    return StreamSetup::VerifyCallbackFailed;
  }
  return StreamSetup::Ok;
}

void Trojan::on_resolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results,
                        const std::string& server) {
  if (ec || results.empty()) {
    close();
    return;
  }
  // close may have run during the look-up, and a closed outbound must not open a new connection.
  if (state == OutboundState::Closed) return;
  std::string error_text;
  switch (prepare_stream(server, &error_text)) {
    case StreamSetup::Ok:
      break;
    case StreamSetup::SniRefused:
      spdlog::error("Failed to set SNI hostname");
      close();
      return;
    case StreamSetup::VerifyCallbackFailed:
      spdlog::error("Failed to set verify callback: {}", error_text);
      close();
      return;
  }
  // Only the first address: the look-up and this connect share one idle
  // period, so the timer is not re-armed here.
  const asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  tls_stream.next_layer().open(endpoint.protocol());  // throws "open"
  tls_stream.next_layer().async_connect(endpoint,
                                        session->guarded([this](const std::error_code& ec) { on_connect(ec); }));
}

void Trojan::on_connect(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Connect remote server error: {}", ec.message());
    close();
    return;
  }
  if (state == OutboundState::Closed) return;
  rearm_timer();
  tls_stream.async_handshake(asio::ssl::stream_base::client,
                             session->guarded([this](const std::error_code& ec) { on_handshake(ec); }));
}

void Trojan::on_handshake(const std::error_code& ec) {
  if (ec) {
    spdlog::error("SSL handshake error: {}", ec.message());
    close();
    return;
  }
  if (state == OutboundState::Closed) return;
  start_relay();
}

void Trojan::start_relay() {
  rearm_timer();
  // The client's first bytes are held back until they can go out together with the request header.
  local_socket->async_read_some(asio::buffer(*local_buffer),
                                session->guarded([this](const std::error_code& ec, std::size_t n) {
                                  on_first_read(ec, n);
                                }));
  // The server may speak first: its bytes are relayed before our request.
  read_remote();
}

void Trojan::on_first_read(const std::error_code& ec, std::size_t n) {
  // Closing the local socket in close aborts this read, and the outbound is already closed, so
  // nothing is logged.
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    spdlog::error("Outbound local read error: {}", ec.message());
    close();
    return;
  }
  if (state == OutboundState::Closed) return;
  send_request(n);
}

std::string Trojan::auth_line() const { return TrojanCredential(session->proxy.trojan().password()) + "\r\n"; }

void Trojan::send_request(std::size_t n) {
  const std::string auth = auth_line();
  const std::vector<std::uint8_t>& raw = session->request.raw;
  // raw from offset 3 on is the target. For example.com:443, raw is 05 01 00 03 0B, the 11 name
  // bytes and 01 BB: 18 bytes in all. So target is 15 and the request is 58 + 1 + 15 + 2 + n = 76
  // + n bytes. A raw of 3 bytes or fewer adds no target.
  const std::size_t target = raw.size() > 3 ? raw.size() - 3 : 0;
  request_.clear();
  request_.reserve(auth.size() + 1 + target + 2 + n);
  request_.insert(request_.end(), auth.begin(), auth.end());
  request_.push_back(session->request.cmd);
  if (target) request_.insert(request_.end(), raw.begin() + 3, raw.end());
  request_.push_back('\r');
  request_.push_back('\n');
  request_.insert(request_.end(), local_buffer->begin(), local_buffer->begin() + static_cast<std::ptrdiff_t>(n));
  write_request();
}

void Trojan::write_request() {
  rearm_timer();
  // The server wants the whole header in its first read: one write, one record.
  asio::async_write(tls_stream, asio::buffer(request_),
                    session->guarded([this](const std::error_code& ec, std::size_t) { on_write_remote(ec); }));
}

void Trojan::on_write_remote(const std::error_code& ec) {
  // The request write and every relay write share this handler, and only the first finds request_
  // non-empty. The wipe comes before the error check, so a failed write clears it too. Swapping
  // with an empty vector also releases the memory, which clear alone would keep.
  if (!request_.empty()) {
    // It carried the credential; nothing needs it any more.
    OPENSSL_cleanse(request_.data(), request_.size());
    std::vector<std::uint8_t>().swap(request_);
  }
  if (ec) {
    spdlog::error("Remote write error: {}", ec.message());
    close();
    return;
  }
  if (state == OutboundState::Closed) return;
  // The next client read starts only after this write ends, so local_buffer is never refilled
  // while its bytes are being sent.
  read_local();
}

void Trojan::read_local() {
  rearm_timer();
  local_socket->async_read_some(asio::buffer(*local_buffer),
                                session->guarded([this](const std::error_code& ec, std::size_t n) {
                                  on_read_local(ec, n);
                                }));
}

void Trojan::on_read_local(const std::error_code& ec, std::size_t n) {
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::eof) {
    spdlog::info("Local socket closed: {}", ec.message());
    close();
    return;
  }
  if (ec) {
    spdlog::error("Local read error: {}", ec.message());
    close();
    return;
  }
  if (state == OutboundState::Closed) return;
  write_remote(n);
}

void Trojan::write_remote(std::size_t n) {
  rearm_timer();
  asio::async_write(tls_stream, asio::buffer(local_buffer->data(), n),
                    session->guarded([this](const std::error_code& ec, std::size_t) { on_write_remote(ec); }));
}

void Trojan::read_remote() {
  rearm_timer();
  tls_stream.async_read_some(asio::buffer(*remote_buffer),
                             session->guarded([this](const std::error_code& ec, std::size_t n) {
                               on_read_remote(ec, n);
                             }));
}

void Trojan::on_read_remote(const std::error_code& ec, std::size_t n) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Taken before close(), which sets the state to Closed.
    const bool closing = state == OutboundState::Closed;
    spdlog::error("Remote read error: {}", ec.message());
    close();
    // A read that had its bytes before the close began is not aborted by
    // it: it may take the server's close-notify, and the shutdown's own
    // read would then wait for the timer. The stream has ended either way.
    if (closing) on_shutdown(ec);
    return;
  }
  if (state == OutboundState::Closed) return;
  write_local(n);
}

void Trojan::write_local(std::size_t n) {
  rearm_timer();
  asio::async_write(*local_socket, asio::buffer(remote_buffer->data(), n),
                    session->guarded([this](const std::error_code& ec, std::size_t) { on_write_local(ec); }));
}

void Trojan::on_write_local(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Local write error: {}", ec.message());
    close();
    return;
  }
  if (state == OutboundState::Closed) return;
  // The same pattern holds here: remote_buffer is read again only after its bytes have reached the
  // client.
  read_remote();
}

void Trojan::close() {
  // Makes close idempotent, since many error paths may each call it.
  if (state == OutboundState::Closed) return;
  spdlog::trace("trojan destroy {}", fmt::ptr(this));
  state = OutboundState::Closed;
  resolver.cancel();
  timer->cancel();
  CloseQuietly(*local_socket);

  auto& socket = tls_stream.next_layer();
  // A socket that was never opened, as when the look-up failed, has no TLS session to shut down.
  if (!socket.is_open()) return;
  auto on_shutdown_done = session->guarded([this](const std::error_code& ec) { on_shutdown(ec); });
  auto on_shutdown_timer = session->guarded([this](const std::error_code& ec) { on_shutdown(ec); });
  std::error_code ignored;
  // Aborts the relay's pending TLS reads and writes before the shutdown starts.
  socket.cancel(ignored);
  // Whichever ends first, the close-notify exchange or the timer, closes
  // the socket; the other then ends as aborted.
  tls_stream.async_shutdown(std::move(on_shutdown_done));
  shutdown_timer.expires_after(kTlsShutdownTimeout);
  shutdown_timer.async_wait(std::move(on_shutdown_timer));
}

void Trojan::on_shutdown(const std::error_code& ec) {
  // The loser of the race arrives as aborted and is ignored. The winner stops the timer and closes
  // the TCP socket, and a repeat call, such as the one from on_read_remote, finds it already
  // closed.
  if (ec == asio::error::operation_aborted) return;
  shutdown_timer.cancel();
  CloseQuietly(tls_stream.next_layer());
}
