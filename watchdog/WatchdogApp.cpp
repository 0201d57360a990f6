#include "watchdog/WatchdogApp.h"

#include <winsock2.h>
#include <objbase.h>

#include <new>
#include <tuple>

#include "base/NoDestructor.h"
#include "log/LogWriter.h"
#include "watchdog/Watchdog.h"

// Every bound that the stop waits for lies within the wait hint that the
// service announces for it.
static_assert(ServiceChecker::kStopTimeoutMs + LogWriter::kStopTimeoutMs < kWatchdogStopWaitHintMs,
              "the stop's bounds must fit its wait hint");

WatchdogApp& TheWatchdogApp() {
  static base::NoDestructor<WatchdogApp> app;
  return *app;
}

namespace {
// Made during static initialisation, as the other process-wide objects are.
[[maybe_unused]] WatchdogApp& ConstructedAtStart = TheWatchdogApp();

WatchdogApp& App(void* context) { return *static_cast<WatchdogApp*>(context); }
}  // namespace

WatchdogApp::~WatchdogApp() {
  // The checker's own destruction stops its thread and closes the probes;
  // the log writer is left to itself, as it may already be gone.
}

// Both loops may give up, one after the other; the host keeps the first
// cause and ignores the rest, so no guard of our own is needed here.
void WatchdogApp::TellHostGaveUp(DWORD cause) const {
  if (Host.GaveUp) Host.GaveUp(Host.Context, cause);
}

void WatchdogApp::ScheduleGaveUp(void* app) { App(app).TellHostGaveUp(kWatchdogScheduleGaveUp); }

void WatchdogApp::LogWriterGaveUp(void* app) { App(app).TellHostGaveUp(kWatchdogLogWriterGaveUp); }

void WatchdogApp::LogWritesFinished(void* app, ULONGLONG lastWriteTick) {
  App(app).Health.WritesFinished(lastWriteTick);
}

void WatchdogApp::LogEntryOwed(void* app) { App(app).Health.EntryOwed(); }

bool WatchdogApp::Start(base::String name, const WatchdogHost& host) {
  Host = host;
  const bool asService = host.IsService;
  // Neither result is acted on: a failed COM initialisation leaves the
  // thread as it was, and a failed WinSock start-up shows as probes that
  // cannot be created, which the sweep logs.
  std::ignore = CoInitialize(nullptr);
  // The heartbeat's first values (the start, no sweep yet) are there before
  // the service reports that it runs. One that cannot be written is tried
  // again at every sweep, and shows meanwhile as "not sweeping".
  if (asService && Heartbeat::RunsAsTheService(name.c_str())) {
    std::ignore = Beat.Start(name.c_str());
    Health.Start(name.c_str());
  }
  // The log writer's first file open before the schedule thread starts: the
  // first sweep runs at once, and at boot a sibling is often down, so its
  // entries would otherwise be dropped. The wait is bounded: a writer that
  // cannot get there in time costs those entries and nothing else.
  // As the installed service the log writer's thread tells the log's health
  // record when it finished writes, a logging thread whose entry found the
  // queue empty tells it that an entry is owed, and the schedule thread has
  // it write the backlog at each sweep.
  LogWriter::Callbacks logCalls{&WatchdogApp::LogWriterGaveUp, nullptr, nullptr, this};
  if (asService) {
    logCalls.WroteEntries = &WatchdogApp::LogWritesFinished;
    logCalls.EntryOwed = &WatchdogApp::LogEntryOwed;
  }
  if (!TheLogWriter().Start(name, logCalls)) return false;
  std::ignore = TheLogWriter().WaitForFirstOpening(kFirstLogFileWaitMs);
  const ServiceChecker::Callbacks scheduleCalls{&WatchdogApp::ScheduleGaveUp, this};
  if (!Checker.Start(asService ? &Beat : nullptr, scheduleCalls, asService ? &Health : nullptr)) return false;
  // A second start-up beside the socket layer's own; it keeps WinSock up for
  // as long as the process lives.
  WSADATA data;
  std::ignore = WSAStartup(MAKEWORD(2, 2), &data);
  return true;
}

void WatchdogApp::Stop() {
  Checker.Stop();
  // The log writer stops before its record does, so that what its stop lost
  // (entries still queued behind a write that hangs) reaches the heartbeat's
  // key before the process ends.
  TheLogWriter().Stop();
  Health.Ended();
  // A schedule thread left behind may yet begin a sweep's heartbeat; the
  // heartbeat and the log's record then stay open for it, as the probes
  // stay its own.
  if (!Checker.LeftThreadBehind()) {
    Beat.Stop();
    Health.Stop();
  }
}
