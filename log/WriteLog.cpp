#include "log/WriteLog.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "log/LogEntry.h"
#include "log/LogWriter.h"

namespace {

constexpr size_t kMessageBufferBytes = 1000;

}  // namespace

void WriteLogTo(LogWriter& writer, unsigned long threadId, const char* format, va_list args) {
  // The tag first, then the message formatted right behind it into its 1000
  // bytes, so a percent sign in the message stays a percent sign.
  char tagged[24 + kMessageBufferBytes];
  const size_t tag = FormatEntryTag(tagged, 24, threadId);
  if (tag == 0) return;
  char* const message = tagged + tag;
  const int formatted = format ? vsnprintf(message, kMessageBufferBytes, format, args) : -1;
  if (formatted < 0) {
    message[0] = '\0';  // a format the runtime rejects: the tag alone still shows the call
  } else if (static_cast<size_t>(formatted) >= kMessageBufferBytes) {
    message[Cp949WholeLength(message, kMessageBufferBytes - 1)] = '\0';
  }
  // The text ends at its first zero byte (a %c of 0 may have put one inside).
  writer.WriteLine(tagged, tag + strlen(message));
}

void WriteLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogTo(TheLogWriter(), GetCurrentThreadId(), format, args);
  va_end(args);
}
