// Test builds only: takes the place of watchdog/WatchdogEntry.cpp at link
// time (watchdog/Watchdog.h). A watchdog that records its start and its orderly end,
// with the service's state as the SCM saw it at that moment, and behaves as
// watchdog.ini says (HALMO_WATCHDOG_INI, else beside the executable):
//   [watchdog]
//   start=0          StartWatchdog returns false
//   startDelay=ms    StartWatchdog takes that long
//   stopDelay=ms     StopWatchdog takes that long
//   giveUp=cause     a started watchdog gives up with that cause (watchdog/Watchdog.h)
//   giveUpDelay=ms   that long after its start, from a thread of its own
//   giveUpAtStop=cause  gives up with that cause as StopWatchdog begins
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "base/UniqueHandle.h"
#include "watchdog/Watchdog.h"
#include "tests/host/TestRecord.h"

namespace {

char StartedName[256];

int Setting(const char* key, int fallback) {
  char path[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("HALMO_WATCHDOG_INI", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    char* slash = length && length < MAX_PATH ? strrchr(path, '\\') : nullptr;
    if (!slash || static_cast<size_t>(slash - path) + sizeof "\\watchdog.ini" > MAX_PATH) return fallback;
    strcpy(slash, "\\watchdog.ini");
  }
  return static_cast<int>(GetPrivateProfileIntA("watchdog", key, fallback, path));
}

// The service's current state as the SCM reports it, or -1.
long ServiceState(const char* name) {
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return -1;
  base::ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status;
  if (!service || !QueryServiceStatus(service.get(), &status)) return -1;
  return static_cast<long>(status.dwCurrentState);
}

void Record(const char* what, const char* name) {
  char line[400];
  snprintf(line, sizeof line, "watchdog %s %s %ld", what, name, ServiceState(name));
  AppendRecord(line);
}

// The host as the start met it, for the give-ups that come later.
WatchdogHost StartedHost{};

struct GaveUpOrder {
  DWORD Cause;
  DWORD DelayMs;
};
GaveUpOrder PendingGaveUp;

DWORD WINAPI ReportGaveUpLater(LPVOID) {
  Sleep(PendingGaveUp.DelayMs);
  Record("gives up", StartedName);
  StartedHost.GaveUp(StartedHost.Context, PendingGaveUp.Cause);
  return 0;
}

}  // namespace

bool StartWatchdog(base::String name, const WatchdogHost& host) {
  lstrcpynA(StartedName, name.c_str(), sizeof StartedName);
  Record("start", StartedName);
  Sleep(static_cast<DWORD>(Setting("startDelay", 0)));
  const bool started = Setting("start", 1) != 0;
  StartedHost = host;
  const int cause = Setting("giveUp", 0);
  if (started && cause != 0 && host.GaveUp) {
    PendingGaveUp = GaveUpOrder{static_cast<DWORD>(cause), static_cast<DWORD>(Setting("giveUpDelay", 0))};
    // Never waited for: like the watchdog's own loops, it ends with the process.
    HANDLE thread = CreateThread(nullptr, 0, &ReportGaveUpLater, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread);
  }
  return started;
}

void StopWatchdog() {
  Record("stop", StartedName);
  const int cause = Setting("giveUpAtStop", 0);
  if (cause != 0 && StartedHost.GaveUp) {
    Record("gives up", StartedName);
    StartedHost.GaveUp(StartedHost.Context, static_cast<DWORD>(cause));
  }
  Sleep(static_cast<DWORD>(Setting("stopDelay", 0)));
}
