#include "watchdog/ServiceChecker.h"

#include <process.h>

#include <new>
#include <utility>

#include "base/Check.h"
#include "log/LogTime.h"
#include "log/WriteLog.h"
#include "watchdog/Heartbeat.h"
#include "watchdog/LogHealth.h"
#include "watchdog/ProbeSocket.h"

namespace {

// The log's reading of the clock, so that the schedule and the stamps agree
// on the local time.
void ReadRealLocalTime(void*, std::tm* now) {
  LogTime local;
  ReadLocalTime(&local);
  *now = std::tm{};
  now->tm_year = local.Year - 1900;
  now->tm_mon = local.Month - 1;
  now->tm_mday = local.Day;
  now->tm_hour = local.Hour;
  now->tm_min = local.Minute;
  now->tm_sec = local.Second;
}

ProbeSocket* AllocateRealProbe(void*, int port) { return new (std::nothrow) ProbeSocket(port); }

int CreateRealProbe(void*, ProbeSocket& probe) {
  return probe.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
}

DWORD WaitForRealSchedule(void*, DWORD count, const HANDLE* events, DWORD timeoutMs) {
  return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
}

}  // namespace

ServiceChecker::Hooks ServiceChecker::RealHooks() {
  return Hooks{&ReadRealLocalTime, &AllocateRealProbe, &CreateRealProbe, "localhost", &WaitForRealSchedule,
               kStopTimeoutMs};
}

ServiceChecker::ServiceChecker() : ServiceChecker(RealHooks()) {}

ServiceChecker::ServiceChecker(const Hooks& hooks)
    : Probes{}, InjectedCalls(hooks), Beat(nullptr), Health(nullptr), Notify{}, OwnerThreadId(0) {}

ServiceChecker::~ServiceChecker() {
  EndSchedule();
  // A checker that is destroyed must be over for every thread: the thread
  // that a stop left behind is waited for here, as long as it takes.
  if (LateThread) WaitForSingleObject(LateThread.get(), INFINITE);
}

bool ServiceChecker::Start(Heartbeat* heartbeat, const Callbacks& callbacks, LogHealth* logHealth) {
  HALMO_CHECK(OwnerThreadId == 0 || GetCurrentThreadId() == OwnerThreadId,
              "Start of a running schedule on a thread other than the one that started it");
  if (ThreadHandle) return true;
  if (LateThread) {
    // The probes are still that thread's.
    SetLastError(ERROR_BUSY);
    return false;
  }
  Beat = heartbeat;
  Health = logHealth;
  Notify = callbacks;
  // The one event the schedule waits for besides its timeout: nothing else
  // ends the loop for an orderly shutdown.
  if (!StopEvent) StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!StopEvent) return false;
  ResetEvent(StopEvent.get());
  // Known before the thread runs, so that a Stop from the thread itself is
  // caught however early it comes.
  OwnerThreadId = GetCurrentThreadId();
  // Kept so that Stop can wait for the thread.
  uintptr_t thread = _beginthreadex(nullptr, 0, &ServiceChecker::ScheduleThread, this, 0, nullptr);
  ThreadHandle.reset(reinterpret_cast<HANDLE>(thread));
  if (!ThreadHandle) OwnerThreadId = 0;
  return ThreadHandle.valid();
}

void ServiceChecker::Stop() {
  // On the schedule thread the wait below would wait for itself for ever; on
  // a probe's event thread, closing the probes would.
  HALMO_CHECK(OwnerThreadId == 0 || GetCurrentThreadId() == OwnerThreadId,
              "Stop on a thread other than the one that started the schedule");
  EndSchedule();
}

void ServiceChecker::EndSchedule() {
  if (ThreadHandle) {
    SetEvent(StopEvent.get());
    // The thread closes the probes itself as it ends, so this one bounded
    // wait covers a sweep in progress and every restart the probes wait for.
    if (WaitForSingleObject(ThreadHandle.get(), InjectedCalls.StopTimeoutMs) != WAIT_OBJECT_0) {
      LateThread = std::move(ThreadHandle);
      OwnerThreadId = 0;
      return;
    }
    ThreadHandle.reset();
  }
  OwnerThreadId = 0;
  if (!LateThread) CloseProbes();
}

void ServiceChecker::CloseProbes() {
  for (std::unique_ptr<ProbeSocket>& probe : Probes) {
    if (!probe) continue;
    probe->Close();
    probe.reset();
  }
}

unsigned __stdcall ServiceChecker::ScheduleThread(void* checker) {
  static_cast<ServiceChecker*>(checker)->ScheduleLoop();
  return 0;
}

void ServiceChecker::ScheduleLoop() {
  // The first wait is none at all, so the first sweep is immediate; every
  // later one waits for the next minute boundary. Only a stop request ends
  // the loop, or a wait that fails.
  const HANDLE stop = StopEvent.get();
  DWORD timeout = 0;
  for (;;) {
    const DWORD result = InjectedCalls.WaitForEvents(InjectedCalls.Context, 1, &stop, timeout);
    if (result == WAIT_OBJECT_0) break;
    if (result != WAIT_TIMEOUT) {
      // A wait on our own stop event fails only when the event is broken, and
      // a broken handle does not mend: retrying would only put off the end,
      // and a schedule that cannot wait cannot keep time. It ends at once and
      // says so, so that the service stops with an exit code of its own,
      // which the Service Control Manager's recovery acts on.
      if (Notify.GaveUp) Notify.GaveUp(Notify.Context);
      break;
    }
    if (Beat) Beat->SweepBegins();
    if (Health) Health->Publish();
    const int probed = RunSweep();
    if (Beat) Beat->SweepProbed(static_cast<DWORD>(probed));
    // Computed after the sweep, from the clock: a sweep that ran past a
    // minute boundary is followed by a wait to the boundary after it.
    timeout = ComputeNextWait();
  }
  // Closed here, on the thread that owns them, so that Stop's one bounded
  // wait for this thread covers the restarts they wait for.
  CloseProbes();
}

DWORD ServiceChecker::ComputeNextWait() {
  std::tm now{};
  InjectedCalls.ReadLocalTime(InjectedCalls.Context, &now);
  const DWORD s = now.tm_sec < 0 ? 0 : static_cast<DWORD>(now.tm_sec);
  // A leap second (60) waits the few milliseconds to the boundary it ends.
  const DWORD nextTen = (s / 10 + 1) * 10;
  const DWORD wholeSeconds = s >= 60 ? 0 : 60 - s;
  return (nextTen - s) + 1000 * wholeSeconds;
}

int ServiceChecker::RunSweep() {
  for (int row = 0; row < WatchedServiceCount; ++row) {
    std::unique_ptr<ProbeSocket>& slot = Probes[row];
    if (slot) {
      // Closing waits for the probe's event thread, and so for a restart
      // that it may still be running.
      slot->Close();
      slot.reset();
    }
    slot.reset(InjectedCalls.AllocateProbe(InjectedCalls.Context, WatchedServices[row].Port));
    if (!slot) {
      // Later rows keep the probes of the sweep before until the next sweep.
      WriteLog("%s", WatchedServices[row].AllocationFailedMessage);
      return 0;
    }
    slot->Beat = Beat;
  }
  for (int row = 0; row < WatchedServiceCount; ++row) {
    if (!InjectedCalls.CreateProbe(InjectedCalls.Context, *Probes[row])) {
      WriteLog("%s", WatchedServices[row].CreateFailedMessage);
      return 0;
    }
  }
  int probed = 0;
  for (int row = 0; row < WatchedServiceCount; ++row) {
    if (Probes[row]->Connect(InjectedCalls.ProbeHost, WatchedServices[row].Port) == 0) {
      WriteLog("%s", WatchedServices[row].ConnectMessage);
    } else {
      ++probed;
    }
  }
  return probed;
}
