/*
 * Starts child processes for tests and collects how they end. SpawnChild does every allocation
 * before fork(), then execs the program; an exec failure travels back to the parent as an errno
 * over a close-on-exec pipe. TryReap first looks at an exited child with WNOWAIT, kills what is
 * left of its process group while the leader's zombie still holds the group id, and only then
 * reaps it. Process wraps one child logging to a file and routes Running, WaitExit and Stop
 * through Reap, which stores the status and sets pid_ to -1. StartServer adds port picking and
 * retries on top of Process, and RunCaptured drains non-blocking pipes while polling for the
 * child's exit until a deadline.
 */
#include "tests/support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/net_util.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A name holding '/' is returned unchecked. An empty PATH entry means the current directory, and
// the `<=` bound lets a trailing ':' yield one: for "/a:" the loop tries "/a/name", then "./name".
// The first executable candidate wins.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("program not found in PATH: " + name);
}

// Inherited entries whose key appears in `changes` are dropped, and only set values are appended,
// so a nullopt entry removes the variable. An entry without '=' uses the whole string as its key.
std::vector<std::string> BuildEnv(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (changes.count(key)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : changes) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers point into `strings`, which must outlive the result and stay unchanged; the
// trailing nullptr ends the array as execve expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child killed by SIGKILL (9) gives 128 + 9 = 137; a status that is neither an exit nor a signal
// gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts the child in its own process group with stdin from /dev/null and
// stdout/stderr on the given descriptors. Everything that allocates happens
// before fork(), since the test process may have other threads.
pid_t SpawnChild(const std::vector<std::string>& argv, const EnvChanges& env, int out_fd, int err_fd) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  std::string program = FindProgram(argv[0]);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BuildEnv(env);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_envs = CStrings(envs);

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    throw std::system_error(e, std::generic_category(), "pipe2");
  }
  // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(null_fd);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw std::system_error(e, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, the death signal will never come, so the child quits instead
    // of running unsupervised.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The error pipe moves to fd 3 so that close_range(4, ...) keeps it. dup2 clears close-on-exec
    // on its target, so the next line restores it; a successful execve then closes fd 3 and the
    // parent reads end-of-file.
    if (err_pipe[1] != 3) ::dup2(err_pipe[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // Descriptors the test process opened without O_CLOEXEC (listening
    // sockets, for one) must not live on in the peer.
    if (::close_range(4, ~0U, 0) != 0) {
      // Fallback when close_range fails, for example on a kernel without it.
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    }
    // A blocked signal mask and ignored signals survive execve, so both are reset to their
    // defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::execve(program.c_str(), c_args.data(), c_envs.data());
    // execve only returns on failure; its errno goes to the parent through fd 3.
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(3, &e, sizeof e);
    ::_exit(127);
  }

  ::setpgid(pid, pid);  // also here, so a kill of the group right away finds it
  ::close(null_fd);
  ::close(err_pipe[1]);
  // The read blocks until exec succeeds (end-of-file, n == 0) or the child sends its errno (n ==
  // sizeof(int)). A failed child is reaped before throwing so it leaves no zombie.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_errno, std::generic_category(), "cannot run " + program);
  }
  return pid;
}

// Returns the exit status once the child has exited, reaping it; before
// reaping, kills what is left of its process group (the leader's zombie keeps
// the group id from being reused until then).
std::optional<int> TryReap(pid_t pid, bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int r;
  do {
    r = ::waitid(P_PID, pid, &info, flags);
  } while (r < 0 && errno == EINTR);
  // A child reaped elsewhere is reported as status -1, so callers treat it as exited.
  if (r < 0) return -1;  // not our child any more (reaped elsewhere)
  // With WNOHANG and no exit yet, waitid leaves si_pid at zero.
  if (info.si_pid == 0) return std::nullopt;
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

// Yields name.log, then name-2.log, name-3.log and so on, so a second process with the same name
// gets its own log.
std::filesystem::path UniqueLogPath(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path path = dir / (name + ".log");
  for (int i = 2; std::filesystem::exists(path); ++i) path = dir / (name + "-" + std::to_string(i) + ".log");
  return path;
}

}  // namespace

Process::Process(std::vector<std::string> argv, const std::filesystem::path& log_dir, const EnvChanges& env,
                 std::string name)
    : argv_(std::move(argv)) {
  if (argv_.empty()) throw std::invalid_argument("empty argv");
  if (name.empty()) name = std::filesystem::path(argv_[0]).filename().string();
  log_path_ = UniqueLogPath(log_dir, name);
  // One descriptor serves as both stdout and stderr; the parent closes its copy once the child
  // holds duplicates.
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::system_error(errno, std::generic_category(), "open " + log_path_.string());
  try {
    pid_ = SpawnChild(argv_, env, log_fd, log_fd);
  } catch (...) {
    ::close(log_fd);
    throw;
  }
  ::close(log_fd);
}

Process::~Process() { Stop(); }

// The moved-from object gets pid -1, so its destructor's Stop does nothing.
Process::Process(Process&& other) noexcept
    : argv_(std::move(other.argv_)),
      log_path_(std::move(other.log_path_)),
      pid_(std::exchange(other.pid_, -1)),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child already owned here is stopped before another one is taken over.
    Stop();
    argv_ = std::move(other.argv_);
    log_path_ = std::move(other.log_path_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

std::string Process::Log() const { return log_path_.empty() ? std::string() : ReadFile(log_path_); }

// True when there is no child left to wait for; on a reap the status is kept and pid_ becomes -1,
// so later calls return true at once.
bool Process::Reap(bool block) {
  if (pid_ < 0) return true;
  std::optional<int> status = TryReap(pid_, block);
  if (!status) return false;
  status_ = status;
  pid_ = -1;
  return true;
}

// Reaps as a side effect, so once this returns false, WaitExit and Stop find the status already
// stored.
bool Process::Running() { return !Reap(false); }

// Polls every 5 ms; a zero timeout still checks once.
std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!Reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::optional<int> Process::Stop() {
  // With no child at all this returns nullopt, since status_ was never set.
  if (pid_ < 0 || Reap(false)) return status_;
  ::kill(-pid_, SIGTERM);
  if (WaitExit(std::chrono::seconds(3))) return status_;
  ::kill(-pid_, SIGKILL);
  Reap(true);
  return status_;
}

// For a 10000-character log and size 4000, the result is "...\n" followed by the last 4000
// characters.
std::string LogTail(const std::string& log, std::size_t size) {
  return log.size() <= size ? log : "...\n" + log.substr(log.size() - size);
}

// All attempts share one deadline, and each wait gets only what is left of it. The keep_going
// callback ends the wait as soon as the child exits. Only a child that died is retried with a new
// port; one that is alive but not listening ends the loop, and the logs of every attempt go into
// the error.
StartedServer StartServer(const std::function<std::vector<std::string>(uint16_t port)>& make_argv,
                          const std::filesystem::path& log_dir, const std::string& name,
                          std::chrono::milliseconds timeout, const EnvChanges& env) {
  const auto deadline = Clock::now() + timeout;
  std::string logs;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    uint16_t port = FreePort();
    Process process(make_argv(port), log_dir, env, name);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    bool up =
        WaitForPort("127.0.0.1", port, std::max(left, std::chrono::milliseconds(0)), [&] { return process.Running(); });
    if (up && process.Running()) return StartedServer{std::move(process), port};
    bool died = !process.Running();
    // Stopped before Log() so the log holds everything the child wrote.
    process.Stop();
    logs += "--- attempt " + std::to_string(attempt) + " on port " + std::to_string(port) + ":\n" + process.Log();
    if (!died || Clock::now() >= deadline) break;
  }
  throw std::runtime_error(name + " did not start listening on 127.0.0.1 in time; its log:\n" + logs);
}

namespace {

// With `merge`, stdout and stderr share one pipe and `err` stays empty.
CommandResult RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const EnvChanges& env, bool merge) {
  const auto deadline = Clock::now() + timeout;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  if (!merge && ::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::system_error(e, std::generic_category(), "pipe2");
  }
  // The child's ends must block; only our read ends are non-blocking.
  auto clear_nonblock = [](int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); };
  clear_nonblock(out_pipe[1]);
  if (!merge) clear_nonblock(err_pipe[1]);

  pid_t pid;
  try {
    pid = SpawnChild(argv, env, out_pipe[1], merge ? out_pipe[1] : err_pipe[1]);
  } catch (...) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    throw;
  }
  ::close(out_pipe[1]);
  if (!merge) ::close(err_pipe[1]);

  CommandResult result;
  struct Stream {
    int fd;
    std::string* sink;
  };
  std::vector<Stream> streams{{out_pipe[0], &result.out}};
  if (!merge) streams.push_back({err_pipe[0], &result.err});

  // Reads what is there; returns false once the stream is at its end.
  auto drain = [](Stream& s) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n > 0) {
        s.sink->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };

  std::optional<int> status;
  bool timed_out = false;
  // Output is drained while waiting so a child never blocks on a full pipe. The poll time is
  // min(time left + 1, 20) ms: with 7 ms left it is 8 ms, with 500 ms left it is 20 ms; the +1
  // keeps a truncated 0 from making poll return at once.
  for (;;) {
    status = TryReap(pid, false);
    if (status) break;
    auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int poll_ms = static_cast<int>(std::min<long long>(wait_ms + 1, 20));
    std::vector<pollfd> fds;
    for (auto& s : streams)
      if (s.fd >= 0) fds.push_back({s.fd, POLLIN, 0});
    // Both streams are closed but the child has not exited, so there is nothing to poll and the
    // loop sleeps instead.
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
      continue;
    }
    ::poll(fds.data(), fds.size(), poll_ms);
    for (auto& s : streams) {
      if (s.fd >= 0 && !drain(s)) {
        ::close(s.fd);
        s.fd = -1;
      }
    }
  }
  // On time-out the whole group is killed and reaped; on a normal exit, TryReap has already killed
  // the rest of the group.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    TryReap(pid, true);
  }
  // Picks up output written between the last poll and the exit; the read ends are non-blocking, so
  // a grandchild still holding a write end cannot stall this.
  for (auto& s : streams) {
    if (s.fd >= 0) {
      drain(s);
      ::close(s.fd);
    }
  }
  // After a time-out the status stays nullopt even though the child was reaped.
  if (!timed_out) result.status = status;
  return result;
}

}  // namespace

CommandResult RunCommandCapture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                const EnvChanges& env) {
  return RunCaptured(argv, timeout, env, false);
}

std::optional<int> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                              std::string* output, const EnvChanges& env) {
  CommandResult r = RunCaptured(argv, timeout, env, true);
  if (output) *output = std::move(r.out);
  return r.status;
}

}  // namespace testsupport
