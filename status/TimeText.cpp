/*
 * Converts between calendar times, 100 ns ticks and UTC seconds, and writes times and ages as
 * text. Ticks carry no time zone, so the caller must know whether a count is local or UTC and not
 * mix the two. The functions that take Unix seconds check the range through UtcFileTime, change to
 * the machine's local time and then hand over to TimeToTicks or IsoLocalTime.
 */
#include "status/TimeText.h"

#include <cstdio>

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// The UTC FILETIME of seconds since 1970, or false past 9999-12-31.
bool UtcFileTime(ULONGLONG seconds, SYSTEMTIME* utc) {
  // 10000-01-01T00:00:00Z in seconds since 1970.
  constexpr ULONGLONG kYear10000 = 253402300800ULL;
  // Tested before the multiplication: below this limit the product stays under 2.7e18 and fits 64
  // bits.
  if (seconds >= kYear10000) return false;
  const ULONGLONG ticks = (heartbeat::kSecondsFrom1601To1970 + seconds) * kTicksPerSecond;
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(ticks);
  file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return FileTimeToSystemTime(&file, utc) != 0;
}

}  // namespace

ULONGLONG FileTimeTicks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool TimeToTicks(const SYSTEMTIME& time, ULONGLONG* ticks) {
  // The month is checked before DaysInMonth uses it as an index. February 29 passes in 2024 and
  // 2000, but not in 1900.
  if (time.wMonth < 1 || time.wMonth > 12 || time.wDay < 1 || time.wDay > DaysInMonth(time.wYear, time.wMonth)) {
    return false;
  }
  FILETIME file;
  if (!SystemTimeToFileTime(&time, &file)) return false;
  *ticks = FileTimeTicks(file);
  return true;
}

SYSTEMTIME TicksToTime(ULONGLONG ticks) {
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(ticks);
  file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  // Starts zeroed, so ticks that Windows cannot convert give a time of all zeros.
  SYSTEMTIME time{};
  FileTimeToSystemTime(&file, &time);
  return time;
}

long long SecondsBetween(ULONGLONG earlier, ULONGLONG later) {
  // The counts are unsigned, so without the comparison a clock set back would wrap to a huge
  // difference.
  return later > earlier ? static_cast<long long>((later - earlier) / kTicksPerSecond) : 0;
}

std::wstring DescribeAge(long long seconds) {
  if (seconds < 0) return L"in the future (the clock was set back)";
  if (seconds < 60) return std::to_wstring(seconds) + L" s";
  const long long minutes = seconds / 60;
  if (minutes < 60) return std::to_wstring(minutes) + L" min";
  // Units are cut, not rounded: 7500 s is 125 min and gives "2 h 5 min". From 2880 min on, only
  // whole days are shown.
  if (minutes < 48 * 60) return std::to_wstring(minutes / 60) + L" h " + std::to_wstring(minutes % 60) + L" min";
  return std::to_wstring(minutes / (24 * 60)) + L" days";
}

std::wstring FormatLocalTime(const SYSTEMTIME& time) {
  wchar_t text[64];
  swprintf(text, 64, L"%04u-%02u-%02u %02u:%02u:%02u.%03u", time.wYear, time.wMonth, time.wDay, time.wHour,
           time.wMinute, time.wSecond, time.wMilliseconds);
  return text;
}

std::wstring IsoLocalTime(const SYSTEMTIME& local) {
  std::wstring text = FormatLocalTime(local);
  // Index 10 is the blank between date and time.
  text[10] = L'T';
  SYSTEMTIME utc{};
  ULONGLONG localTicks = 0, utcTicks = 0;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !TimeToTicks(local, &localTicks) ||
      !TimeToTicks(utc, &utcTicks)) {
    return text;  // no offset known: a local time without one
  }
  // Both counts describe the same instant, so their difference is the offset: 540 minutes gives
  // "+09:00", and -210 gives "-03:30".
  const long long minutes = (static_cast<long long>(localTicks) - static_cast<long long>(utcTicks)) /
                            static_cast<long long>(60 * kTicksPerSecond);
  if (minutes == 0) return text + L"Z";
  wchar_t offset[16];
  const long long magnitude = minutes < 0 ? -minutes : minutes;
  swprintf(offset, 16, L"%c%02lld:%02lld", minutes < 0 ? L'-' : L'+', magnitude / 60, magnitude % 60);
  return text + offset;
}

bool LocalTicksFromUnixSeconds(ULONGLONG seconds, ULONGLONG* localTicks) {
  SYSTEMTIME utc{}, local{};
  if (!UtcFileTime(seconds, &utc)) return false;
  // When the zone conversion fails, the UTC time stands in for the local one.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return TimeToTicks(local, localTicks);
}

bool IsoFromUnixSeconds(ULONGLONG seconds, std::wstring* text) {
  SYSTEMTIME utc{}, local{};
  if (!UtcFileTime(seconds, &utc)) return false;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    *text = FormatLocalTime(utc).replace(10, 1, L"T") + L"Z";
    return true;
  }
  // A local time just short of the year 10000 can still cross it.
  if (local.wYear > 9999) return false;
  *text = IsoLocalTime(local);
  return true;
}
