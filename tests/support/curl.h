#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

struct CurlResult {
  int exit_code = -1;  // curl's exit code; -1 when it was killed at the time limit
  std::string out;     // stdout
  std::string err;     // stderr (curl runs with --silent --show-error)
  bool ok() const { return exit_code == 0; }
};

// Removes every proxy variable (http_proxy, ALL_PROXY, NO_PROXY, ...) from a
// child's environment, so that it goes only where its arguments say.
EnvChanges WithoutProxyVariables();

// Runs `curl -q --silent --show-error --max-time <timeout> <args...>`
// without proxy variables (WithoutProxyVariables). It is killed if it
// outlives `timeout` by two seconds. Certificate trust comes from the
// environment (see ScopedTrust) unless `args` say otherwise (--cacert).
CurlResult Curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// GET `url` through the SOCKS5 proxy on 127.0.0.1:socks_port, which resolves
// the host name (--socks5-hostname); the body goes to `out_file`. HTTP errors
// fail (--fail, exit code 22). curl greets as it comes, offering two methods
// (no authentication and GSSAPI).
CurlResult CurlGetThroughSocks(uint16_t socks_port, const std::string& url, const std::filesystem::path& out_file,
                               std::chrono::milliseconds timeout);

// POST the bytes of `file` to `url` through the SOCKS5 proxy; the answer
// (for an HttpTarget: see ParseUploadReply) is in `out`.
CurlResult CurlPostFileThroughSocks(uint16_t socks_port, const std::string& url, const std::filesystem::path& file,
                                    std::chrono::milliseconds timeout);

}  // namespace testsupport
