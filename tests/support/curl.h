#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct CurlResult {
  int exit_code = -1;  // curl's exit code; -1 when it was killed at the time limit
  std::string out;     // stdout
  std::string err;     // stderr (curl runs with --silent --show-error)
  bool ok() const { return exit_code == 0; }
};

// Runs `curl -q --silent --show-error --max-time <timeout> <args...>`, with
// every proxy variable (http_proxy, ALL_PROXY, NO_PROXY, ...) removed from
// its environment, so it goes only where `args` say. It is killed if it
// outlives `timeout` by two seconds. Certificate trust comes from the
// environment (see ScopedTrust) unless `args` say otherwise (--cacert).
CurlResult Curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// GET `url` through the SOCKS5 proxy on 127.0.0.1:socks_port, which resolves
// the host name (--socks5-hostname); the body goes to `out_file`. HTTP errors
// fail (--fail, exit code 22). --socks5-basic makes curl offer exactly one
// method (no authentication); by default it offers two, which the local
// endpoint refuses.
CurlResult CurlGetThroughSocks(uint16_t socks_port, const std::string& url, const std::filesystem::path& out_file,
                               std::chrono::milliseconds timeout);

// POST the bytes of `file` to `url` through the SOCKS5 proxy; the answer
// (for an HttpTarget: see ParseUploadReply) is in `out`.
CurlResult CurlPostFileThroughSocks(uint16_t socks_port, const std::string& url, const std::filesystem::path& file,
                                    std::chrono::milliseconds timeout);

}  // namespace testsupport
