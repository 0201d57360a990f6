// The service host's way into the watchdog: the process-wide application
// object.
#include "watchdog/Watchdog.h"

#include <utility>

#include "watchdog/WatchdogApp.h"

bool StartWatchdog(base::String serviceName, const WatchdogHost& host) {
  return TheWatchdogApp().Start(std::move(serviceName), host);
}

void StopWatchdog() { TheWatchdogApp().Stop(); }
