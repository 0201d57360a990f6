#pragma once
// The report as text for a person: a first line with the exit code and its
// reason, then the watchdog, the siblings and the log. Lines end in CR LF.
// Characters of the log that would steer a terminal (control characters)
// are shown as U+FFFD.

#include <windows.h>

#include <string>

class StatusReport;

std::wstring RenderText(const StatusReport& report);

// "3 min", "2 h 5 min", ...; for ages and durations in the reports.
std::wstring DescribeAge(long long seconds);
// "2026-12-18 16:01:00.045"
std::wstring FormatLocalTime(const SYSTEMTIME& time);
