#pragma once

#include <cstdint>
#include <string>

// Result codes of a connectivity test; 0 is success, every other value a
// kind of failure. 8 is not used.
enum TestCode : std::int32_t {
  Success = 0,
  DnsFailed = 1,
  ConnectTimedOut = 2,
  ConnectionRefused = 3,
  NetworkUnreachable = 4,
  WriteFailed = 5,
  ReadFailed = 6,
  TlsHandshakeFailed = 7,
  NotHttpResponse = 9,
  OtherError = 10,
};

// The outcome of one connectivity test.
struct TestResult {
  std::int32_t index = -1;  // row of the tested entry
  std::int32_t code = OtherError;
  std::string message;  // "SUCCESS: <total>ms", or the failure text
  std::int32_t dns_ms = 0;
  std::int32_t tcp_ms = 0;
  std::int32_t tls_ms = 0;  // Trojan only
  std::int32_t total_ms = 0;
  std::string response;
};
