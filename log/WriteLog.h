#pragma once
// The one call through which every message of the watchdog reaches the log:
// formats in the manner of printf into a 1000-byte buffer, tags the message
// with the calling thread's id and hands it to the process-wide LogWriter.
// Callable from any thread at any time; it never fails and reports nothing.

void WriteLog(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
