#include "log/WriteLog.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "log/LogWriter.h"

namespace {

constexpr size_t MessageBufferSize = 1000;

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
  char message[MessageBufferSize];
  // vsnprintf never writes past the buffer and always ends the text; a longer
  // message is cut to its first 999 bytes (no caller of ours comes near).
  const int formatted = vsnprintf(message, sizeof message, format, args);
  if (formatted < 0) {
    message[0] = '\0';  // a format the runtime rejects: the tag alone still shows the call
  } else if (static_cast<size_t>(formatted) >= sizeof message) {
    message[WholeCharacterLength(message, sizeof message - 1)] = '\0';
  }

  // "(%lu) %s", put together by hand on the stack: the message is copied in
  // as it stands, so a percent sign in it stays a percent sign, and no entry
  // waits for the heap's lock on its way to ours.
  char tagged[16 + MessageBufferSize];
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
  const size_t messageLength = strlen(message);
  memcpy(tagged + at, message, messageLength);
  at += messageLength;

  writer.WriteLine(tagged, at);
}

void WriteLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogTo(TheLogWriter(), GetCurrentThreadId(), format, args);
  va_end(args);
}
