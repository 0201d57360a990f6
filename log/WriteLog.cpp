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

// vsnprintf's work for the formats that the watchdog passes, whose only
// conversions are plain "%s" (and "%%"): the same bytes into out, at most
// size - 1 of them and a terminating zero, and the length that vsnprintf
// would return. The runtime's formatter costs about as much as all the rest
// of an entry's way to the file. False for any other format (a flag, a width,
// a precision, another conversion) and for a null string, which the caller
// then gives to vsnprintf itself; args is used up either way.
bool FormatStringsOnly(char* out, size_t size, const char* format, va_list args, size_t* fullLength) {
  const size_t room = size - 1;
  size_t at = 0;
  auto put = [&](char byte) {
    if (at < room) out[at] = byte;
    ++at;
  };
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      put(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      put('%');
      continue;
    }
    if (*p != 's') return false;  // a lone percent sign at the end too
    const char* text = va_arg(args, const char*);
    if (!text) return false;
    while (*text != '\0') put(*text++);
  }
  out[at < room ? at : room] = '\0';
  *fullLength = at;
  return true;
}

}  // namespace

void WriteLogTo(LogWriter& writer, unsigned long threadId, const char* format, va_list args) {
  // "(%lu) %s", put together by hand on the stack: the tag first, then the
  // message formatted right behind it into its 1000 bytes, so a percent sign
  // in the message stays a percent sign, and no entry waits for the heap's
  // lock on its way to ours.
  char tagged[16 + kMessageBufferBytes];
  size_t at = 0;
  tagged[at++] = '(';
  char digits[16];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + threadId % 10);
    threadId /= 10;
  } while (threadId != 0);
  while (count > 0) tagged[at++] = digits[--count];
  tagged[at++] = ')';
  tagged[at++] = ' ';

  // Neither way writes past the message's buffer, and both end the text; a
  // longer message is cut to its first 999 bytes (no caller of ours comes
  // near).
  char* const message = tagged + at;
  size_t length = 0;
  va_list strings;
  va_copy(strings, args);
  const bool quick = format && FormatStringsOnly(message, kMessageBufferBytes, format, strings, &length);
  va_end(strings);
  if (quick) {
    if (length >= kMessageBufferBytes) length = WholeCharacterLength(message, kMessageBufferBytes - 1);
  } else {
    const int formatted = vsnprintf(message, kMessageBufferBytes, format, args);
    if (formatted < 0) {
      message[0] = '\0';  // a format the runtime rejects: the tag alone still shows the call
    } else if (static_cast<size_t>(formatted) >= kMessageBufferBytes) {
      message[WholeCharacterLength(message, kMessageBufferBytes - 1)] = '\0';
    }
    // The text ends at its first zero byte (a %c of 0 may have put one inside).
    length = strlen(message);
  }

  writer.WriteLine(tagged, at + length);
}

void WriteLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogTo(TheLogWriter(), GetCurrentThreadId(), format, args);
  va_end(args);
}
