#include "log/LogEntry.h"

#include <cstdio>
#include <cstring>

namespace {

// Digits at line[*at] into *value: at least minCount, at most maxCount of
// them, and no digit right after the last.
bool Digits(const char* line, size_t length, size_t* at, size_t minCount, size_t maxCount, unsigned long long* value) {
  size_t count = 0;
  unsigned long long result = 0;
  while (*at + count < length && line[*at + count] >= '0' && line[*at + count] <= '9') {
    if (++count > maxCount) return false;
    result = result * 10 + static_cast<unsigned long long>(line[*at + count - 1] - '0');
  }
  if (count < minCount) return false;
  *at += count;
  *value = result;
  return true;
}

bool Literal(const char* line, size_t length, size_t* at, const char* text) {
  const size_t count = strlen(text);
  if (*at + count > length || memcmp(line + *at, text, count) != 0) return false;
  *at += count;
  return true;
}

size_t Fitted(int length, size_t size) {
  return length > 0 && static_cast<size_t>(length) < size ? static_cast<size_t>(length) : 0;
}

}  // namespace

size_t FormatEntryStamp(char* out, size_t size, const LogTime& time) {
  return Fitted(snprintf(out, size, "[%02d:%02d:%02d:%hu] ", time.Hour, time.Minute, time.Second, time.Milliseconds),
                size);
}

size_t FormatEntryTag(char* out, size_t size, unsigned long threadId) {
  return Fitted(snprintf(out, size, "(%lu) ", threadId), size);
}

bool ParseEntryHead(const char* line, size_t length, LogEntryHead* head) {
  size_t at = 0;
  unsigned long long hour, minute, second, milliseconds, thread;
  if (!Literal(line, length, &at, "[") || !Digits(line, length, &at, 2, 2, &hour) || !Literal(line, length, &at, ":") ||
      !Digits(line, length, &at, 2, 2, &minute) || !Literal(line, length, &at, ":") ||
      !Digits(line, length, &at, 2, 2, &second) || !Literal(line, length, &at, ":") ||
      !Digits(line, length, &at, 1, 3, &milliseconds) || !Literal(line, length, &at, "] (") ||
      !Digits(line, length, &at, 1, 10, &thread) || !Literal(line, length, &at, ") ")) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59 || thread > 0xFFFFFFFFULL) return false;
  *head = LogEntryHead{static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                       static_cast<int>(milliseconds), static_cast<unsigned long>(thread), at};
  return true;
}

size_t Cp949WholeLength(const char* text, size_t length) {
  size_t at = 0;
  while (at < length) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    const size_t width = byte >= 0x81 && byte <= 0xFE ? 2 : 1;
    if (at + width > length) break;
    at += width;
  }
  return at;
}
