// Placeholder writer: appends "(thread id) message\r\n" to the file that
// PlaceholderLogPath names, one whole entry per call under a lock; nothing is
// written while the path is null. The real hourly writer replaces this file.

#include "log/WriteLog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

const char* PlaceholderLogPath = nullptr;

namespace {
std::mutex placeholderLock;
}  // namespace

void WriteLog(const char* format, ...) {
  char message[1000];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (length < 0) return;

  char entry[1100];
  int entryLength = snprintf(entry, sizeof entry, "(%lu) %s\r\n", GetCurrentThreadId(), message);
  if (entryLength < 0) return;
  if (entryLength >= static_cast<int>(sizeof entry)) entryLength = sizeof entry - 1;

  std::lock_guard<std::mutex> hold(placeholderLock);
  if (PlaceholderLogPath == nullptr) return;
  HANDLE file = CreateFileA(PlaceholderLogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, entry, static_cast<DWORD>(entryLength), &written, nullptr);
  CloseHandle(file);
}
