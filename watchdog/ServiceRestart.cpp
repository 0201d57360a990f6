#include "watchdog/ServiceRestart.h"

#include <windows.h>

#include <chrono>
#include <mutex>

#include "base/NoDestructor.h"
#include "base/UniqueHandle.h"
#include "log/WriteLog.h"
#include "watchdog/Heartbeat.h"
#include "watchdog/HeartbeatKey.h"
#include "watchdog/WatchedService.h"

namespace {

const DWORD kStopPauseMs = 1000;

// Wine 8 loses Service Control Manager handles (RPC context handles) when
// several threads of one process talk to the manager at once: a call on one
// thread fails with ERROR_INVALID_HANDLE while another closes a handle. So
// each restart makes the manager calls of one step (open and stop; open,
// start and close) in a turn of its own; the one-second pause and the log
// entries stay outside the turns. On Windows the turns only order the calls.
// A retry after reopening the manager is no substitute: a retried stop or
// start could reach the service twice.
//
// A turn never waits longer than this for the others': a manager call that
// hangs (a service that never answers its start) must not hold up every
// other restart, so after it the step goes ahead without its turn.
const auto kScmTurnWaitMs = std::chrono::milliseconds(5000);

std::timed_mutex& ScmTurns() {
  // Never destroyed: a restart still running at process end must not meet a
  // destroyed lock.
  static base::NoDestructor<std::timed_mutex> turns;
  return *turns;
}

using ScmTurn = std::unique_lock<std::timed_mutex>;

}  // namespace

void RestartService(int port, Heartbeat* heartbeat) {
  const WatchedService* service = FindWatchedService(port);
  if (service == nullptr) return;
  const char* name = service->ServiceName;
  RestartRecord record;
  // Each error is read at once: the turn's release and the handles' closing
  // come between the call and the record.
  auto recordAs = [&](heartbeat::RestartOutcome outcome) {
    record.Outcome = static_cast<DWORD>(outcome);
    if (heartbeat) heartbeat->RestartEnded(name, record);
  };

  // Without full access nothing is stopped or started, and nothing is logged:
  // an ordinary user's foreground watchdog stays silent about restarts.
  base::ServiceHandle manager;
  bool stopOpened = false;
  BOOL stopped = FALSE;
  {
    ScmTurn turn(ScmTurns(), kScmTurnWaitMs);
    manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) record.StartError = GetLastError();
    // A service that cannot be opened for stopping (not installed, access
    // denied) is not stopped and not logged; the start below still runs and
    // reports it.
    base::ServiceHandle stopHandle(manager ? OpenServiceA(manager.get(), name, SERVICE_STOP) : nullptr);
    if (stopHandle) {
      stopOpened = true;
      SERVICE_STATUS status = {};
      stopped = ControlService(stopHandle.get(), SERVICE_CONTROL_STOP, &status);
      if (!stopped) record.StopError = GetLastError();
    } else if (manager) {
      record.StopError = GetLastError();
    }
  }
  if (!manager) {
    recordAs(heartbeat::RestartOutcome::ManagerUnavailable);
    return;
  }
  if (stopOpened) WriteLog(stopped ? RestartMessages.StopSucceeded : RestartMessages.StopFailed, name);

  // The only time the service gets to stop; its state is not asked for. A
  // service still stopping makes the start below fail and be logged as such.
  Sleep(kStopPauseMs);

  bool startOpened = false;
  BOOL started = FALSE;
  {
    ScmTurn turn(ScmTurns(), kScmTurnWaitMs);
    base::ServiceHandle startHandle(OpenServiceA(manager.get(), name, GENERIC_EXECUTE));
    if (startHandle) {
      startOpened = true;
      started = StartServiceA(startHandle.get(), 0, nullptr);
    }
    if (!started) record.StartError = GetLastError();
    startHandle.reset();
    // Last, after every service handle it served.
    manager.reset();
  }
  // Recorded before the log entry, so that a log that is slow to take it
  // never delays the reason.
  if (!startOpened) {
    recordAs(heartbeat::RestartOutcome::OpenFailed);
    WriteLog(RestartMessages.OpenFailed, name);
  } else {
    recordAs(started ? heartbeat::RestartOutcome::Restarted : heartbeat::RestartOutcome::StartFailed);
    WriteLog(started ? RestartMessages.StartSucceeded : RestartMessages.StartFailed, name);
  }
}
