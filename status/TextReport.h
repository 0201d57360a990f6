#pragma once
// The report as text for a person: first the plugin line of the check in
// force (state, summary, performance data after '|'), then the watchdog,
// the siblings, the restarts, what to do next and the log. Lines end in
// CR LF here; ConsoleOutput writes LF alone where the reader is no console.
// Characters of the log that would steer a terminal (control characters)
// are shown as U+FFFD.

#include <string>

class StatusReport;

std::wstring RenderText(const StatusReport& report);
