// Test builds only: a watchdog that records its start and its orderly end,
// with the service's state as the SCM saw it at that moment, and behaves as
// watchdog.ini says (HALMO_WATCHDOG_INI, else beside the executable):
//   [watchdog]
//   start=0          Start returns false
//   startDelay=ms    Start takes that long
//   stopDelay=ms     Stop takes that long
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tests/host/TestRecord.h"
#include "watchdog/WatchdogApp.h"

WatchdogApp TheWatchdogApp;

ServiceChecker::ServiceChecker() : Probes{} {}
ServiceChecker::~ServiceChecker() = default;
WatchdogApp::~WatchdogApp() = default;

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
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return -1;
  long state = -1;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
  if (service) {
    SERVICE_STATUS status;
    if (QueryServiceStatus(service, &status)) state = static_cast<long>(status.dwCurrentState);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return state;
}

void Record(const char* what, const char* name) {
  char line[400];
  snprintf(line, sizeof line, "watchdog %s %s %ld", what, name, ServiceState(name));
  AppendRecord(line);
}

}  // namespace

bool WatchdogApp::Start(base::String name) {
  lstrcpynA(StartedName, name.c_str(), sizeof StartedName);
  Record("start", StartedName);
  Sleep(static_cast<DWORD>(Setting("startDelay", 0)));
  return Setting("start", 1) != 0;
}

void WatchdogApp::Stop() {
  Record("stop", StartedName);
  Sleep(static_cast<DWORD>(Setting("stopDelay", 0)));
}
