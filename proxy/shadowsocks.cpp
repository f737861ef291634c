/*
 * Relays one client connection through a Shadowsocks AEAD server. start builds the cipher, puts
 * the salt and an encrypted chunk holding the target address into out_buffer, then resolves and
 * connects to the server. From there two loops run side by side. Client bytes are read, sealed as
 * a length chunk plus a payload chunk and written out. Server bytes collect in recv_buffer: the
 * server's salt comes first, then each complete chunk is opened into plain_buffer and written to
 * the client. Both loops share one idle timer through rearm_timer and stop once close sets the
 * Closed state.
 */
#include "proxy/shadowsocks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/engine.h"
#include "proxy/nonce.h"
#include "proxy/session.h"

namespace {

// Framing around one payload: its length block and the payload block's tag.
constexpr std::size_t kChunkOverhead = kLengthBlockSize + 16;

}  // namespace

Shadowsocks::Shadowsocks(Session* session_, asio::io_context* io_, asio::ip::tcp::socket* local_socket_,
                         asio::steady_timer* timer_, std::vector<std::uint8_t>* local_buffer_,
                         std::vector<std::uint8_t>* remote_buffer_)
    : Outbound(session_, io_, local_socket_, timer_, local_buffer_, remote_buffer_),
      remote_socket(*io_),
      length_plain(2, 0),
      length_decrypted(2, 0) {
  spdlog::trace("shadowsocks create {}", fmt::ptr(this));
}

// Swapping with empty vectors frees the buffers' storage, not just their contents.
Shadowsocks::~Shadowsocks() {
  spdlog::trace("shadowsocks destroy {}", fmt::ptr(this));
  std::vector<std::uint8_t>().swap(out_buffer);
  std::vector<std::uint8_t>().swap(plain_buffer);
  std::vector<std::uint8_t>().swap(recv_buffer);
  std::vector<std::uint8_t>().swap(encrypt_nonce);
  std::vector<std::uint8_t>().swap(decrypt_nonce);
  crypto.reset();
  std::error_code ignored;
  remote_socket.close(ignored);
}

bool Shadowsocks::prepare(const AppConfig::Shadowsocks& settings, const std::vector<std::uint8_t>& target,
                          std::size_t out_room) {
  // out_len counts the bytes waiting to be sent, not the buffer's size.
  out_buffer.assign(out_room, 0);
  out_len = 0;
  plain_buffer.assign(kPlainBufferSize, 0);
  plain_len = 0;
  recv_buffer.clear();
  recv_buffer.reserve(kRecvBufferReserve);
  recv_len = 0;
  expect_length = true;

  crypto = std::make_unique<cryptor>();
  encrypt_nonce.assign(kNonceSize, 0);
  decrypt_nonce.assign(kNonceSize, 0);

  spdlog::debug("cipher: {}", settings.cipher());
  // If the cipher fails to init, nothing is sent, and start closes the outbound.
  if (!crypto->init(settings.cipher(), settings.password())) return false;

  // Inserting at the front grows the buffer by the salt's size, and out_len moves past the salt,
  // so the target chunk is encrypted right behind it.
  out_buffer.insert(out_buffer.begin(), crypto->salt.begin(), crypto->salt.end());
  out_len += static_cast<std::int32_t>(crypto->salt.size());
  // The header chunk takes the first two encrypt nonces, so the first client chunk starts at nonce
  // value 2.
  encrypt_chunk(target, static_cast<std::int32_t>(target.size()));
  spdlog::trace("shadowsocks create {}", fmt::ptr(this));
  return true;
}

bool Shadowsocks::init() {
  const AppConfig::Proxy& proxy = session->proxy;
  const AppConfig::Shadowsocks& settings =
      proxy.has_shadowsocks() ? proxy.shadowsocks() : AppConfig::Shadowsocks::default_instance();

  // The target as the client sent it, from the address type on. A client that
  // sent data behind its request in the same read makes it longer than any
  // domain-name request, so the buffer grows to keep the first write whole.
  const auto& raw = session->request.raw;
  // Skipping ver, cmd and rsv leaves atyp, address and port; for a 3-byte name that is 1 + 1 + 3 +
  // 2 = 7 bytes.
  std::vector<std::uint8_t> target(raw.size() > 3 ? raw.begin() + 3 : raw.end(), raw.end());
  // The header chunk stays in out_buffer until the first write, and the first client read is
  // appended behind it, so both must fit.
  const std::size_t first_write = (target.size() + kChunkOverhead) + (kRelayBufferSize + kChunkOverhead);
  return prepare(settings, target, std::max(kOutBufferSize, first_write));
}

void Shadowsocks::start() {
  if (init()) {
    resolve();
    return;
  }
  spdlog::error("Shadowsocks init failed");
  close();
}

void Shadowsocks::encrypt_chunk(const std::vector<std::uint8_t>& data, std::int32_t n) {
  // The length goes out big-endian: n = 300 gives 01 2C.
  length_plain[0] = static_cast<std::uint8_t>((n >> 8) & 0xff);
  length_plain[1] = static_cast<std::uint8_t>(n & 0xff);
  // Each encrypt returns the bytes it wrote at out_len, so chunks append. The length and the
  // payload are sealed under consecutive nonces.
  out_len += crypto->encrypt(length_plain, 2, encrypt_nonce, out_buffer, out_len);
  increment_nonce(encrypt_nonce);
  out_len += crypto->encrypt(data, n, encrypt_nonce, out_buffer, out_len);
  increment_nonce(encrypt_nonce);
}

void Shadowsocks::increment_decrypt_nonce() { increment_nonce(decrypt_nonce); }

void Shadowsocks::decrypt_chunks() {
  // Loops until the received bytes hold no complete block, so one read may yield several chunks or
  // none.
  for (;;) {
    if (expect_length) {
      // Too few bytes: return and wait for the next read, leaving the partial block in
      // recv_buffer.
      if (recv_len < kLengthBlockSize) return;
      const std::int32_t got = crypto->decrypt(recv_buffer, kLengthBlockSize, decrypt_nonce, length_decrypted, 0);
      if (got != 2) {
        spdlog::error("ss_aead_decrypt prefix len error");
        // The throw leaves the guarded handler, which ends the session.
        throw std::runtime_error("ss_aead_decrypt prefix len error");
      }
      increment_decrypt_nonce();
      // The server's length is big-endian too: 01 2C gives 300.
      payload_len = (length_decrypted[0] << 8) | length_decrypted[1];
      if (payload_len == 0 || payload_len > kMaxChunkPayload) {
        spdlog::error("ss_aead_decrypt payload len error, {}", payload_len);
        throw std::runtime_error("ss_aead_decrypt payload len error");
      }
      consume_received(kLengthBlockSize);
      expect_length = false;
    } else {
      const std::int32_t block = payload_len + static_cast<std::int32_t>(crypto->tag_size);
      if (recv_len < block) return;
      // Plain text is appended at plain_len, so several chunks from one read collect before a
      // single write to the client.
      const std::int32_t got = crypto->decrypt(recv_buffer, block, decrypt_nonce, plain_buffer, plain_len);
      if (got > payload_len) {
        spdlog::error("ss_aead_decrypt payload error");
        throw std::runtime_error("ss_aead_decrypt payload error");
      }
      increment_decrypt_nonce();
      plain_len += got;
      consume_received(static_cast<std::size_t>(block));
      expect_length = true;
    }
  }
}

void Shadowsocks::append_received(std::size_t n) {
  // Only the n bytes of this read are copied, behind any leftover bytes from earlier reads.
  recv_buffer.insert(recv_buffer.end(), remote_buffer->begin(), remote_buffer->begin() + n);
  recv_len = static_cast<std::int32_t>(recv_buffer.size());
}

void Shadowsocks::consume_received(std::size_t n) {
  // Erasing from the front shifts the rest down, so the next block always starts at index 0.
  recv_buffer.erase(recv_buffer.begin(), recv_buffer.begin() + n);
  recv_len = static_cast<std::int32_t>(recv_buffer.size());
}

// ---------------------------------------------------------------- connecting

void Shadowsocks::resolve() {
  // The look-up counts as an operation, so a slow name still ends in the idle close after the
  // timeout.
  rearm_timer();
  const AppConfig::Proxy& proxy = session->proxy;
  resolver.async_resolve(proxy.server(), std::to_string(proxy.port()),
                         session->guarded([this](const std::error_code& ec,
                                                 const asio::ip::tcp::resolver::results_type& results) {
                           on_resolve(ec, results);
                         }));
}

void Shadowsocks::on_resolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
  if (ec) {
    spdlog::error("Resolve remote server error: {}", ec.message());
    close();
    return;
  }
  // A look-up that finished just as the outbound closed must not connect.
  if (state == OutboundState::Closed) return;
  // The first endpoint is only logged; async_connect tries the results in turn.
  const auto first = results.begin()->endpoint();
  spdlog::debug("Resolve {}: {}:{}", session->request.host, first.address().to_string(), first.port());
  rearm_timer();
  asio::async_connect(remote_socket, results,
                      session->guarded([this](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                        on_connect(ec);
                      }));
}

void Shadowsocks::on_connect(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Connect remote server error: {}", ec.message());
    close();
    return;
  }
  if (state == OutboundState::Closed) return;
  spdlog::info("connect remote server: {}:{}", session->request.host, session->request.port);
  // Both directions start at once and share the idle timer; each read and write re-arms it.
  read_local();
  // The server's first reply begins with its salt, which is read before any chunk.
  read_salt();
}

// ---------------------------------------------------------------- client to server

void Shadowsocks::read_local() {
  rearm_timer();
  local_socket->async_read_some(asio::buffer(*local_buffer),
                                session->guarded([this](const std::error_code& ec, std::size_t n) {
                                  on_read_local(ec, n);
                                }));
}

void Shadowsocks::on_read_local(const std::error_code& ec, std::size_t n) {
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::eof) {
    spdlog::info("Local socket closed: {}", ec.message());
    on_end_of_stream(true, remote_socket);
    return;
  }
  if (ec) {
    spdlog::error("Local read error: {}", ec.message());
    close();
    return;
  }
  // Bytes that arrived as the outbound closed are dropped.
  if (state == OutboundState::Closed) return;
  // The chunk is appended at out_len. Right after connecting, this lands behind the header chunk,
  // so the first write sends the salt, the target and the data together.
  encrypt_chunk(*local_buffer, static_cast<std::int32_t>(n));
  write_remote();
}

void Shadowsocks::write_remote() {
  rearm_timer();
  asio::async_write(remote_socket, asio::buffer(out_buffer.data(), static_cast<std::size_t>(out_len)),
                    session->guarded([this](const std::error_code& ec, std::size_t) { on_write_remote(ec); }));
}

void Shadowsocks::on_write_remote(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Remote write error: {}", ec.message());
    close();
    return;
  }
  // The reset comes before the Closed check, and the next read then encrypts from the buffer's
  // start.
  out_len = 0;
  if (state == OutboundState::Closed) return;
  read_local();
}

// ---------------------------------------------------------------- server to client

void Shadowsocks::read_salt() {
  rearm_timer();
  remote_socket.async_read_some(asio::buffer(*remote_buffer),
                                session->guarded([this](const std::error_code& ec, std::size_t n) {
                                  on_read_salt(ec, n);
                                }));
}

bool Shadowsocks::remote_read_succeeded(const std::error_code& ec) {
  // Aborted reads come from close cancelling the socket; they end quietly.
  if (ec == asio::error::operation_aborted) return false;
  if (ec == asio::error::eof) {
    spdlog::info("Remote socket closed: {}", ec.message());
    // An end from the server shuts down the client's sending side, or closes if the client had
    // already ended.
    on_end_of_stream(false, remote_socket);
    return false;
  }
  if (ec) {
    spdlog::error("Remote read error: {}", ec.message());
    close();
    return false;
  }
  // Nothing is decrypted on a connection that has been closed.
  return state != OutboundState::Closed;
}

void Shadowsocks::on_read_salt(const std::error_code& ec, std::size_t n) {
  if (remote_read_succeeded(ec)) handle_salt(n);
}

void Shadowsocks::handle_salt(std::size_t n) {
  append_received(n);
  const auto salt_size = static_cast<std::int32_t>(crypto->salt_size);
  // A read shorter than the salt keeps its bytes and reads again; they accumulate in recv_buffer.
  if (recv_len < salt_size) {
    read_salt();
    return;
  }
  // Only the first salt_size bytes set up decryption; the rest of the read is the start of the
  // first chunk.
  crypto->init_decrypt(std::vector<std::uint8_t>(recv_buffer.begin(), recv_buffer.begin() + salt_size));
  consume_received(static_cast<std::size_t>(salt_size));
  deliver_received();
}

void Shadowsocks::deliver_received() {
  decrypt_chunks();
  // The client is written only once at least one full chunk was opened; otherwise more server
  // bytes are needed.
  if (plain_len > 0) {
    write_local();
  } else {
    read_remote();
  }
}

void Shadowsocks::read_remote() {
  rearm_timer();
  remote_socket.async_read_some(asio::buffer(*remote_buffer),
                                session->guarded([this](const std::error_code& ec, std::size_t n) {
                                  on_read_remote(ec, n);
                                }));
}

void Shadowsocks::on_read_remote(const std::error_code& ec, std::size_t n) {
  if (!remote_read_succeeded(ec)) return;
  append_received(n);
  deliver_received();
}

void Shadowsocks::write_local() {
  rearm_timer();
  asio::async_write(*local_socket, asio::buffer(plain_buffer.data(), static_cast<std::size_t>(plain_len)),
                    session->guarded([this](const std::error_code& ec, std::size_t) { on_write_local(ec); }));
}

void Shadowsocks::on_write_local(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Local write error: {}", ec.message());
    close();
    return;
  }
  // All of plain_buffer was written, so decrypting restarts at index 0; any partial chunk stays in
  // recv_buffer for the next read.
  plain_len = 0;
  if (state == OutboundState::Closed) return;
  read_remote();
}

// ---------------------------------------------------------------- close

void Shadowsocks::close() {
  // Errors in both directions may each call close; only the first reaches close_sockets.
  if (state == OutboundState::Closed) return;
  // Set first, so completions queued before the cancel see Closed and start nothing.
  state = OutboundState::Closed;
  close_sockets(remote_socket);
}
