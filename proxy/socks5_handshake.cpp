/*
 * Runs the server side of a SOCKS5 handshake on one client socket, with each step an asio callback
 * wrapped by the session's guard. start reads the greeting into the shared buffer, and on_greeting
 * answers with the no-authentication reply. read_request then reads the request into the same
 * buffer, and on_request sends a fixed success reply and hands the byte count straight to the
 * session. Every read and write first re-arms the shared idle timer, and every error or
 * unacceptable message ends in session->close_local.
 */
#include "proxy/socks5_handshake.h"

#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "proxy/session.h"

// These live at namespace scope because async_write needs the bytes alive until it completes. Each
// buffer view is defined after its vector, and initialization within one file runs in order, so
// the vector is always built first.
const std::vector<std::uint8_t> kSocks5NoAuthReply{0x05, 0x00};
const asio::const_buffer kSocks5NoAuthReplyBuffer = asio::buffer(kSocks5NoAuthReply);
const std::vector<std::uint8_t> kSocks5SuccessReply{0x05, 0x00, 0x00, 0x01, 0x33, 0x33, 0x33, 0x33, 0x1F, 0xBB};
const asio::const_buffer kSocks5SuccessReplyBuffer = asio::buffer(kSocks5SuccessReply);

namespace {

// One character per byte: the byte itself if printable ASCII, else a full stop.
std::string Printable(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  out.reserve(n);
  // For example, the bytes 'G' 'E' 'T' 0x0D give "GET.".
  for (std::size_t i = 0; i < n; ++i) out.push_back(bytes[i] >= 0x20 && bytes[i] <= 0x7E ? char(bytes[i]) : '.');
  return out;
}

// Whether the methods offered (those of the n bytes received) include 00,
// no authentication: clients such as curl and Java offer it beside others.
bool OffersNoAuth(const std::uint8_t* b, std::size_t n) {
  // b[1] is the method count, and the search stops at the bytes actually received. For 05 02 02 00
  // with n = 4, end is min(4, 2 + 2) = 4, and the 00 at offset 3 is found.
  const std::size_t end = std::min(n, std::size_t{2} + b[1]);
  return std::find(b + 2, b + end, 0x00) != b + end;
}

// Whether the n bytes hold a whole request to serve: 10 bytes or more, or a
// shorter domain-name request, 05 01 00 03 LEN name port (7 + LEN bytes), so
// that names of one and two characters ("vm", "pi") are served too.
bool IsWholeRequest(const std::uint8_t* b, std::size_t n) {
  if (n >= 10) return true;
  // For "vm", LEN is 2 and the request is 05 01 00 03 02 'v' 'm' plus two port bytes: 9 bytes,
  // exactly 7 + 2.
  return n >= 5 && b[3] == 0x03 && b[4] >= 1 && n >= std::size_t{7} + b[4];
}

}  // namespace

Socks5Handshake::Socks5Handshake(Session* session_, std::vector<std::uint8_t>* buffer_,
                                 asio::ip::tcp::socket* socket_, asio::steady_timer* timer_)
    : session(session_), buffer(buffer_), socket(socket_), timer(timer_) {}

void Socks5Handshake::rearm_timer() {
  // Setting a new expiry cancels the previous wait, whose handler then gets an error and returns,
  // so only the latest wait can close the connection.
  timer->expires_after(kIdleTimeout);
  timer->async_wait(session->guarded([this](const std::error_code& ec) {
    if (ec) return;
    spdlog::trace("Inbound IO timer expired.");
    session->close_local();
  }));
}

void Socks5Handshake::start() {
  rearm_timer();
  socket->async_read_some(asio::buffer(*buffer),
                          session->guarded([this](const std::error_code& ec, std::size_t n) {
                            if (ec) {
                              spdlog::error("Read first handshake error: {}", ec.message());
                              session->close_local();
                              return;
                            }
                            on_greeting(n);
                          }));
}

void Socks5Handshake::on_greeting(std::size_t n) {
  const std::uint8_t* b = buffer->data();
  // Fewer than three bytes cannot hold a version, a count and one method.
  if (n < 3) {
    session->close_local();
    return;
  }
  if (b[0] == 0x05 && (b[1] == 0x01 || OffersNoAuth(b, n))) {
    rearm_timer();
    asio::async_write(*socket, kSocks5NoAuthReplyBuffer,
                      session->guarded([this](const std::error_code& ec, std::size_t) { on_method_selected(ec); }));
    return;
  }
  if (b[0] == 'G' || b[0] == 'g') {
    spdlog::error("HTTP request current not supported.");
  } else if (b[0] == 'C' || b[0] == 'c') {
    spdlog::error("HTTPS request current not supported.");
  } else {
    spdlog::error("Unknown protocol: {}", Printable(b, n));
  }
  session->close_local();
}

void Socks5Handshake::on_method_selected(const std::error_code& ec) {
  if (ec) {
    spdlog::error("Socks5 method select error: {}", ec.message());
    session->close_local();
    return;
  }
  read_request();
}

void Socks5Handshake::read_request() {
  rearm_timer();
  socket->async_read_some(asio::buffer(*buffer), session->guarded([this](const std::error_code& ec, std::size_t n) {
                            on_request(ec, n);
                          }));
}

void Socks5Handshake::on_request(const std::error_code& ec, std::size_t n) {
  if (ec) {
    spdlog::error("Read SOCKS5 request error: {}", ec.message());
    session->close_local();
    return;
  }
  const std::uint8_t* b = buffer->data();
  // The request must carry version 5, command 1 and reserved byte 0; any other version or command
  // closes the connection.
  if (IsWholeRequest(b, n) && b[0] == 0x05 && b[1] == 0x01 && b[2] == 0x00) {
    rearm_timer();
    asio::async_write(*socket, kSocks5SuccessReplyBuffer,
                      session->guarded([this](const std::error_code& ec, std::size_t) { on_reply_sent(ec); }));
    // This is called as soon as the write is started, not when it ends, with the request bytes
    // still at the front of the buffer.
    session->handle_connect_request(n);
    return;
  }
  session->close_local();
}

void Socks5Handshake::on_reply_sent(const std::error_code& ec) {
  // On success nothing follows here, because the session has already taken over.
  if (ec) {
    spdlog::error("Send SOCKS5 fake reply error: {}", ec.message());
    session->close_local();
  }
}
