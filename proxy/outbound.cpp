#include "proxy/outbound.h"

#include <spdlog/spdlog.h>

#include "proxy/engine.h"
#include "proxy/session.h"

Outbound::Outbound(Session* session_, asio::io_context* io_, asio::ip::tcp::socket* local_socket_,
                   asio::steady_timer* timer_, std::vector<std::uint8_t>* local_buffer_,
                   std::vector<std::uint8_t>* remote_buffer_)
    : session(session_),
      io(io_),
      resolver(*io_),
      local_socket(local_socket_),
      timer(timer_),
      local_buffer(local_buffer_),
      remote_buffer(remote_buffer_) {}

Outbound::~Outbound() = default;

void Outbound::rearm_timer() {
  // A completion that was already queued when the outbound closed must not
  // start a new wait: it would hold the closed session for another period.
  if (state == OutboundState::Closed) return;
  // Moving the deadline is enough while a wait is pending: the wait checks it
  // when it fires and waits again if it was moved. This keeps the rule (5 s
  // without a new operation) without one timer system call per read and write.
  idle_deadline_ = std::chrono::steady_clock::now() + kIdleTimeout;
  if (!idle_wait_pending_) arm_idle_wait();
}

void Outbound::arm_idle_wait() {
  idle_wait_pending_ = true;
  timer->expires_at(idle_deadline_);
  timer->async_wait(session->guarded([this](const std::error_code& ec) {
    idle_wait_pending_ = false;
    // Cancelled: by close, or because the timer was set for something else.
    if (ec || state == OutboundState::Closed) return;
    if (std::chrono::steady_clock::now() < idle_deadline_) {
      arm_idle_wait();
      return;
    }
    spdlog::trace("outbound IO timer expired.");
    close();
  }));
}

void Outbound::on_end_of_stream(bool client_side, asio::ip::tcp::socket& upstream) {
  switch (state) {
    case OutboundState::Closed:
      return;
    case OutboundState::Open: {
      state = client_side ? OutboundState::LocalDone : OutboundState::RemoteDone;
      std::error_code ec;
      (client_side ? upstream : *local_socket).shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (ec) close();
      return;
    }
    case OutboundState::LocalDone:
    case OutboundState::RemoteDone:
      close();
      return;
  }
}

void shutdown_and_close(asio::ip::tcp::socket& socket, const char* side) {
  if (!socket.is_open()) return;
  std::error_code ec;
  socket.cancel(ec);
  if (ec) spdlog::error("Error canceling {} socket: {}", side, ec.message());
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // Not connected: both directions have already ended (or the connect never
  // succeeded), so there is nothing to shut down and nothing to report.
  if (ec && ec != asio::error::not_connected) spdlog::error("Error shutting down {} socket: {}", side, ec.message());
  socket.close(ec);
  if (ec) spdlog::error("Error closing {} socket: {}", side, ec.message());
}

void Outbound::close_sockets(asio::ip::tcp::socket& upstream) {
  timer->cancel();
  resolver.cancel();
  shutdown_and_close(*local_socket, "local");
  shutdown_and_close(upstream, "remote");
}
