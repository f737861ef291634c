#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace testsupport {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;  // the message alone, without time or level
};

// Replaces the default logger with one that records every line (trace
// level and up) for the lifetime of this object, then puts the old one back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<std::string> Texts() const;
  // Texts of the lines at exactly `level`.
  std::vector<std::string> Texts(spdlog::level::level_enum level) const;
  // How many lines hold `text` exactly / contain `part`.
  int Count(const std::string& text) const;
  int CountContaining(const std::string& part) const;
  bool Has(spdlog::level::level_enum level, const std::string& text) const;
  // Everything recorded, one line each, for failure messages.
  std::string Dump() const;
  void Clear();
  // Calls `hook` with every line from now on, on the thread that logs it,
  // before the logging call returns: a test can act at a given point of the
  // code under test while that code waits.
  void OnLine(std::function<void(const LogLine&)> hook);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
