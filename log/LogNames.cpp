/*
 * Builds the log's directory and file names, and reads a file name back by checking its pieces in
 * the order the formatter writes them.
 */
#include "log/LogNames.h"

#include <cstring>

bool AppendLogDirectoryName(base::String& path, const char* serviceName) {
  return path.Append("Log_") && path.Append(serviceName) && path.Append("Server");
}

bool AppendLogFileName(base::String& path, const char* serviceName, int year, int month, int day, int hour) {
  // Formatted apart from path, so a failed Format leaves path as it was.
  base::String name;
  return name.Format("%s_Log_%04d%02d%02d%02d.txt", serviceName, year, month, day, hour) && path.Append(name);
}

bool ParseLogFileName(const char* fileName, const char* serviceName, LogFileHour* hour) {
  const size_t nameLength = strlen(serviceName);
  if (strncmp(fileName, serviceName, nameLength) != 0) return false;
  const char* at = fileName + nameLength;
  if (strncmp(at, "_Log_", 5) != 0) return false;
  at += 5;
  int digits[10];
  for (int& digit : digits) {
    // The terminator fails this test too, so a short name is never read past its end.
    if (*at < '0' || *at > '9') return false;
    digit = *at++ - '0';
  }
  if (strcmp(at, ".txt") != 0) return false;
  auto number = [&](int first, int count) {
    int value = 0;
    for (int i = first; i < first + count; ++i) value = value * 10 + digits[i];
    return value;
  };
  // Digits 2024030517 give 2024, 3, 5 and 17; *hour is written only once the ranges hold.
  const LogFileHour parsed{number(0, 4), number(4, 2), number(6, 2), number(8, 2)};
  if (parsed.Month < 1 || parsed.Month > 12 || parsed.Day < 1 || parsed.Day > 31 || parsed.Hour > 23) return false;
  *hour = parsed;
  return true;
}
