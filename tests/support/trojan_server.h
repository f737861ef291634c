#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct CertPair {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
};

// Points the default verify paths of OpenSSL (SSL_CERT_FILE, SSL_CERT_DIR)
// and of curl (CURL_CA_BUNDLE) at one CA file and an empty directory for this
// process and the children it starts; the old values come back when it goes.
// OpenSSL reads these when a context loads its default paths, so set them
// before the code under test makes its TLS context, and while no other thread
// reads the environment.
class ScopedTrust {
 public:
  ScopedTrust(const std::filesystem::path& ca_file, const std::filesystem::path& empty_dir);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A throw-away PKI made with the openssl command line (EC P-256, well under a
// second): a CA; a certificate for CN localhost with SAN DNS:localhost and
// IP:127.0.0.1 signed by it; one for "otherhost.test" signed by it (a wrong
// name for 127.0.0.1); and a self-signed one for localhost that nobody trusts.
class TestPki {
 public:
  TestPki();  // throws std::runtime_error with openssl's output on failure
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path ca_cert() const { return dir_ / "ca.pem"; }
  std::filesystem::path ca_key() const { return dir_ / "ca.key"; }
  CertPair localhost() const { return {dir_ / "localhost.pem", dir_ / "localhost.key"}; }
  CertPair other_host() const { return {dir_ / "otherhost.pem", dir_ / "otherhost.key"}; }
  CertPair self_signed() const { return {dir_ / "selfsigned.pem", dir_ / "selfsigned.key"}; }
  std::filesystem::path empty_cert_dir() const { return dir_ / "empty-certs"; }

  // Trust this CA and nothing else (the system store neither) while the
  // returned object lives: auto trust = pki.TrustOnlyCa();
  [[nodiscard]] ScopedTrust TrustOnlyCa() const { return ScopedTrust(ca_cert(), empty_cert_dir()); }

  static constexpr const char* kOtherHostName = "otherhost.test";

 private:
  TempDir dir_;
};

// Debian's trojan (1.16) as a server on 127.0.0.1, presenting `cert`.
// Streams with a password from `passwords` go where their request says; any
// other stream (a wrong password, plain TLS) is relayed to the fallback on
// 127.0.0.1:fallback_port, typically an HttpTarget. Logs warnings and
// errors only (its info level would write the password into the log).
class TrojanServer {
 public:
  // Throws std::runtime_error, with the server's log, if it does not come up.
  TrojanServer(uint16_t fallback_port, std::vector<std::string> passwords, CertPair cert);
  TrojanServer(const TrojanServer&) = delete;
  TrojanServer& operator=(const TrojanServer&) = delete;

  uint16_t port() const { return server_.port; }
  uint16_t fallback_port() const { return fallback_port_; }
  const std::vector<std::string>& passwords() const { return passwords_; }
  std::filesystem::path config_path() const { return dir_ / "server.json"; }
  std::string Log() const { return server_.process.Log(); }

 private:
  uint16_t fallback_port_;
  std::vector<std::string> passwords_;
  CertPair cert_;
  TempDir dir_;
  StartedServer server_;
};

// A JSON string literal for `s`, quotes included.
std::string JsonString(const std::string& s);

}  // namespace testsupport
