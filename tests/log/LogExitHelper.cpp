// Logs through the process-wide writer from a static constructor (before the
// writer is started: dropped), from main and from four threads that never
// stop, and from a static destructor, then ends the process by returning
// from main while those threads and the rotation thread still run.
// Argument: how many entries main writes. Exit code 0 unless the writer did
// not come up.

#include <windows.h>
#include <process.h>

#include <cstdlib>

#include "log/LogWriter.h"
#include "log/WriteLog.h"

namespace {

struct EarlyLogger {
  EarlyLogger() { WriteLog("static construction\r\n"); }
} early;

struct LateLogger {
  ~LateLogger() { WriteLog("static destruction\r\n"); }
};

unsigned __stdcall Busy(void*) {
  for (unsigned long i = 0;; ++i) WriteLog("busy %lu\r\n", i);
}

}  // namespace

int main(int argc, char** argv) {
  static LateLogger late;
  const int count = argc > 1 ? atoi(argv[1]) : 100;
  if (!TheLogWriter().Start("HalmoExitTest")) return 2;
  if (!TheLogWriter().WaitForFirstOpening(10000) || !TheLogWriter().HasCurrentFileForTesting()) return 3;
  for (int t = 0; t < 4; ++t) {
    const uintptr_t thread = _beginthreadex(nullptr, 0, Busy, nullptr, 0, nullptr);
    if (thread == 0) return 4;
    CloseHandle(reinterpret_cast<HANDLE>(thread));
  }
  for (int i = 0; i < count; ++i) WriteLog("main %d\r\n", i);
  return 0;
}
