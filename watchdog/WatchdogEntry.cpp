// The service host's way into the watchdog: the process-wide application
// object.
#include "host/Watchdog.h"

#include <utility>

#include "watchdog/WatchdogApp.h"

bool StartWatchdog(base::String serviceName) { return TheWatchdogApp.Start(std::move(serviceName)); }

void StopWatchdog() { TheWatchdogApp.Stop(); }
