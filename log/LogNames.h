#pragma once
// The names of the log on disk, for the writer that makes them and for the
// tools that find them again: the directory "Log_<service name>Server"
// beside the executable, and in it one file for each local hour in which a
// file was opened, "<service name>_Log_YYYYMMDDHH.txt".

#include "base/String.h"

// Appends "Log_<serviceName>Server" to path. Both appends return false when
// memory cannot be had; path may then hold part of the name.
[[nodiscard]] bool AppendLogDirectoryName(base::String& path, const char* serviceName);

// Appends "<serviceName>_Log_YYYYMMDDHH.txt" for the given local hour.
[[nodiscard]] bool AppendLogFileName(base::String& path, const char* serviceName, int year, int month, int day, int hour);

// The hour a file name stands for. False for any name that
// AppendLogFileName would not have made for serviceName (case as written,
// digits only, month 1 to 12, day 1 to 31, hour 0 to 23).
struct LogFileHour {
  int Year;
  int Month;
  int Day;
  int Hour;
};
[[nodiscard]] bool ParseLogFileName(const char* fileName, const char* serviceName, LogFileHour* hour);
