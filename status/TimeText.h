#pragma once
// Times as the status command holds and shows them, in one unit for the
// report, its renderers and the log reader. Local times are 100 ns ticks
// since 1601 (the FILETIME scale), so that they compare and subtract; the
// heartbeat's times are UTC seconds since 1970 (watchdog/HeartbeatKey.h).

#include <windows.h>

#include <string>

#include "watchdog/HeartbeatKey.h"

constexpr ULONGLONG kTicksPerSecond = heartbeat::kFileTimeTicksPerSecond;
constexpr ULONGLONG kTicksPerHour = 3600ULL * kTicksPerSecond;

ULONGLONG FileTimeTicks(const FILETIME& time);
// SYSTEMTIME to ticks and back; false for a time that is no date.
bool TimeToTicks(const SYSTEMTIME& time, ULONGLONG* ticks);
SYSTEMTIME TicksToTime(ULONGLONG ticks);
// Whole seconds from one local tick count to a later one; 0 when "later" is
// not (a clock set back).
long long SecondsBetween(ULONGLONG earlier, ULONGLONG later);

// "3 min", "2 h 5 min", ...; for ages and durations in the reports.
std::wstring DescribeAge(long long seconds);
// "2026-12-18 16:01:00.045"
std::wstring FormatLocalTime(const SYSTEMTIME& time);
// ISO 8601 with the UTC offset that was in force at that local time:
// "2026-12-18T16:01:00.045+09:00".
std::wstring IsoLocalTime(const SYSTEMTIME& local);
// A UTC time in seconds since 1970 as local time (ticks) and as local ISO
// 8601 with its offset. False for a time that ISO 8601 cannot show (after
// the year 9999): the caller reports it as malformed.
bool LocalTicksFromUnixSeconds(ULONGLONG seconds, ULONGLONG* localTicks);
bool IsoFromUnixSeconds(ULONGLONG seconds, std::wstring* text);
