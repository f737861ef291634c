/*
 * Installs a logger that records each message, level and text alone, into a vector guarded by
 * spdlog's sink mutex. Every query takes a copy through Snapshot and searches that copy, so no
 * reader holds the lock while scanning. OnLine adds a second sink to the same logger, whose hook
 * runs for each line logged after that.
 */
#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

namespace testsupport {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> Snapshot() {
    std::lock_guard<std::mutex> lock(this->mutex_);
    return lines_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(this->mutex_);
    lines_.clear();
  }

 protected:
  // base_sink::log calls this with mutex_ already held, which is why Snapshot and Reset lock the
  // same mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Hands each line to a function, outside any lock of the recording sink, so
// the function may wait or read the capture.
class HookSink : public spdlog::sinks::sink {
 public:
  explicit HookSink(std::function<void(const LogLine&)> hook) : hook_(std::move(hook)) {}
  void log(const spdlog::details::log_msg& msg) override {
    hook_({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::function<void(const LogLine&)> hook_;
};

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()),
      logger_(std::make_shared<spdlog::logger>("velmora", sink_)),
      previous_(spdlog::default_logger()) {
  // Without this, spdlog's default logger level of info would drop trace and debug lines.
  logger_->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger_);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogLine> LogCapture::Lines() const { return sink_->Snapshot(); }

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> out;
  for (auto& line : Lines()) out.push_back(line.text);
  return out;
}

std::vector<std::string> LogCapture::Texts(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (auto& line : Lines())
    if (line.level == level) out.push_back(line.text);
  return out;
}

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  // Each matching line adds its bool, 1, to n.
  for (auto& line : Lines()) n += line.text == text;
  return n;
}

int LogCapture::CountContaining(const std::string& part) const {
  int n = 0;
  for (auto& line : Lines()) n += line.text.find(part) != std::string::npos;
  return n;
}

bool LogCapture::Has(spdlog::level::level_enum level, const std::string& text) const {
  for (auto& line : Lines())
    if (line.level == level && line.text == text) return true;
  return false;
}

std::string LogCapture::Dump() const {
  std::string out;
  for (auto& line : Lines()) {
    auto name = spdlog::level::to_string_view(line.level);
    // An info line reading ready becomes "[info] ready" followed by a newline.
    out.append("[").append(name.data(), name.size()).append("] ").append(line.text).append("\n");
  }
  return out;
}

void LogCapture::Clear() { sink_->Reset(); }

void LogCapture::OnLine(std::function<void(const LogLine&)> hook) {
  // The hook sink is appended after the recording sink, so by the time the hook runs, its line is
  // already in Lines().
  logger_->sinks().push_back(std::make_shared<HookSink>(std::move(hook)));
}

}  // namespace testsupport
