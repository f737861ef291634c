#pragma once

#include <filesystem>

// Full path of the running executable: what the module file name of the
// process itself gives on Windows. Empty if the kernel does not tell.
std::filesystem::path GetModulePath();
