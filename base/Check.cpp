#include "base/Check.h"

#include <windows.h>

#include <cstdio>

namespace base {

void CheckFailed(const char* file, int line, const char* condition, const char* rule) {
  // A fixed buffer and no allocation: the process may be short of memory or
  // inside its allocator. snprintf cuts a report that does not fit.
  char report[512];
  int length = snprintf(report, sizeof report, "Check failed: %s (%s) at %s(%d)\n", rule, condition, file, line);
  if (length < 0) length = 0;
  if (static_cast<size_t>(length) >= sizeof report) length = sizeof report - 1;
  OutputDebugStringA(report);
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error && error != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(error, report, static_cast<DWORD>(length), &written, nullptr);
  }
  // No destructors, no handlers of the process's end: the state is broken.
  TerminateProcess(GetCurrentProcess(), kCheckFailureExitCode);
  ExitProcess(kCheckFailureExitCode);
}

}  // namespace base
