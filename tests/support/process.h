#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Changes to the inherited environment for a child: a value sets the
// variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process for tests (a protocol peer, a reference client).
//
// The child runs in its own process group, so stopping it also takes any
// processes it started. stdin is /dev/null; stdout and stderr go to
// `<log_dir>/<name>.log`, which a test can print when it fails (Log()).
// The child gets SIGKILL when the thread that started it goes, so a crashed
// or killed test leaves no peer behind: start peers from the test's thread
// (or one that outlives them). Not thread-safe.
class Process {
 public:
  // argv[0] is looked up in PATH unless it holds a '/'. `name` names the log
  // file (default: the program's file name). Throws std::runtime_error when
  // the program cannot be started.
  Process(std::vector<std::string> argv, const std::filesystem::path& log_dir, const EnvChanges& env = {},
          std::string name = {});
  ~Process();  // Stop()
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  std::string Log() const;  // everything the child printed so far

  // True while the child has not exited.
  bool Running();

  // Waits up to `timeout` for the child to exit by itself. Returns its exit
  // code, 128 + signal number when a signal ended it, or nullopt if it is
  // still running.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  // SIGTERM to the group, up to 3 s for the child to exit, then SIGKILL.
  // Returns the exit status as WaitExit does (also when it had already
  // exited); nullopt if there never was a child.
  std::optional<int> Stop();

 private:
  // Reaps the child if it has exited; also kills what is left of its group.
  bool Reap(bool block);

  std::vector<std::string> argv_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The last `size` characters of a long log, for failure messages.
std::string LogTail(const std::string& log, std::size_t size = 4000);

// A server child listening on 127.0.0.1:port.
struct StartedServer {
  Process process;
  uint16_t port;
};

// Picks a free port, starts make_argv(port) and waits until the port accepts.
// A free port can be taken by someone else before the server binds it, so
// when the server dies first this tries again with a new port (three times
// in all). Throws std::runtime_error, with the server's log, when it does not
// come up within `timeout`.
StartedServer StartServer(const std::function<std::vector<std::string>(uint16_t port)>& make_argv,
                          const std::filesystem::path& log_dir, const std::string& name,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10), const EnvChanges& env = {});

struct CommandResult {
  std::optional<int> status;  // as Process::WaitExit; nullopt: killed at the time limit
  std::string out;            // stdout
  std::string err;            // stderr
  bool ok() const { return status && *status == 0; }
};

// Runs a short command (openssl, curl) with stdout and stderr captured
// separately; the command and its group are killed when `timeout` passes.
CommandResult RunCommandCapture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                const EnvChanges& env = {});

// As above with stdout and stderr interleaved in `*output` (may be null).
std::optional<int> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                              std::string* output, const EnvChanges& env = {});

}  // namespace testsupport
