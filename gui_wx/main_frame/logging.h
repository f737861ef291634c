#pragma once

// Name of the program's logger, and the base name of its daily log files.
inline constexpr const char* kLoggerName = "velmora";
inline constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S] [%^%l%$] %v";
inline constexpr int kLogFilesKept = 30;

// Sets up the default logger: coloured standard output and a daily file in
// "logs" beside the executable. Throws when the folder or the day's file
// cannot be made.
void InitLogging();
