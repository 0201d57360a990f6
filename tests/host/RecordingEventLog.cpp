// Test builds only: takes the place of host/EventLog.cpp at link time, so
// that the tests can read back what the service host reports. Wine keeps no
// event log, and a service started by the SCM cannot be traced from a test.
#include <cstdio>

#include "host/EventLog.h"
#include "tests/host/TestRecord.h"

void ReportToEventLog(const char* source, const char* text) {
  char line[600];
  snprintf(line, sizeof line, "event %s: %s", source, text);
  AppendRecord(line);
}
