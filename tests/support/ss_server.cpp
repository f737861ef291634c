/*
 * Starts ss-server on a port picked by StartServer, with its log kept in the SsServer's own
 * TempDir.
 */
#include "tests/support/ss_server.h"

#include <utility>

namespace testsupport {
namespace {

StartedServer StartSsServer(const std::string& cipher, const std::string& password, const TempDir& logs) {
  return StartServer(
      [&](uint16_t port) {
        return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                        password,    "-m", cipher,      "-d", "127.0.0.1"};
      },
      logs.path(), "ss-server");
}

}  // namespace

// Members are initialised in declaration order, so cipher_, password_ and logs_ exist before
// server_ starts the process that uses them.
SsServer::SsServer(std::string cipher, std::string password)
    : cipher_(std::move(cipher)), password_(std::move(password)), server_(StartSsServer(cipher_, password_, logs_)) {}

}  // namespace testsupport
