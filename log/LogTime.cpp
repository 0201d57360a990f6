/*
 * Splits one clock reading into local calendar fields, shifting tm's years since 1900 and
 * zero-based months to LogTime's ranges.
 */
#include "log/LogTime.h"

#include <sys/timeb.h>

#include <ctime>

void ReadLocalTime(LogTime* now) {
  __timeb64 reading;
  _ftime64(&reading);
  struct tm local;
  if (_localtime64_s(&local, &reading.time) != 0) {
    *now = LogTime{1970, 1, 1, 0, 0, 0, reading.millitm};
    return;
  }
  *now = LogTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min,         local.tm_sec,      reading.millitm};
}
