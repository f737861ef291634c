/*
 * Builds the TLS material and the trojan server for tests. Openssl runs the openssl command line
 * and throws with its output on failure. TestPki uses it to make a CA, two signed leaves and a
 * self-signed certificate in its own directory. TrojanServer writes a JSON config naming its
 * CertPair and passwords, then starts trojan. ScopedTrust overrides certificate-location variables
 * and restores them on destruction.
 */
#include "tests/support/trojan_server.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

using Args = std::vector<std::string>;

// Concatenates the lists in order, so a fixed option group such as kNewEcKey can sit between other
// arguments.
Args Join(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void Openssl(const Args& args) {
  Args argv = Join({{"openssl"}, args});
  std::string output;
  // Only the openssl defaults: no configuration file from the environment.
  std::optional<int> status = RunCommand(argv, std::chrono::seconds(20), &output, {{"OPENSSL_CONF", std::nullopt}});
  // An empty status means the command did not finish within 20 seconds, so the message says
  // timeout instead of an exit code.
  if (!status || *status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("openssl failed (" + (status ? std::to_string(*status) : std::string("timeout")) +
                             "): " + cmd + "\n" + output);
  }
}

// Two 32-bit draws give 64 random bits. The top bit is cleared so the serial is positive, and the
// low bit is set so it is never zero.
std::string RandomSerial() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) | rd();
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>((v & 0x7fffffffffffffffull) | 1));
  return buf;
}

const Args kNewEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::string San(const std::string& name) {
  return name == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + name;
}

// A server certificate for `name` signed by the CA in `dir`.
void MakeLeaf(const TempDir& dir, const std::string& base, const std::string& name) {
  // Needs ca.pem and ca.key already in dir. It makes the key and CSR first, then the CA signs the
  // CSR with the extensions file, giving base.pem and base.key.
  const auto csr = dir / (base + ".csr");
  const auto ext = dir / (base + ".ext");
  WriteFile(ext,
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=" + San(name) + "\n");
  Openssl(Join({{"req", "-new"}, kNewEcKey,
                {"-keyout", (dir / (base + ".key")).string(), "-out", csr.string(), "-subj", "/CN=" + name}}));
  Openssl({"x509", "-req", "-in", csr.string(), "-CA", (dir / "ca.pem").string(), "-CAkey", (dir / "ca.key").string(),
           "-set_serial", RandomSerial(), "-days", "825", "-extfile", ext.string(), "-out",
           (dir / (base + ".pem")).string()});
}

void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  // Restores a saved variable, or removes it when it was absent before the ScopedTrust was made.
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::string TrojanConfig(uint16_t port, uint16_t fallback_port, const std::vector<std::string>& passwords,
                         const CertPair& cert) {
  std::string list;
  // Comma-separated quoted passwords, e.g. a and b give "a", "b"; an empty vector gives [].
  for (const auto& p : passwords) list += (list.empty() ? "" : ", ") + JsonString(p);
  return "{\n"
         "  \"run_type\": \"server\",\n"
         "  \"local_addr\": \"127.0.0.1\",\n"
         "  \"local_port\": " + std::to_string(port) + ",\n"
         "  \"remote_addr\": \"127.0.0.1\",\n"
         "  \"remote_port\": " + std::to_string(fallback_port) + ",\n"
         "  \"password\": [" + list + "],\n"
         "  \"log_level\": 2,\n"
         "  \"ssl\": {\n"
         "    \"cert\": " + JsonString(cert.cert.string()) + ",\n"
         "    \"key\": " + JsonString(cert.key.string()) + ",\n"
         "    \"key_password\": \"\",\n"
         "    \"prefer_server_cipher\": true,\n"
         "    \"alpn\": [\"http/1.1\"],\n"
         "    \"reuse_session\": true,\n"
         "    \"session_ticket\": false,\n"
         "    \"session_timeout\": 600,\n"
         "    \"plain_http_response\": \"\",\n"
         "    \"curves\": \"\",\n"
         "    \"dhparam\": \"\"\n"
         "  },\n"
         "  \"tcp\": {\n"
         "    \"prefer_ipv4\": true,\n"
         "    \"no_delay\": true,\n"
         "    \"keep_alive\": true,\n"
         "    \"reuse_port\": false,\n"
         "    \"fast_open\": false,\n"
         "    \"fast_open_qlen\": 20\n"
         "  },\n"
         "  \"mysql\": {\"enabled\": false}\n"
         "}\n";
}

}  // namespace

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

ScopedTrust::ScopedTrust(const std::filesystem::path& ca_file, const std::filesystem::path& empty_dir) {
  const std::map<std::string, std::string> wanted{
      {"SSL_CERT_FILE", ca_file.string()}, {"SSL_CERT_DIR", empty_dir.string()}, {"CURL_CA_BUNDLE", ca_file.string()}};
  for (const auto& [name, value] : wanted) {
    const char* old = std::getenv(name.c_str());
    // Records whether each variable existed at all, so the destructor can tell an empty value from
    // an absent one.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedTrust::~ScopedTrust() {
  for (const auto& [name, value] : saved_) SetOrUnset(name, value);
}

TestPki::TestPki() {
  std::filesystem::create_directory(empty_cert_dir());
  Openssl(Join({{"req", "-x509"}, kNewEcKey,
                {"-keyout", ca_key().string(), "-out", ca_cert().string(), "-days", "3650", "-subj",
                 "/CN=Quillmere Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"}}));
  // Both leaves are signed with ca.pem and ca.key, so they must come after the CA is made.
  MakeLeaf(dir_, "localhost", "localhost");
  MakeLeaf(dir_, "otherhost", kOtherHostName);
  Openssl(Join({{"req", "-x509"}, kNewEcKey,
                {"-keyout", self_signed().key.string(), "-out", self_signed().cert.string(), "-days", "825", "-subj",
                 "/CN=localhost", "-addext", "subjectAltName=" + San("localhost"), "-addext",
                 "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth"}}));
}

TrojanServer::TrojanServer(uint16_t fallback_port, std::vector<std::string> passwords, CertPair cert)
    : fallback_port_(fallback_port),
      passwords_(std::move(passwords)),
      cert_(std::move(cert)),
      server_(StartServer(
          [this](uint16_t port) {
            // The config is written inside the callback because the listening port is only known
            // there. fallback_port_, passwords_, cert_ and dir_ are declared before server_, so
            // they are already set when StartServer calls this.
            WriteFile(config_path(), TrojanConfig(port, fallback_port_, passwords_, cert_));
            return std::vector<std::string>{"trojan", "-c", config_path().string()};
          },
          dir_.path(), "trojan")) {}

}  // namespace testsupport
