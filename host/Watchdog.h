#pragma once
// The watchdog as the service host sees it: the run loop starts it once with
// the service name and, after its message loop has ended, stops it in order,
// both on the run loop's thread. The product's side is
// watchdog/WatchdogEntry.cpp; the host's test builds link a recording double
// in its place (tests/host/TestWatchdogApp.cpp), so the host never depends on
// the watchdog's classes.

#include "base/String.h"

// True when the watchdog runs; false when it did not start (it may still
// have left a thread that StopWatchdog ends).
[[nodiscard]] bool StartWatchdog(base::String serviceName);
// Safe to call more than once, and after a start that failed.
void StopWatchdog();
