#pragma once
// The report as text for a person: first the plugin line (state, summary,
// performance data after '|'), then the watchdog, the siblings, what to do
// next and the log. Lines end in CR LF. Characters of the log that would
// steer a terminal (control characters) are shown as U+FFFD.

#include <windows.h>

#include <string>

class StatusReport;

std::wstring RenderText(const StatusReport& report);

// "3 min", "2 h 5 min", ...; for ages and durations in the reports.
std::wstring DescribeAge(long long seconds);
// "2026-12-18 16:01:00.045"
std::wstring FormatLocalTime(const SYSTEMTIME& time);
// ISO 8601 with the UTC offset that was in force at that local time:
// "2026-12-18T16:01:00.045+09:00".
std::wstring IsoLocalTime(const SYSTEMTIME& local);
// A UTC time in seconds since 1970 as local ISO 8601 with its offset.
std::wstring IsoFromUnixSeconds(unsigned long long seconds);
