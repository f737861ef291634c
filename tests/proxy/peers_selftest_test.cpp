// Checks the loopback peers the integration tests build on: if these fail,
// a failing proxy test says nothing about the proxy.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/curl.h"
#include "tests/support/http_target.h"
#include "tests/support/net_util.h"
#include "tests/support/process.h"
#include "tests/support/ss_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trojan_server.h"

namespace {

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 64 << 20 is 67,108,864 bytes, a 64 MiB body. It is used both for the large download and for the
// Post64MiB upload, and the HEAD check looks for this exact decimal in Content-Length.
constexpr size_t kBig = size_t{64} << 20;

// Reads the state letter from /proc/<pid>/stat. The command name sits in parentheses and may
// itself hold ')' or spaces, so the search takes the last ')'; the state is two characters on. For
// "123 (sleep) Z 1 …" the ')' is at index 10 and index 12 holds 'Z'. No stat file means no process
// at all. An empty or short line yields false, so a caller that polls simply looks again.
bool ProcessGone(pid_t pid) {
  // A zombie left to an init that does not reap still counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// SIGKILL takes effect a moment after kill() returns.
bool WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  // The deadline is checked only after a look has failed, so a process that is already gone
  // returns true even with a zero timeout. Polling runs every 5 ms.
  const auto deadline = Clock::now() + timeout;
  while (!ProcessGone(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The log is taken as a callable so that each poll reads it afresh. The wait returns true as soon
// as the text appears and false once the timeout passes without it.
bool WaitForLog(const std::function<std::string()>& log, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------- processes

TEST(ProcessFixture, CapturesOutputAndExitCode) {
  // The shell writes one line to each stream and exits with 3. The capturing form keeps stdout and
  // stderr apart and reports the status.
  ts::CommandResult r = ts::RunCommandCapture({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  std::string merged;
  // With an output pointer, both streams land in one string in the order they were written, so "a"
  // comes before "b".
  EXPECT_EQ(ts::RunCommand({"sh", "-c", "echo a; echo b >&2"}, 5s, &merged), 0);
  EXPECT_EQ(merged, "a\nb\n");

  // A program that cannot be started raises an exception rather than returning a status.
  EXPECT_THROW(ts::RunCommand({"no-such-program-quillmere"}, 5s, nullptr), std::exception);
}

TEST(ProcessFixture, TimeLimitKillsCommandAndItsChildren) {
  ts::TempDir dir;
  const auto start = Clock::now();
  // The shell waits on a 30 s sleep, far past the 500 ms limit. No status means the limit ended
  // the run, and the 5 s bound shows the run did not wait for the sleep.
  auto status =
      ts::RunCommand({"sh", "-c", "sleep 30 & echo $! > " + (dir / "pid").string() + "; wait"}, 500ms, nullptr);
  EXPECT_FALSE(status.has_value());
  EXPECT_LT(Clock::now() - start, 5s);
  // The shell writes the sleep's pid before it waits. Seeing that grandchild gone shows the time
  // limit killed the children as well as the shell.
  const std::string pid_text = ts::ReadFile(dir / "pid");
  ASSERT_FALSE(pid_text.empty()) << "the shell did not get to start its child";
  EXPECT_TRUE(WaitGone(std::stoi(pid_text), 2s));
}

TEST(ProcessFixture, StopEscalatesToKillAndTakesTheGroup) {
  ts::TempDir dir;
  // Ignores SIGTERM, as does the sleep it starts.
  ts::Process p({"sh", "-c", "trap '' TERM; sleep 30 & echo $! > " + (dir / "pid").string() + "; echo started; wait"},
                dir.path());
  // "started" is echoed after the pid file is written, so once it appears the file can be read.
  ASSERT_TRUE(WaitForLog([&] { return p.Log(); }, "started", 5s)) << p.Log();
  pid_t grandchild = std::stoi(ts::ReadFile(dir / "pid"));
  EXPECT_TRUE(p.Running());
  // A short wait on a process that is still running gives no status.
  EXPECT_FALSE(p.WaitExit(100ms).has_value());
  const auto start = Clock::now();
  // A process ended by a signal is reported as 128 plus its number, so this expects 137 for
  // SIGKILL after the escalation.
  EXPECT_EQ(p.Stop(), 128 + SIGKILL);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(p.Running());
  EXPECT_TRUE(WaitGone(grandchild, 2s));
}

TEST(ProcessFixture, WaitExitReportsStatusAndEnvironmentChangesApply) {
  ts::TempDir dir;
  ::setenv("QUILL_SELFTEST_DROP", "x", 1);
  ts::Process p({"sh", "-c", "echo \"[$QUILL_SELFTEST_SET][${QUILL_SELFTEST_DROP-unset}]\"; exit 7"}, dir.path(),
                {{"QUILL_SELFTEST_SET", "yes"}, {"QUILL_SELFTEST_DROP", std::nullopt}});
  ::unsetenv("QUILL_SELFTEST_DROP");
  EXPECT_EQ(p.WaitExit(5s), 7);
  EXPECT_EQ(p.Log(), "[yes][unset]\n");
}

// ---------------------------------------------------------------- helpers

TEST(NetUtil, RandomDataIsDeterministicAndFilesMatchIt) {
  // n is 3,145,733 bytes, which leaves a remainder of 5 after any 8-byte step.
  const size_t n = (size_t{3} << 20) + 5;  // not a multiple of the write piece or of 8
  std::string a = ts::RandomBytes(n, 42);
  // The same seed must give the same bytes and a different seed different ones, so the data is a
  // pure function of (size, seed).
  EXPECT_EQ(a, ts::RandomBytes(n, 42));
  EXPECT_NE(a, ts::RandomBytes(n, 43));
  ts::TempDir dir;
  // WriteRandomFile returns the hash of what it wrote. Rehashing the file from disk checks the
  // written bytes as well as the returned value.
  EXPECT_EQ(ts::WriteRandomFile(dir / "f", n, 42), ts::Sha256Hex(a));
  EXPECT_EQ(ts::Sha256File(dir / "f"), ts::Sha256Hex(a));
  // A fixed known answer for "abc" checks the hash function itself, not just its agreement with
  // itself.
  EXPECT_EQ(ts::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NetUtil, WaitForPortSeesListenerAndTimesOut) {
  uint16_t port = ts::FreePort();
  const auto start = Clock::now();
  // Nothing is expected on this port, so the probe must fail, and the elapsed bound shows it gives
  // up near its 300 ms timeout.
  EXPECT_FALSE(ts::WaitForPort("127.0.0.1", port, 300ms));
  EXPECT_LT(Clock::now() - start, 2s);
  ts::HttpTarget target;
  // The probe is given a name rather than a number, so "localhost" must be resolved to reach the
  // target.
  EXPECT_TRUE(ts::WaitForPort("localhost", target.port(), 2s)) << target.Log();
  EXPECT_FALSE(ts::WaitForPort("127.0.0.1", port, 5s, [] { return false; }));
}

// ---------------------------------------------------------------- HTTP target

TEST(HttpTargetFixture, ServesLargeFileWithHeadAndNotFound) {
  ts::HttpTarget target;
  const std::string sha = ts::WriteRandomFile(target.dir() / "big.bin", kBig, 1);
  ts::TempDir out;

  // The 64 MiB download is compared by hash, because its size alone would not reveal reordered or
  // corrupted data.
  ts::CurlResult get = ts::Curl({"--fail", "--output", (out / "big.bin").string(), target.Url("big.bin")}, 60s);
  ASSERT_TRUE(get.ok()) << get.err << target.Log();
  EXPECT_EQ(ts::Sha256File(out / "big.bin"), sha) << target.Log();

  ts::CurlResult head = ts::Curl({"--head", target.Url("big.bin")}, 10s);
  ASSERT_TRUE(head.ok()) << head.err;
  // rfind from position 0 succeeds only at the start, so this is a prefix test on the status line.
  EXPECT_EQ(head.out.rfind("HTTP/1.1 200", 0), 0u) << head.out;
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(kBig)), std::string::npos) << head.out;

  ts::CurlResult missing = ts::Curl({"--fail", target.Url("missing.bin")}, 10s);
  // With --fail, curl exits with 22 when the server answers with an HTTP error status.
  EXPECT_EQ(missing.exit_code, 22) << missing.err << target.Log();
  ts::WriteFile(out / "secret", "x");
  // --path-as-is stops curl from collapsing "..", so the server receives the climbing path. The
  // request must fail rather than return the file in the other temporary directory.
  ts::CurlResult escape =
      ts::Curl({"--fail", "--path-as-is", target.Url("../" + out.path().filename().string() + "/secret")}, 10s);
  EXPECT_EQ(escape.exit_code, 22) << escape.out << escape.err << target.Log();
}

struct UploadCase {
  const char* name;
  std::vector<std::string> args;  // before the URL; "FILE" and "@FILE" stand for the body file
  size_t size;
};

class HttpTargetUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(HttpTargetUpload, AnswersWithHashAndLengthOfBody) {
  const UploadCase& c = GetParam();
  ts::HttpTarget target;
  ts::TempDir dir;
  const std::string sha = ts::WriteRandomFile(dir / "body", c.size, 7);
  std::vector<std::string> args;
  // "@path" is curl's syntax for reading a --data-binary body from a file. The bare "FILE" suits
  // --upload-file, which takes the path alone.
  for (const auto& a : c.args)
    args.push_back(a == "@FILE" ? "@" + (dir / "body").string() : a == "FILE" ? (dir / "body").string() : a);
  args.push_back(target.Url("upload"));
  ts::CurlResult r = ts::Curl(args, 60s);
  ASSERT_TRUE(r.ok()) << r.err << target.Log();
  // An answer that does not parse yields no value, and the assertion then prints the raw output.
  auto reply = ts::ParseUploadReply(r.out);
  ASSERT_TRUE(reply.has_value()) << r.out << target.Log();
  EXPECT_EQ(reply->sha256, sha) << target.Log();
  EXPECT_EQ(reply->bytes, c.size) << target.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpTargetUpload,
    ::testing::Values(UploadCase{"Post64MiB", {"--fail", "-H", "Expect:", "--data-binary", "@FILE"}, kBig},
                      UploadCase{"PostChunked",
                                 {"--fail", "-H", "Transfer-Encoding: chunked", "--data-binary", "@FILE"},
                                 (size_t{1} << 20) + 3},
                      UploadCase{"Put", {"--fail", "--upload-file", "FILE"}, 100001},
                      UploadCase{"PostEmpty", {"--fail", "--data-binary", "@FILE"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The logs of a reference client and of the server it speaks to, for
// failure messages.
std::string ServerAndClientLogs(const std::string& server_log, const ts::StartedServer& client) {
  return "\nserver:\n" + server_log + "client:\n" + client.process.Log();
}

// ---------------------------------------------------------------- Shadowsocks

ts::StartedServer StartSsLocal(const ts::SsServer& server, const std::string& password, const ts::TempDir& logs) {
  return ts::StartServer(
      [&](uint16_t port) {
        return std::vector<std::string>{"ss-local",
                                        "-s",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(server.port()),
                                        "-b",
                                        "127.0.0.1",
                                        "-l",
                                        std::to_string(port),
                                        "-k",
                                        password,
                                        "-m",
                                        server.cipher()};
      },
      logs.path(), "ss-local");
}

class SsServerFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(SsServerFixture, ReferenceClientRelaysThroughIt) {
  ts::HttpTarget target;
  ts::SsServer server(GetParam(), "selftest-secret");
  EXPECT_EQ(server.cipher(), GetParam());
  ts::TempDir dir;
  ts::StartedServer local = StartSsLocal(server, server.password(), dir);
  const size_t size = size_t{4} << 20;
  const std::string sha = ts::WriteRandomFile(target.dir() / "file.bin", size, 3);
  auto peer_logs = [&] { return ServerAndClientLogs(server.Log(), local); };

  // Numeric and by name: ss-server resolves "localhost" itself, from /etc/hosts.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    // The same file is fetched twice, once by a numeric host and once by name, into one output
    // path. Each hash is checked before the next fetch overwrites the file.
    ts::CurlResult r = ts::CurlGetThroughSocks(local.port, target.Url("file.bin", host), dir / "got.bin", 30s);
    ASSERT_TRUE(r.ok()) << host << ": " << r.err << peer_logs();
    EXPECT_EQ(ts::Sha256File(dir / "got.bin"), sha) << host << peer_logs();
  }
  // The upload sends the same file that was downloaded, so its reply must carry the same hash and
  // size.
  ts::CurlResult post = ts::CurlPostFileThroughSocks(local.port, target.Url("upload"), target.dir() / "file.bin", 30s);
  ASSERT_TRUE(post.ok()) << post.err << peer_logs();
  auto reply = ts::ParseUploadReply(post.out);
  ASSERT_TRUE(reply.has_value()) << post.out << peer_logs();
  EXPECT_EQ(reply->sha256, sha) << peer_logs();
  EXPECT_EQ(reply->bytes, size) << peer_logs();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsServerFixture,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                           // Test names allow only letters, digits and underscores, so
                           // "aes-128-gcm" becomes "aes_128_gcm".
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(SsServerWrongKey, ServerStaysSilentAndLogsAuthenticationError) {
  ts::HttpTarget target;
  ts::WriteFile(target.dir() / "page", "hello");
  ts::SsServer server("aes-256-gcm", "right-key");
  ts::TempDir dir;
  ts::StartedServer local = StartSsLocal(server, "wrong-key", dir);
  const auto start = Clock::now();
  // The 2 s limit and the 6 s bound check that the failure comes quickly. Because the server
  // answers nothing on a bad key, only its log shows the rejection.
  ts::CurlResult r = ts::CurlGetThroughSocks(local.port, target.Url("page"), dir / "page", 2s);
  auto peer_logs = [&] { return ServerAndClientLogs(server.Log(), local); };
  EXPECT_FALSE(r.ok()) << r.err << peer_logs();
  EXPECT_LT(Clock::now() - start, 6s) << r.err << peer_logs();
  EXPECT_TRUE(WaitForLog([&] { return server.Log(); }, "authentication error", 5s)) << server.Log();
}

// ---------------------------------------------------------------- Trojan

ts::CommandResult SClient(uint16_t port, const std::vector<std::string>& extra) {
  // -verify_return_error makes a failed verification end the handshake, so the exit status
  // reflects whether the certificate was trusted. -servername sends localhost as the SNI.
  std::vector<std::string> argv{"openssl",
                                "s_client",
                                "-connect",
                                "127.0.0.1:" + std::to_string(port),
                                "-servername",
                                "localhost",
                                "-verify_hostname",
                                "localhost",
                                "-verify_return_error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return ts::RunCommandCapture(argv, 10s);
}

struct CertCase {
  const char* name;
  // A pointer to the TestPki member that yields this case's certificate. It is called on the
  // test's own instance.
  ts::CertPair (ts::TestPki::*cert)() const;
  bool trusted;
  const char* verify_text;  // in s_client's output
};

class TrojanCertificates : public ::testing::TestWithParam<CertCase> {};

TEST_P(TrojanCertificates, HandshakeVerifiesOnlyTheLocalhostCertificate) {
  const CertCase& c = GetParam();
  ts::TestPki pki;
  ts::HttpTarget target;
  ts::TrojanServer server(target.port(), {"selftest-pw"}, (pki.*c.cert)());
  auto trust = pki.TrustOnlyCa();  // s_client's own default paths must not help
  ts::CommandResult r = SClient(server.port(), {"-CAfile", pki.ca_cert().string()});
  // No status means the 10 s limit ended s_client.
  ASSERT_TRUE(r.status.has_value()) << "s_client hung\n" << server.Log();
  EXPECT_EQ(r.ok(), c.trusted) << r.out << r.err << server.Log();
  EXPECT_NE((r.out + r.err).find(c.verify_text), std::string::npos) << r.out << r.err << server.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Certs, TrojanCertificates,
    ::testing::Values(CertCase{"Localhost", &ts::TestPki::localhost, true, "Verify return code: 0 (ok)"},
                      CertCase{"OtherHost", &ts::TestPki::other_host, false, "hostname mismatch"},
                      CertCase{"SelfSigned", &ts::TestPki::self_signed, false, "self-signed certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrojanFixture, PlainTlsGoesToTheFallback) {
  ts::TestPki pki;
  ts::HttpTarget target;
  ts::WriteFile(target.dir() / "index.html", "fallback page\n");
  ts::TrojanServer server(target.port(), {"selftest-pw"}, pki.localhost());
  const std::string p = std::to_string(server.port());
  ts::CurlResult r = ts::Curl({"--fail", "--cacert", pki.ca_cert().string(), "--resolve",
                               "localhost:" + p + ":127.0.0.1", "https://localhost:" + p + "/index.html"},
                              10s);
  ASSERT_TRUE(r.ok()) << r.err << server.Log();
  EXPECT_EQ(r.out, "fallback page\n") << "trojan:\n" << server.Log() << "target:\n" << target.Log();
}

// Debian's trojan in client mode: a reference SOCKS5 client for the server.
ts::StartedServer StartTrojanClient(const ts::TrojanServer& server, const std::string& password,
                                    const ts::TempDir& dir) {
  return ts::StartServer(
      [&](uint16_t port) {
        // The config is written inside the builder because the local port is known only there.
        // JsonString quotes the password for the JSON array.
        ts::WriteFile(
            dir / "client.json",
            "{\"run_type\": \"client\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(port) +
                ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(server.port()) +
                ", \"password\": [" + ts::JsonString(password) +
                "], \"log_level\": 2, \"ssl\": {\"verify\": true, \"verify_hostname\": true, "
                "\"cert\": \"\", \"sni\": \"localhost\", \"alpn\": [\"http/1.1\"]}}\n");
        return std::vector<std::string>{"trojan", "-c", (dir / "client.json").string()};
      },
      dir.path(), "trojan-client");
}

TEST(TrojanFixture, ReferenceClientRelaysWithRightPasswordOnly) {
  ts::TestPki pki;
  ts::HttpTarget target;
  const size_t size = size_t{4} << 20;
  const std::string sha = ts::WriteRandomFile(target.dir() / "file.bin", size, 5);
  // The server holds two passwords, and the client uses the second, so a password other than the
  // first must also be accepted.
  ts::TrojanServer server(target.port(), {"first-pw", "selftest-pw"}, pki.localhost());
  // The client verifies against its default paths: only our CA, through the environment it inherits.
  auto trust = pki.TrustOnlyCa();
  ts::TempDir dir;
  {
    // Each client lives in its own block and is stopped before the next one starts in the same
    // directory, which rewrites client.json.
    ts::StartedServer client = StartTrojanClient(server, "selftest-pw", dir);
    ts::CurlResult r = ts::CurlGetThroughSocks(client.port, target.Url("file.bin", "localhost"), dir / "got.bin", 30s);
    ASSERT_TRUE(r.ok()) << r.err << ServerAndClientLogs(server.Log(), client);
    EXPECT_EQ(ts::Sha256File(dir / "got.bin"), sha) << ServerAndClientLogs(server.Log(), client);
  }
  {
    ts::StartedServer client = StartTrojanClient(server, "not-the-pw", dir);
    // The wrong password must fail through the client, and the server must say why in its log.
    ts::CurlResult r = ts::CurlGetThroughSocks(client.port, target.Url("file.bin"), dir / "bad.bin", 10s);
    EXPECT_FALSE(r.ok()) << r.err << ServerAndClientLogs(server.Log(), client);
    EXPECT_TRUE(WaitForLog([&] { return server.Log(); }, "incorrect password", 5s))
        << ServerAndClientLogs(server.Log(), client);
  }
}

TEST(TestPkiFixture, TrustOnlyCaSetsAndRestoresTheEnvironment) {
  ts::TestPki pki;
  // Known values set beforehand show that leaving the scope restores them rather than just
  // clearing the variables.
  ts::ScopedTrust before("/before/file", "/before/dir");
  {
    auto trust = pki.TrustOnlyCa();
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), pki.ca_cert().string());
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_DIR")), pki.empty_cert_dir().string());
    EXPECT_TRUE(fs::is_directory(pki.empty_cert_dir()));
    EXPECT_TRUE(fs::is_empty(pki.empty_cert_dir()));

    ts::HttpTarget target;
    ts::TrojanServer server(target.port(), {"pw"}, pki.localhost());
    // Without -CAfile, the handshake can succeed only through the variables that TrustOnlyCa set.
    ts::CommandResult r = SClient(server.port(), {});  // no -CAfile: the environment alone
    EXPECT_TRUE(r.ok()) << r.out << r.err << server.Log();
  }
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), "/before/file");
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_DIR")), "/before/dir");
  // CURL_CA_BUNDLE comes back as the file value, so the outer ScopedTrust covers it as well.
  EXPECT_EQ(std::string(std::getenv("CURL_CA_BUNDLE")), "/before/file");
}

}  // namespace
