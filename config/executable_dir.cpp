/*
 * Gives the directory holding the running module, the parent of GetModulePath's result.
 */
#include "config/executable_dir.h"

#include "platform/module_path.h"

std::filesystem::path GetExecutableDir() {
  return GetModulePath().parent_path();
}
