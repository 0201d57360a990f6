// A program of the tests that breaks one of ServiceChecker's checked rules,
// so that a test can watch the check stop it:
//   watchdog_check_helper stop-on-schedule-thread   Stop from the schedule thread
//   watchdog_check_helper stop-on-another-thread    Stop on a thread that did not start it
// The schedule never sweeps (its wait watches the stop request alone), so no
// port is probed and no service restarted. Exit code 0: the rule was broken
// and nothing stopped the program; 2: the case could not be set up; 3: the
// broken rule hung the program; 87: no such case.
#include <windows.h>

#include <cstring>
#include <thread>

#include "base/UniqueHandle.h"
#include "watchdog/ServiceChecker.h"

namespace {

ServiceChecker* gChecker = nullptr;
bool gStopFromSchedule = false;

DWORD WaitForStopOnly(DWORD /*count*/, const HANDLE* events, DWORD /*timeoutMs*/) {
  if (gStopFromSchedule) {
    gStopFromSchedule = false;
    gChecker->Stop();
    return WAIT_OBJECT_0;
  }
  return WaitForSingleObject(events[0], INFINITE);
}

ServiceChecker::Hooks NoSweepHooks() {
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.WaitForSchedule = &WaitForStopOnly;
  return hooks;
}

int StopOnScheduleThread() {
  // Never destroyed: unchecked, its schedule thread waits for itself.
  gChecker = new ServiceChecker(NoSweepHooks());
  gStopFromSchedule = true;
  if (!gChecker->Start()) return 2;
  Sleep(10000);
  TerminateProcess(GetCurrentProcess(), 3);
  return 3;
}

int StopOnAnotherThread() {
  ServiceChecker checker(NoSweepHooks());
  if (!checker.Start()) return 2;
  std::thread other([&] { checker.Stop(); });
  other.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 87;
  if (strcmp(argv[1], "stop-on-schedule-thread") == 0) return StopOnScheduleThread();
  if (strcmp(argv[1], "stop-on-another-thread") == 0) return StopOnAnotherThread();
  return 87;
}
