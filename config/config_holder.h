#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "config/app_config.pb.h"
#include "config/executable_dir.h"
#include "config/routing_mode.h"

inline constexpr const char* kConfigFileName = "AppConfig.bin";

// The one configuration store. The GUI thread is its only writer; other
// threads read under `mutex` and take copies.
class ConfigHolder {
 public:
  // `dir` holds "AppConfig.bin"; the product always uses the executable's
  // directory, tests give a directory of their own.
  explicit ConfigHolder(std::filesystem::path dir = GetExecutableDir());

  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;

  void LoadProgramConfig();
  // Serializes under `mutex`; the caller must not hold it.
  void SaveProgramConfig();

  // A copy of the entry that a new connection uses now.
  AppConfig::Proxy CurrentProxy();

  std::filesystem::path ConfigFilePath() const { return config_dir / kConfigFileName; }

  std::int64_t listen_port = 7890;
  RoutingMode mode = RoutingMode::Direct;
  std::filesystem::path config_dir;
  AppConfig::ProgramConfig program_config;
  std::int32_t selected_index = -1;
  AppConfig::Proxy direct_proxy;
  AppConfig::Proxy reject_proxy;
  // Guards mode, selected_index and program_config.
  std::mutex mutex;

 private:
  // The load found a file it could not read: saves leave it alone, so the
  // servers it holds are not replaced by the empty list this run started with.
  bool keep_unread_file_ = false;
};
