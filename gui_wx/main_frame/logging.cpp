/*
 * Builds one logger with two sinks, coloured standard output and a daily file, and makes it the
 * default so that plain spdlog calls reach both.
 */
#include "gui_wx/main_frame/logging.h"

#include <filesystem>
#include <memory>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "config/executable_dir.h"

void InitLogging() {
  // Sinks format in local time. Colours stay on even when standard output is a pipe or a file.
  auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::always);
  console->set_pattern(kLogPattern);

  const std::filesystem::path dir = GetExecutableDir() / "logs";
  if (!std::filesystem::exists(dir)) std::filesystem::create_directory(dir);

  const std::string base = (dir / kLoggerName).string();
  // The file rolls over at 00:00, appends rather than truncates, and keeps at most kLogFilesKept
  // files.
  auto file = std::make_shared<spdlog::sinks::daily_file_sink_mt>(base, 0, 0, false, kLogFilesKept);
  file->set_pattern(kLogPattern);

  auto logger = std::make_shared<spdlog::logger>(kLoggerName, spdlog::sinks_init_list{console, file});
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);

  spdlog::set_level(spdlog::level::info);
  // Messages below info, such as the probe's debug and trace lines, are dropped. Each kept line is
  // flushed at once, so the file is current even if the program dies.
  spdlog::flush_on(spdlog::level::info);
}
