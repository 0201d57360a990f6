#pragma once
// The process-wide application object of the watchdog. Start brings up the
// schedule thread and the log writer; Stop ends them in order. Both are
// called by the service host's run loop, on its thread.

#include "base/String.h"
#include "watchdog/ServiceChecker.h"

class WatchdogApp {
 public:
  WatchdogApp() = default;
  virtual ~WatchdogApp();

  WatchdogApp(const WatchdogApp&) = delete;
  WatchdogApp& operator=(const WatchdogApp&) = delete;

  // COM on the calling thread, the schedule thread, a WinSock start-up and
  // the log writer with the given service name. True when both the schedule
  // thread and the log writer started; a failed log writer still leaves the
  // schedule thread running.
  [[nodiscard]] bool Start(base::String name);

  // The orderly end: stops the schedule thread (waking its wait and waiting
  // for a sweep in progress), closes the probes (which waits for any restart
  // still running on their event threads) and only then stops the log writer,
  // so that no entry is lost and nothing logs into a writer that is gone.
  // Safe to call more than once, and when Start never ran.
  void Stop();

  ServiceChecker Checker;
};

extern WatchdogApp TheWatchdogApp;
