// Test builds only: takes the place of watchdog/WatchdogEntry.cpp at link
// time (host/Watchdog.h). A watchdog that records its start and its orderly end,
// with the service's state as the SCM saw it at that moment, and behaves as
// watchdog.ini says (HALMO_WATCHDOG_INI, else beside the executable):
//   [watchdog]
//   start=0          StartWatchdog returns false
//   startDelay=ms    StartWatchdog takes that long
//   stopDelay=ms     StopWatchdog takes that long
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "base/UniqueHandle.h"
#include "host/Watchdog.h"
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

}  // namespace

bool StartWatchdog(base::String name) {
  lstrcpynA(StartedName, name.c_str(), sizeof StartedName);
  Record("start", StartedName);
  Sleep(static_cast<DWORD>(Setting("startDelay", 0)));
  return Setting("start", 1) != 0;
}

void StopWatchdog() {
  Record("stop", StartedName);
  Sleep(static_cast<DWORD>(Setting("stopDelay", 0)));
}
