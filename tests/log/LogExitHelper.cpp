// Logs through the process-wide writer from a static constructor (before the
// writer is started: dropped), from main and from four threads that never
// stop, and from a static destructor, then ends the process by returning
// from main while those threads and the rotation thread still run.
// Argument: how many entries main writes. Exit code 0 unless the writer did
// not come up or the busy threads did not start logging within 30 s.

#include <windows.h>
#include <process.h>

#include <atomic>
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

// Busy threads that have written their first entry. Main waits for all four,
// so that the end always meets threads in the middle of logging, however the
// machine schedules them.
std::atomic<int> gBusyStarted{0};

unsigned __stdcall Busy(void*) {
  WriteLog("busy %lu\r\n", 0ul);
  ++gBusyStarted;
  for (unsigned long i = 1;; ++i) WriteLog("busy %lu\r\n", i);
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
  const ULONGLONG waitingSince = GetTickCount64();
  while (gBusyStarted.load() < 4) {
    if (GetTickCount64() - waitingSince > 30000) return 5;
    Sleep(1);
  }
  for (int i = 0; i < count; ++i) WriteLog("main %d\r\n", i);
  return 0;
}
