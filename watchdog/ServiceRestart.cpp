// The restart of one sibling whose probe failed: stop, a one-second pause,
// start, each outcome logged under the Windows service name. Runs on the
// failing probe's event thread and holds it for the whole restart.

#include <windows.h>

#include "base/UniqueHandle.h"
#include "log/WriteLog.h"
#include "watchdog/ServiceChecker.h"
#include "watchdog/WatchedService.h"

namespace {

const DWORD kStopPauseMs = 1000;

}  // namespace

void ServiceChecker::RestartService(int port) {
  const WatchedService* service = FindWatchedService(port);
  if (service == nullptr) return;
  const char* name = service->ServiceName;

  // Without full access nothing is stopped or started, and nothing is logged:
  // an ordinary user's foreground watchdog stays silent about restarts.
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return;

  // A service that cannot be opened for stopping (not installed, access
  // denied) is not stopped and not logged; the start below still runs and
  // reports it.
  base::ServiceHandle stopHandle(OpenServiceA(manager.get(), name, SERVICE_STOP));
  if (stopHandle) {
    SERVICE_STATUS status = {};
    BOOL stopped = ControlService(stopHandle.get(), SERVICE_CONTROL_STOP, &status);
    stopHandle.reset();
    WriteLog(stopped ? RestartMessages.StopSucceeded : RestartMessages.StopFailed, name);
  }

  // The only time the service gets to stop; its state is not asked for. A
  // service still stopping makes the start below fail and be logged as such.
  Sleep(kStopPauseMs);

  base::ServiceHandle startHandle(OpenServiceA(manager.get(), name, GENERIC_EXECUTE));
  if (!startHandle) {
    WriteLog(RestartMessages.OpenFailed, name);
  } else {
    BOOL started = StartServiceA(startHandle.get(), 0, nullptr);
    WriteLog(started ? RestartMessages.StartSucceeded : RestartMessages.StartFailed, name);
    startHandle.reset();
  }

  // Last, after every service handle it served.
  manager.reset();
}
