#include "log/WriteLog.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "log/LogWriter.h"

namespace {

constexpr size_t kMessageBufferBytes = 1000;

bool IsCp949LeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

// The length of the longest prefix of text[0, length) that ends on a
// character boundary in code page 949: a lead byte with no second byte
// inside the prefix is left out, so the cut never leaves half a character.
size_t WholeCharacterLength(const char* text, size_t length) {
  size_t at = 0;
  while (at < length) {
    const size_t width = IsCp949LeadByte(static_cast<unsigned char>(text[at])) ? 2 : 1;
    if (at + width > length) break;
    at += width;
  }
  return at;
}

}  // namespace

void WriteLogTo(LogWriter& writer, unsigned long threadId, const char* format, va_list args) {
  // The tag first, then the message formatted right behind it into its 1000
  // bytes, so a percent sign in the message stays a percent sign.
  char tagged[24 + kMessageBufferBytes];
  const int tag = snprintf(tagged, 24, "(%lu) ", threadId);
  if (tag <= 0 || tag >= 24) return;
  char* const message = tagged + tag;
  const int formatted = format ? vsnprintf(message, kMessageBufferBytes, format, args) : -1;
  if (formatted < 0) {
    message[0] = '\0';  // a format the runtime rejects: the tag alone still shows the call
  } else if (static_cast<size_t>(formatted) >= kMessageBufferBytes) {
    message[WholeCharacterLength(message, kMessageBufferBytes - 1)] = '\0';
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
