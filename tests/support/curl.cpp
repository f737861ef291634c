/*
 * Wraps the curl command-line tool for tests. Curl puts fixed flags and a whole-second --max-time
 * ahead of the caller's arguments, runs curl with every proxy variable cleared, and repackages the
 * captured status and output. The SOCKS helpers only build argument lists for Curl.
 */
#include "tests/support/curl.h"

#include "tests/support/process.h"

namespace testsupport {
namespace {

std::string Socks(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

EnvChanges WithoutProxyVariables() {
  EnvChanges env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "socks_proxy", "SOCKS_PROXY"})
    env[name] = std::nullopt;
  return env;
}

CurlResult Curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // Whole seconds, rounded up, for curl's own limit.
  const long long max_time = std::max<long long>(1, (timeout.count() + 999) / 1000);
  std::vector<std::string> argv{"curl", "-q", "--silent", "--show-error", "--max-time", std::to_string(max_time)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The kill limit is two seconds past the caller's timeout, so curl's own --max-time normally
  // fires first and yields curl's exit code rather than a kill.
  CommandResult r = RunCommandCapture(argv, timeout + std::chrono::seconds(2), WithoutProxyVariables());
  CurlResult result;
  // When no status was captured, the result is -1, which ok() treats as failure.
  result.exit_code = r.status ? *r.status : -1;
  result.out = std::move(r.out);
  result.err = std::move(r.err);
  return result;
}

CurlResult CurlGetThroughSocks(uint16_t socks_port, const std::string& url, const std::filesystem::path& out_file,
                               std::chrono::milliseconds timeout) {
  return Curl({"--socks5-hostname", Socks(socks_port), "--fail", "--output", out_file.string(), url}, timeout);
}

CurlResult CurlPostFileThroughSocks(uint16_t socks_port, const std::string& url, const std::filesystem::path& file,
                                    std::chrono::milliseconds timeout) {
  // "Expect:" keeps curl from pausing for a 100 Continue before large bodies.
  return Curl({"--socks5-hostname", Socks(socks_port), "--fail", "-H", "Expect:", "-H",
               "Content-Type: application/octet-stream", "--data-binary", "@" + file.string(), url},
              timeout);
}

}  // namespace testsupport
