#pragma once
// The one call through which every message of the watchdog reaches the log:
// formats in the manner of printf into a 1000-byte buffer, tags the message
// with the calling thread's id and hands it to the process-wide LogWriter.
// Callable from any thread at any time; it never fails, reports nothing and
// never waits on the log's file system (the writer's own thread writes).
//
// A message longer than 999 bytes keeps its first 999 bytes, less the first
// half of a code page 949 character that the cut would split.

#include <cstdarg>

class LogWriter;

void WriteLog(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// WriteLog's work for a given writer and thread id. WriteLog passes the
// process-wide writer and the calling thread's id; tests pass their own.
void WriteLogTo(LogWriter& writer, unsigned long threadId, const char* format, va_list args)
    __attribute__((format(gnu_printf, 3, 0)));
