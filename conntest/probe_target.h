#pragma once

#include <cstdint>
#include <string>

// The host that both probes ask the tested server to reach, on port 80.
inline constexpr const char* kProbeHost = "www.google.com";

// Where the probes send their HEAD request through the tested server. The
// program always uses kProbeHost port 80; tests point it at a local server.
struct ProbeTarget {
  std::string host = kProbeHost;
  std::uint16_t port = 80;
};

ProbeTarget GetProbeTarget();
void SetProbeTarget(const ProbeTarget& target);
