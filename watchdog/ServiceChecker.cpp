#include "watchdog/ServiceChecker.h"

#include <process.h>
#include <sys/timeb.h>

#include <new>

#include "log/WriteLog.h"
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
  return probe.Create(0, SOCK_STREAM, FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE, nullptr);
}

DWORD WaitForRealSchedule(DWORD count, const HANDLE* events, DWORD timeoutMs) {
  return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
}

}  // namespace

ServiceChecker::ServiceChecker()
    : Probes{},
      ReadLocalTime(&ReadRealLocalTime),
      AllocateProbe(&AllocateRealProbe),
      CreateProbe(&CreateRealProbe),
      ProbeHost("localhost"),
      WaitForSchedule(&WaitForRealSchedule),
      StopRequest(nullptr),
      ScheduleHandle(nullptr) {}

ServiceChecker::~ServiceChecker() {
  Stop();
  if (StopRequest) CloseHandle(StopRequest);
}

bool ServiceChecker::Start() {
  if (ScheduleHandle) return true;
  // The stop request is an event of its own, beside the schedule loop's wake
  // event: without it nothing could end the loop for an orderly shutdown.
  if (!StopRequest) StopRequest = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!StopRequest) return false;
  ResetEvent(StopRequest);
  // The handle is kept (not discarded) so that Stop can wait for the thread.
  uintptr_t thread = _beginthreadex(nullptr, 0, &ServiceChecker::ScheduleThread, this, 0, nullptr);
  ScheduleHandle = reinterpret_cast<HANDLE>(thread);
  return ScheduleHandle != nullptr;
}

void ServiceChecker::Stop() {
  if (ScheduleHandle) {
    SetEvent(StopRequest);
    WaitForSingleObject(ScheduleHandle, INFINITE);
    CloseHandle(ScheduleHandle);
    ScheduleHandle = nullptr;
  }
  CloseProbes();
}

void ServiceChecker::CloseProbes() {
  for (ProbeSocket*& probe : Probes) {
    if (!probe) continue;
    probe->Close();
    delete probe;
    probe = nullptr;
  }
}

unsigned __stdcall ServiceChecker::ScheduleThread(void* checker) {
  static_cast<ServiceChecker*>(checker)->ScheduleLoop();
  return 0;
}

void ServiceChecker::ScheduleLoop() {
  // Starts signalled, so the first wait returns at once: the first sweep is
  // immediate, every later one waits for the next minute boundary.
  HANDLE wake = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  if (!wake) return;
  // The stop request comes first: when both are set, the loop ends.
  const HANDLE waits[2] = {StopRequest, wake};
  DWORD timeout = ComputeNextWait();
  for (;;) {
    const DWORD result = WaitForSchedule(2, waits, timeout);
    if (result == WAIT_OBJECT_0) break;
    if (result != WAIT_OBJECT_0 + 1 && result != WAIT_TIMEOUT) {
      // A failed wait. A wait on our own two events fails only if they are
      // broken, and would fail again at once: going round again would spin on
      // a processor for the rest of the process. So the loop ends, as the log
      // writer's rotation loop does; the probes stay until Stop.
      break;
    }
    RunSweep();
    // Computed after the sweep, from the clock: a sweep that ran past a
    // minute boundary is followed by a wait to the boundary after it.
    timeout = ComputeNextWait();
    ResetEvent(wake);
  }
  CloseHandle(wake);
}

DWORD ServiceChecker::ComputeNextWait() {
  std::tm now{};
  ReadLocalTime(&now);
  const DWORD s = now.tm_sec < 0 ? 0 : static_cast<DWORD>(now.tm_sec);
  // A leap second (60) waits the few milliseconds to the boundary it ends.
  const DWORD nextTen = (s / 10 + 1) * 10;
  const DWORD wholeSeconds = s >= 60 ? 0 : 60 - s;
  return (nextTen - s) + 1000 * wholeSeconds;
}

void ServiceChecker::RunSweep() {
  for (int row = 0; row < WatchedServiceCount; ++row) {
    ProbeSocket*& slot = Probes[row];
    if (slot) {
      // Closing waits for the probe's event thread, and so for a restart
      // that it may still be running.
      slot->Close();
      delete slot;
      slot = nullptr;
    }
    slot = AllocateProbe(WatchedServices[row].Port);
    if (!slot) {
      // Later rows keep the probes of the sweep before until the next sweep.
      WriteLog("%s", WatchedServices[row].AllocationFailedMessage);
      return;
    }
  }
  for (int row = 0; row < WatchedServiceCount; ++row) {
    if (!CreateProbe(*Probes[row])) {
      WriteLog("%s", WatchedServices[row].CreateFailedMessage);
      return;
    }
  }
  for (int row = 0; row < WatchedServiceCount; ++row) {
    if (Probes[row]->Connect(ProbeHost, WatchedServices[row].Port) == 0)
      WriteLog("%s", WatchedServices[row].ConnectMessage);
  }
}
