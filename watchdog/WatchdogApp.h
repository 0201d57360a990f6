#pragma once
// The process-wide application object of the watchdog. Start brings up the
// log writer and the schedule thread; Stop ends them in order. Both are
// called by the service host's run loop, on its thread.

#include "base/String.h"
#include "watchdog/ServiceChecker.h"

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
  // start before any sweep runs.
  [[nodiscard]] bool Start(base::String name);

  // Far beyond the few milliseconds a file takes to open, even on a machine
  // that is still booting; short beside the Service Control Manager's patience
  // with a service that is starting.
  static constexpr DWORD kFirstLogFileWaitMs = 5000;

  // The orderly end: stops the schedule thread (waking its wait and waiting
  // for a sweep in progress), closes the probes (which waits for any restart
  // still running on their event threads) and only then stops the log writer,
  // so that no entry is lost and nothing logs into a writer that is gone.
  // Safe to call more than once, and when Start never ran.
  void Stop();

  ServiceChecker Checker;
};

extern WatchdogApp TheWatchdogApp;
