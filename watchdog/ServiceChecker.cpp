#include "watchdog/ServiceChecker.h"

#include <process.h>
#include <sys/timeb.h>

#include <new>
#include <utility>

#include "base/Check.h"
#include "base/FailedWaits.h"
#include "log/WriteLog.h"
#include "watchdog/Heartbeat.h"
#include "watchdog/ProbeSocket.h"

namespace {

void ReadRealLocalTime(std::tm* now) {
  __timeb64 stamp;
  _ftime64(&stamp);
  // The C runtime keeps localtime's result per thread.
  const std::tm* local = _localtime64(&stamp.time);
  if (local) *now = *local;
}

ProbeSocket* AllocateRealProbe(int port) { return new (std::nothrow) ProbeSocket(port); }

int CreateRealProbe(ProbeSocket& probe) {
  return probe.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
}

DWORD WaitForRealSchedule(DWORD count, const HANDLE* events, DWORD timeoutMs) {
  return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
}

}  // namespace

ServiceChecker::Hooks ServiceChecker::RealHooks() {
  return Hooks{&ReadRealLocalTime, &AllocateRealProbe, &CreateRealProbe, "localhost", &WaitForRealSchedule,
               kGiveUpAfterMs};
}

ServiceChecker::ServiceChecker() : ServiceChecker(RealHooks()) {}

ServiceChecker::ServiceChecker(const Hooks& hooks)
    : Probes{}, InjectedCalls(hooks), Beat(nullptr), ScheduleLost(nullptr), OwnerThreadId(0) {}

ServiceChecker::~ServiceChecker() {
  EndSchedule();
  // A checker that is destroyed must be over for every thread: the thread
  // that a stop left behind is waited for here, as long as it takes.
  if (LateSchedule) WaitForSingleObject(LateSchedule.get(), INFINITE);
}

bool ServiceChecker::Start(Heartbeat* heartbeat, void (*scheduleLost)()) {
  HALMO_CHECK(OwnerThreadId == 0 || GetCurrentThreadId() == OwnerThreadId,
              "Start of a running schedule on a thread other than the one that started it");
  if (ScheduleHandle) return true;
  if (LateSchedule) {
    // The probes are still that thread's.
    SetLastError(ERROR_BUSY);
    return false;
  }
  Beat = heartbeat;
  ScheduleLost = scheduleLost;
  // The stop request is an event of its own, beside the schedule loop's wake
  // event: without it nothing could end the loop for an orderly shutdown.
  if (!StopEvent) StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!StopEvent) return false;
  ResetEvent(StopEvent.get());
  // Known before the thread runs, so that a Stop from the thread itself is
  // caught however early it comes.
  OwnerThreadId = GetCurrentThreadId();
  // The handle is kept (not discarded) so that Stop can wait for the thread.
  uintptr_t thread = _beginthreadex(nullptr, 0, &ServiceChecker::ScheduleThread, this, 0, nullptr);
  ScheduleHandle.reset(reinterpret_cast<HANDLE>(thread));
  if (!ScheduleHandle) OwnerThreadId = 0;
  return ScheduleHandle.valid();
}

void ServiceChecker::Stop() {
  // On the schedule thread the wait below would wait for itself for ever; on
  // a probe's event thread, closing the probes would.
  HALMO_CHECK(OwnerThreadId == 0 || GetCurrentThreadId() == OwnerThreadId,
              "Stop on a thread other than the one that started the schedule");
  EndSchedule();
}

void ServiceChecker::EndSchedule() {
  if (ScheduleHandle) {
    SetEvent(StopEvent.get());
    // The thread closes the probes itself as it ends, so this one bounded
    // wait covers a sweep in progress and every restart the probes wait for.
    if (WaitForSingleObject(ScheduleHandle.get(), kStopTimeoutMs) != WAIT_OBJECT_0) {
      LateSchedule = std::move(ScheduleHandle);
      OwnerThreadId = 0;
      return;
    }
    ScheduleHandle.reset();
  }
  OwnerThreadId = 0;
  if (!LateSchedule) CloseProbes();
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
  // the loop, or waits that have failed for a minute in a row.
  const HANDLE stop = StopEvent.get();
  base::FailedWaits failures(stop, InjectedCalls.GiveUpAfterMs);
  DWORD timeout = 0;
  for (;;) {
    const DWORD result = InjectedCalls.WaitForSchedule(1, &stop, timeout);
    if (result == WAIT_OBJECT_0) break;
    if (result != WAIT_TIMEOUT) {
      const base::FailedWaits::Next next = failures.AfterFailure();
      if (next == base::FailedWaits::Next::GiveUp) {
        // A schedule that cannot wait cannot keep time: it ends, and says so,
        // so that the service stops with an exit code the Service Control
        // Manager acts on.
        if (ScheduleLost) ScheduleLost();
        break;
      }
      if (next == base::FailedWaits::Next::Stop) break;
      // Counted from the clock, so the sweep still comes at the next minute
      // boundary once waits work again.
      timeout = ComputeNextWait();
      continue;
    }
    failures.Succeeded();
    if (Beat) Beat->SweepBegins();
    RunSweep();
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
  InjectedCalls.ReadLocalTime(&now);
  const DWORD s = now.tm_sec < 0 ? 0 : static_cast<DWORD>(now.tm_sec);
  // A leap second (60) waits the few milliseconds to the boundary it ends.
  const DWORD nextTen = (s / 10 + 1) * 10;
  const DWORD wholeSeconds = s >= 60 ? 0 : 60 - s;
  return (nextTen - s) + 1000 * wholeSeconds;
}

void ServiceChecker::RunSweep() {
  for (int row = 0; row < WatchedServiceCount; ++row) {
    std::unique_ptr<ProbeSocket>& slot = Probes[row];
    if (slot) {
      // Closing waits for the probe's event thread, and so for a restart
      // that it may still be running.
      slot->Close();
      slot.reset();
    }
    slot.reset(InjectedCalls.AllocateProbe(WatchedServices[row].Port));
    if (!slot) {
      // Later rows keep the probes of the sweep before until the next sweep.
      WriteLog("%s", WatchedServices[row].AllocationFailedMessage);
      return;
    }
    slot->Beat = Beat;
  }
  for (int row = 0; row < WatchedServiceCount; ++row) {
    if (!InjectedCalls.CreateProbe(*Probes[row])) {
      WriteLog("%s", WatchedServices[row].CreateFailedMessage);
      return;
    }
  }
  for (int row = 0; row < WatchedServiceCount; ++row) {
    if (Probes[row]->Connect(InjectedCalls.ProbeHost, WatchedServices[row].Port) == 0)
      WriteLog("%s", WatchedServices[row].ConnectMessage);
  }
}
