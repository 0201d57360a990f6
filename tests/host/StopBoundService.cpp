// A program of the tests: the product itself (its host and watchdog), but
// with the process-wide log writer's first opening held up for a minute, as
// a log folder on a file system that does not answer would hold it. The
// tests install it as the service and time its stop.
#include <windows.h>

#include <atomic>

#include "host/HostModule.h"
#include "log/LogWriter.h"

namespace {

// The first reading of the clock is the rotation thread's first opening:
// nothing logs before the writer's first file is over or the start's wait
// for it has run out.
void HeldFirstReading(void* context, LogTime* now) {
  static std::atomic<bool> first{true};
  if (first.exchange(false)) Sleep(60000);
  LogWriter::RealHooks().ReadLocalTime(context, now);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  LogWriter::Hooks hooks = LogWriter::RealHooks();
  hooks.ReadLocalTime = &HeldFirstReading;
  TheLogWriter().SetHooksForTesting(hooks);
  return static_cast<int>(TheHostModule().Main(instance));
}
