/*
 * Starts the Python HTTP target for tests and parses its upload replies. HttpTarget's members are
 * built in declaration order, the served and log directories first, so StartTarget can pass their
 * paths to StartServer. The command line is the interpreter, the script, the port and the served
 * root.
 */
#include "tests/support/http_target.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {
namespace {

// Debian's own interpreter starts faster than a version-manager shim in PATH.
std::string Python() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

StartedServer StartTarget(const TempDir& served, const TempDir& logs) {
  const std::string script = HttpTargetScript().string();
  const std::string root = served.path().string();
  // The lambda holds references to script and root, locals that last only until this function
  // returns.
  return StartServer(
      [&](uint16_t port) {
        return std::vector<std::string>{Python(), script, std::to_string(port), root};
      },
      logs.path(), "http_target");
}

}  // namespace

std::filesystem::path HttpTargetScript() {
  const char* source = std::getenv("QUILL_SOURCE_DIR");
  if (source && *source) {
    std::filesystem::path p = std::filesystem::path(source) / "tests" / "support" / "http_target.py";
    if (std::filesystem::exists(p)) return p;
  }
  std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / "http_target.py";
  if (!std::filesystem::exists(p)) throw std::runtime_error("http_target.py not found (set QUILL_SOURCE_DIR)");
  return p;
}

HttpTarget::HttpTarget() : server_(StartTarget(dir_, logs_)) {}

std::string HttpTarget::Url(const std::string& path, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port()) + "/" + path;
}

std::optional<UploadReply> ParseUploadReply(std::string_view body) {
  size_t space = body.find(' ');
  // The hex digest is exactly 64 characters, so the first space must sit at index 64; a reply with
  // no space fails here too.
  if (space != 64) return std::nullopt;
  UploadReply reply;
  reply.sha256 = std::string(body.substr(0, space));
  if (reply.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  std::string_view rest = body.substr(space + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  reply.bytes = std::stoull(std::string(rest));
  return reply;
}

}  // namespace testsupport
