#pragma once
// The schedule thread's work: one sweep of the four siblings at start and one
// just after every minute boundary. A probe that fails restarts its sibling
// on its own event thread (watchdog/ServiceRestart.h).
//
// The checker owns the probes of the latest sweep, one slot per watched
// service in table order.
//
// Threads: Start and Stop run on the owner's thread (the run loop's): the
// thread that started the schedule is the one that stops it, and never the
// schedule thread itself (checked, base/Check.h). The probe slots are read
// and changed by the schedule thread alone while it runs, and by Stop and the
// destructor after it has ended.

#include <windows.h>

#include <ctime>
#include <memory>

#include "base/UniqueHandle.h"
#include "watchdog/WatchedService.h"

class Heartbeat;
class LogHealth;
class ProbeSocket;

class ServiceChecker {
 public:
  // The calls the checker makes through InjectedCalls. The defaults are the real
  // clock, the real probes, "localhost" and the real wait; tests put in their
  // own to show minutes they cannot wait for and failures Wine cannot make.
  // Nothing in the product changes them. Each call gets Context, so that a
  // test's state lives in its fixture.
  struct Hooks {
    void (*ReadLocalTime)(void* context, std::tm* now);      // local time of day
    ProbeSocket* (*AllocateProbe)(void* context, int port);  // null: allocation failed
    int (*CreateProbe)(void* context, ProbeSocket& probe);   // EventSocket::Create
    const char* ProbeHost;                                   // "localhost"
    // WaitForMultipleObjects for any of the schedule's events.
    DWORD (*WaitForEvents)(void* context, DWORD count, const HANDLE* events, DWORD timeoutMs);
    // How long Stop waits for the schedule thread: kStopTimeoutMs.
    DWORD StopTimeoutMs;
    void* Context = nullptr;
  };
  static Hooks RealHooks();

  ServiceChecker();
  explicit ServiceChecker(const Hooks& hooks);
  // Stops the schedule thread if it still runs, then closes and deletes the
  // probes in row order.
  virtual ~ServiceChecker();

  ServiceChecker(const ServiceChecker&) = delete;
  ServiceChecker& operator=(const ServiceChecker&) = delete;

  // How long Stop waits for the schedule thread: a sweep in progress, the
  // closing of the probes, and with them a restart still running on a
  // probe's event thread (whose own calls the Service Control Manager bounds).
  static constexpr DWORD kStopTimeoutMs = 10000;

  // What the schedule tells its owner: GaveUp, when not null, is called
  // with Context once, on the schedule thread, when the schedule gives up
  // (its wait failed); the thread then ends. Context must outlive the
  // schedule thread, one that a Stop left behind included.
  struct Callbacks {
    void (*GaveUp)(void* context);
    void* Context;
  };

  // Starts the schedule thread; false when it could not be created. At the
  // beginning of each sweep the heartbeat and the log's health record, when
  // given, are told. A checker whose schedule thread was left behind by a
  // Stop does not start again.
  [[nodiscard]] bool Start(Heartbeat* heartbeat = nullptr, const Callbacks& callbacks = Callbacks{},
                           LogHealth* logHealth = nullptr);
  // Ends the schedule thread: wakes its wait and waits, at most the hooks'
  // StopTimeoutMs, for it to finish a sweep in progress and close and
  // delete the probes (which waits for any restart still running on their
  // event threads). A thread that is later than that is left to end with
  // the process: it still owns the probes, and the checker must then live as
  // long as the process (the process-wide one does). Idempotent.
  void Stop();
  // Whether the last Stop left the schedule thread behind (it then still owns
  // the probes).
  bool LeftThreadBehind() const { return LateThread.valid(); }

  void ScheduleLoop();
  [[nodiscard]] DWORD ComputeNextWait();
  // Returns the ports probed: those whose connection began.
  int RunSweep();

  std::unique_ptr<ProbeSocket> Probes[WatchedServiceCount];

 private:
  static unsigned __stdcall ScheduleThread(void* checker);
  // Stop's work, without the check of the calling thread: the destructor may
  // run at the process's end on a thread that never owned the checker.
  void EndSchedule();
  void CloseProbes();

  const Hooks InjectedCalls;
  base::KernelHandle StopEvent;       // manual-reset; set by Stop, reset by Start
  base::KernelHandle ThreadHandle;  // the schedule thread while it exists
  base::KernelHandle LateThread;    // a schedule thread that Stop left behind
  // Given to Start, read by the schedule thread alone while it runs.
  Heartbeat* Beat;
  LogHealth* Health;
  Callbacks Notify;
  // The thread that started the schedule; 0 when none runs. Written only by
  // that thread, before the schedule thread exists and after it has ended;
  // other threads only read it, in the checks.
  DWORD OwnerThreadId;
};
