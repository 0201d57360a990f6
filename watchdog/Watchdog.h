#pragma once
// The watchdog's face: all that the service host sees of it. The run loop
// starts it once with the service name and, after its message loop has
// ended, stops it in order, both on the run loop's thread. The product's
// side is watchdog/WatchdogEntry.cpp; the host's test builds link a
// recording double in its place (tests/host/TestWatchdogApp.cpp), so the
// host never depends on the watchdog's classes.

#include <windows.h>

#include "base/String.h"

// Why a watchdog can no longer watch. Reported by the service as
// dwServiceSpecificExitCode beside ERROR_SERVICE_SPECIFIC_ERROR, and by a
// foreground run as its exit code. Chosen above every Win32 error code, so
// that a foreground exit code is never taken for one (2 already means "never
// registered").
constexpr DWORD kWatchdogStartFailed = 30001;   // "Failed To Start Service"
constexpr DWORD kWatchdogScheduleGaveUp = 30002;  // the schedule thread could not go on
constexpr DWORD kWatchdogLogWriterGaveUp = 30003; // the log writer's rotation could not go on

// The heartbeat's key and values are in watchdog/HeartbeatKey.h.

// The longest the watchdog's orderly end takes (StopWatchdog): the service
// announces it as the wait hint of SERVICE_STOP_PENDING. The schedule's end
// (at most 10 s, the restarts it waits for included) and the log writer's (at
// most 5 s: the queued entries written, then its thread's end; a write that
// hangs is left behind), with room to spare for the reports around them.
constexpr DWORD kWatchdogStopWaitHintMs = 20000;

// What the host tells the watchdog at its start.
struct WatchdogHost {
  // True when the process runs as the installed service (the dispatcher
  // started it); only then does the watchdog write its heartbeat.
  bool IsService;
  // Called with Context on a thread of the watchdog when one of its loops
  // gives up watching, with one of the causes above: at most once for each
  // loop, so more than once in all. It keeps the first cause (the one guard
  // of "the first cause wins"), must only note it and wake the run loop: the
  // run loop then ends and stops the watchdog. Null: nobody is told.
  void (*GaveUp)(void* context, DWORD cause);
  // The host's own. A loop that a bounded stop left behind may still give
  // up, so it must live as long as the process.
  void* Context;
};

// True when the watchdog runs; false when it did not start (it may still
// have left a thread that StopWatchdog ends).
[[nodiscard]] bool StartWatchdog(base::String serviceName, const WatchdogHost& host);
// Safe to call more than once, and after a start that failed. Returns
// within kWatchdogStopWaitHintMs; a thread that is late then is left to end
// with the process.
void StopWatchdog();
