#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio.hpp>

#include "proxy/name_resolver.h"
#include "proxy/outbound_state.h"

class Session;

// Carries one session's byte stream to the upstream side. The kinds share
// the idle-timer rule, the end-of-stream rule and the close protocol.
class Outbound {
 public:
  Outbound(Session* session, asio::io_context* io, asio::ip::tcp::socket* local_socket,
           asio::steady_timer* timer, std::vector<std::uint8_t>* local_buffer,
           std::vector<std::uint8_t>* remote_buffer);
  virtual ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  virtual void start() = 0;
  virtual void close() = 0;

  // Restarts the one idle wait of the connection: 5 seconds without a new
  // operation closes the outbound.
  void rearm_timer();

  Session* session;
  asio::io_context* io;
  NameResolver resolver;
  asio::ip::tcp::socket* local_socket;
  asio::steady_timer* timer;
  OutboundState state = OutboundState::Open;
  std::vector<std::uint8_t>* local_buffer;
  std::vector<std::uint8_t>* remote_buffer;

 protected:
  void arm_idle_wait();
  // A read of one side ended with the end of its stream: pass the end on by
  // shutting down the other socket's sending side, or close once both ended.
  void on_end_of_stream(bool client_side, asio::ip::tcp::socket& upstream);

  // The shared steps of close: cancel the timer and the look-up, then cancel,
  // shut down and close the client socket and `upstream`, logging failures.
  void close_sockets(asio::ip::tcp::socket& upstream);

 private:
  std::chrono::steady_clock::time_point idle_deadline_;
  bool idle_wait_pending_ = false;
};

// Cancels, shuts down and closes `socket` if it is open; each failing step is
// logged with `side` ("local" or "remote") and the next step still runs.
void shutdown_and_close(asio::ip::tcp::socket& socket, const char* side);
