#pragma once
// The schedule thread's work: one sweep of the four siblings at start and one
// just after every minute boundary, and the restart of a sibling whose probe
// failed. Owns the four probe slots; only the schedule thread touches them.
// RestartService uses no field and runs on the failing probe's event thread.

#include <windows.h>

#include "watchdog/WatchedService.h"

class ProbeSocket;

class ServiceChecker {
 public:
  ServiceChecker();
  virtual ~ServiceChecker();

  ServiceChecker(const ServiceChecker&) = delete;
  ServiceChecker& operator=(const ServiceChecker&) = delete;

  bool Start();
  void ScheduleLoop();
  DWORD ComputeNextWait();
  void RunSweep();
  void RestartService(int port);

  ProbeSocket* Probes[WatchedServiceCount];
};
