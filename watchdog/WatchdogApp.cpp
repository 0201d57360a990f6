#include "watchdog/WatchdogApp.h"

#include <winsock2.h>
#include <objbase.h>

#include <new>
#include <tuple>

#include "base/NoDestructor.h"
#include "host/Watchdog.h"
#include "log/LogWriter.h"

WatchdogApp& TheWatchdogApp() {
  static base::NoDestructor<WatchdogApp> app;
  return *app;
}

namespace {
// Made during static initialisation, as the other process-wide objects are.
[[maybe_unused]] WatchdogApp& ConstructedAtStart = TheWatchdogApp();
}  // namespace

WatchdogApp::~WatchdogApp() {
  // The checker's own destruction stops its thread and closes the probes;
  // the log writer is left to itself, as it may already be gone.
}

void WatchdogApp::ScheduleLost() { TheWatchdogApp().GiveUp(kWatchdogScheduleLost); }

void WatchdogApp::LogWriterLost() { TheWatchdogApp().GiveUp(kWatchdogLogWriterLost); }

void WatchdogApp::GiveUp(DWORD cause) {
  // One cause reaches the host: the first; the host ends the run on it.
  if (GaveUpOnce.exchange(true)) return;
  if (GaveUp) GaveUp(cause);
}

bool WatchdogApp::Start(base::String name, bool asService, void (*gaveUp)(DWORD cause)) {
  GaveUp = gaveUp;
  // Neither result is acted on: a failed COM initialisation leaves the
  // thread as it was, and a failed WinSock start-up shows as probes that
  // cannot be created, which the sweep logs.
  std::ignore = CoInitialize(nullptr);
  // The heartbeat's first values (the start, no sweep yet) are there before
  // the service reports that it runs. One that cannot be written is tried
  // again at every sweep, and shows meanwhile as "not sweeping".
  if (asService) std::ignore = Beat.Start(name.c_str());
  // The log writer's first file open before the schedule thread starts: the
  // first sweep runs at once, and at boot a sibling is often down, so its
  // entries would otherwise be dropped. The wait is bounded: a writer that
  // cannot get there in time costs those entries and nothing else.
  if (!TheLogWriter().Start(name, &WatchdogApp::LogWriterLost)) return false;
  std::ignore = TheLogWriter().WaitForFirstOpening(kFirstLogFileWaitMs);
  if (!Checker.Start(asService ? &Beat : nullptr, &WatchdogApp::ScheduleLost)) return false;
  // A second start-up beside the socket layer's own; it keeps WinSock up for
  // as long as the process lives.
  WSADATA data;
  std::ignore = WSAStartup(MAKEWORD(2, 2), &data);
  return true;
}

void WatchdogApp::Stop() {
  Checker.Stop();
  // A schedule thread left behind may yet begin a sweep's heartbeat; the
  // heartbeat then stays open for it, as the probes stay its own.
  if (!Checker.LeftScheduleBehind()) Beat.Stop();
  TheLogWriter().Stop();
}
