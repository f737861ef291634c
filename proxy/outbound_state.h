#pragma once

// Relay state of an outbound.
enum class OutboundState : int {
  Open,        // both directions running (or not started yet)
  LocalDone,   // the client ended its stream; upstream sending side shut down
  RemoteDone,  // the upstream ended its stream; client sending side shut down
  Closed,      // close() has run; final
};
