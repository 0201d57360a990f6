#pragma once
// The process-wide application object of the watchdog. Start brings up the
// log writer and the schedule thread; Stop ends them in order. Both are
// called by the service host's run loop, on its thread.

#include <windows.h>

#include "base/String.h"
#include "log/LogWriter.h"
#include "watchdog/Heartbeat.h"
#include "watchdog/LogHealth.h"
#include "watchdog/ServiceChecker.h"
#include "watchdog/Watchdog.h"

class WatchdogApp {
 public:
  WatchdogApp() = default;
  virtual ~WatchdogApp();

  WatchdogApp(const WatchdogApp&) = delete;
  WatchdogApp& operator=(const WatchdogApp&) = delete;

  // COM on the calling thread, the log writer with the given service name
  // (waiting, at most kFirstLogFileWaitMs, for its first file), the schedule
  // thread and a WinSock start-up. True when both the log writer and the
  // schedule thread started; a log writer that does not start fails the
  // start before any sweep runs. host.IsService: the process runs as the
  // installed service, and the heartbeat is written. host.GaveUp, when
  // given, is called on the thread of a loop that gave up, once for each
  // loop, with kWatchdogScheduleGaveUp or kWatchdogLogWriterGaveUp
  // (watchdog/Watchdog.h); the host keeps the first cause.
  [[nodiscard]] bool Start(base::String name, const WatchdogHost& host = WatchdogHost{});

  // Far beyond the few milliseconds a file takes to open, even on a machine
  // that is still booting; short beside the Service Control Manager's patience
  // with a service that is starting.
  static constexpr DWORD kFirstLogFileWaitMs = 5000;

  // The orderly end: stops the schedule thread (waking its wait and waiting
  // for a sweep in progress), closes the probes (which waits for any restart
  // still running on their event threads) and only then stops the log writer,
  // so that no entry is lost and nothing logs into a writer that is gone.
  // Safe to call more than once, and when Start never ran. Bounded:
  // ServiceChecker::kStopTimeoutMs and LogWriter::kStopTimeoutMs; a thread
  // later than that is left behind, and ends with the process.
  void Stop();

  ServiceChecker Checker;
  Heartbeat Beat;
  // The process-wide log writer's own record; its one owner is this object.
  LogHealth Health{TheLogWriter()};

 private:
  // The schedule's and the log writer's callbacks. Their context is this
  // object, which outlives every thread that calls them: the process-wide
  // one is never destroyed.
  static void ScheduleGaveUp(void* app);
  static void LogWriterGaveUp(void* app);
  static void LogWritesFinished(void* app, ULONGLONG lastWriteTick);
  static void LogEntryOwed(void* app);
  void TellHostGaveUp(DWORD cause) const;

  // Written by Start before the threads that read it exist.
  WatchdogHost Host{};
};

// The process-wide application object. Never destroyed: a thread that a
// bounded stop left behind may still use its checker until the process ends.
WatchdogApp& TheWatchdogApp();
