#include "watchdog/WatchdogApp.h"

#include <winsock2.h>
#include <objbase.h>

#include <tuple>

#include "log/LogWriter.h"

WatchdogApp TheWatchdogApp;

WatchdogApp::~WatchdogApp() {
  // The checker's own destruction stops its thread and closes the probes;
  // the log writer is left to itself, as it may already be gone.
}

bool WatchdogApp::Start(base::String name) {
  // Neither result is acted on: a failed COM initialisation leaves the
  // thread as it was, and a failed WinSock start-up shows as probes that
  // cannot be created, which the sweep logs.
  std::ignore = CoInitialize(nullptr);
  // The log writer first, and its first file open, before the schedule
  // thread: the first sweep runs at once, and a sibling that is down when we
  // start (at boot, when everything is slow, that is the common case) would
  // otherwise have its first entries dropped while the writer's thread was
  // still on its way to the file. The wait is bounded: a writer that cannot
  // get there in time costs those entries, as before, and nothing else.
  if (!TheLogWriter().Start(name)) return false;
  std::ignore = TheLogWriter().WaitForFirstOpening(kFirstLogFileWaitMs);
  if (!Checker.Start()) return false;
  // A second start-up beside the socket layer's own; it keeps WinSock up for
  // as long as the process lives.
  WSADATA data;
  std::ignore = WSAStartup(MAKEWORD(2, 2), &data);
  return true;
}

void WatchdogApp::Stop() {
  Checker.Stop();
  TheLogWriter().Stop();
}
