/*
 * Reads the /proc/self/exe link; any error gives an empty path.
 */
#include "platform/module_path.h"

#include <system_error>

std::filesystem::path GetModulePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}
