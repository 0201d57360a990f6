#pragma once
// One entry of the log on disk, for the writer that makes it and for the
// tools that read it back, as LogNames.h is for the names:
//     [hh:mm:ss:ms] (thread) message\r\n
// in code page 949. The head is the stamp, the local time of the log call
// (hours, minutes and seconds in two digits, the milliseconds in one to
// three), and the tag, the calling thread's id in decimal. The log call tags
// its message (WriteLog), the writer stamps it as it takes it
// (LogWriter::WriteLine) and adds the line end.

#include <cstddef>

#include "log/LogTime.h"

// "[hh:mm:ss:ms] " into out, with a closing NUL: its length without the
// NUL, or 0 when it does not fit.
size_t FormatEntryStamp(char* out, size_t size, const LogTime& time);
// "(thread) " into out, the same way.
size_t FormatEntryTag(char* out, size_t size, unsigned long threadId);

struct LogEntryHead {
  int Hour;
  int Minute;
  int Second;
  int Milliseconds;
  unsigned long ThreadId;
  size_t MessageAt;  // where the message begins, just after the head
};

// The head at the start of line[0, length). False for a line that does not
// begin with one: two digits each for the hour (0 to 23), minute and second
// (0 to 59), one to three for the milliseconds, one to ten for a thread id
// of 32 bits, and the brackets and spaces as the writer puts them.
[[nodiscard]] bool ParseEntryHead(const char* line, size_t length, LogEntryHead* head);

// The length of the longest prefix of text[0, length) that ends on a
// character boundary in code page 949, by the writer's rule: a lead byte
// (0x81 to 0xFE) and the byte after it are one character, so a lead byte
// whose second byte lies beyond the prefix is left out. A message that is
// cut is cut there, and a reader of a cut entry drops the same half.
size_t Cp949WholeLength(const char* text, size_t length);
