#pragma once

#include <filesystem>

// The directory of the running executable; "AppConfig.bin" and the logs
// directory live there.
std::filesystem::path GetExecutableDir();
