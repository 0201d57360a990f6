/*
 * Appends one line per call to a file whose path is worked out anew each time, and drops the line
 * silently when no path fits or the file cannot be opened.
 */
#include "tests/host/TestRecord.h"

#include <windows.h>

#include <cstring>

#include "base/UniqueHandle.h"

namespace {

bool RecordPath(char (&path)[MAX_PATH]) {
  DWORD length = GetEnvironmentVariableA("HALMO_RECORD_FILE", path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return true;
  length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  char* slash = strrchr(path, '\\');
  // sizeof counts the terminator, so the name needs 13 bytes: a slash at index 247 just fits in
  // 260.
  if (!slash || static_cast<size_t>(slash - path) + sizeof "\\records.txt" > MAX_PATH) return false;
  strcpy(slash, "\\records.txt");
  return true;
}

}  // namespace

void AppendRecord(const char* line) {
  char path[MAX_PATH];
  if (!RecordPath(path)) return;
  base::FileHandle file(CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  char buffer[1024];
  // The precision caps the text at 1000 characters, so the newline and terminator fit in the
  // buffer even for a longer line.
  int length = wsprintfA(buffer, "%.1000s\n", line);
  DWORD written = 0;
  WriteFile(file.get(), buffer, static_cast<DWORD>(length), &written, nullptr);
}
