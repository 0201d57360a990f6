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
  // The log writer's first file open before the schedule thread starts: the
  // first sweep runs at once, and at boot a sibling is often down, so its
  // entries would otherwise be dropped. The wait is bounded: a writer that
  // cannot get there in time costs those entries and nothing else.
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
