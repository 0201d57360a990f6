// The one-shot installation tasks behind the three switches, on the main
// thread: the SCM's view of the service, and the module's registration.
#include "host/HostModule.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "base/ComInitializer.h"
#include "base/UniqueHandle.h"
#include "host/AppIdKey.h"
#include "host/EventLog.h"
#include "host/RegistryKey.h"
#include "host/Resource.h"
#include "watchdog/HeartbeatKey.h"
#include "watchdog/Watchdog.h"

namespace {

// How long the Service task waits for a service that it has just deleted
// while it ran to stop and go, before it installs the service anew.
const DWORD kServiceRemovalTimeoutMs = 30000;
const DWORD kServiceRemovalPollMs = 100;

const char kCannotOpenManager[] = "Couldn't open service manager";
const char kCannotCreateService[] = "Couldn't create service";
const char kCannotOpenService[] = "Couldn't open service";
const char kCannotDeleteService[] = "Service could not be deleted";

// The recovery of the installed service: restarted 60 s after each of the
// first three failures, the count reset after a day without one; a stop with
// a non-zero exit code (a watchdog that could not watch) counts as a failure
// as a crash does. Neither result is acted on: Wine stores nothing of either
// and refuses the second, and a service without recovery still runs, so
// neither may fail the installation nor show a message. On Windows,
// `sc qfailure Vesk_NurvoD` shows what was stored.
void ConfigureRecovery(SC_HANDLE service) {
  SC_ACTION restarts[3] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSA actions = {};
  actions.dwResetPeriod = 24 * 60 * 60;  // seconds
  actions.cActions = 3;
  actions.lpsaActions = restarts;
  std::ignore = ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  SERVICE_FAILURE_ACTIONS_FLAG onNonCrashFailures = {TRUE};
  std::ignore = ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onNonCrashFailures);
}

// Whether anyone can see a window of this process: its window station is
// the interactive one. An installer's custom action on Windows runs in
// session 0's service station, where a box is never answered and holds the
// installation with no sign; one whose station cannot be asked counts as
// unseen, since a box there could hang the caller in the same way.
bool CanShowWindows() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  return station && GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

// One line "<service name>: <text>" on standard error, when there is one.
void WriteStandardError(const char* serviceName, const char* text) {
  HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
  if (standardError == nullptr || standardError == INVALID_HANDLE_VALUE) return;
  char line[400];
  int length = std::snprintf(line, sizeof line, "%s: %s\r\n", serviceName, text);
  if (length <= 0) return;
  DWORD written = 0;
  std::ignore = WriteFile(standardError, line, static_cast<DWORD>(std::min<size_t>(length, sizeof line - 1)), &written,
                          nullptr);
}

}  // namespace

// Keeps the thread's last error: the callers return it after the message.
void HostModule::ShowMessage(const char* text) {
  DWORD error = GetLastError();
  if (CanShowWindows()) {
    MessageBoxA(nullptr, text, ServiceName, MB_OK);
  } else {
    ReportToEventLog(ServiceName, text);
    WriteStandardError(ServiceName, text);
  }
  SetLastError(error);
}

bool HostModule::IsServiceInstalled() {
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  base::ServiceHandle service(OpenServiceA(manager.get(), ServiceName, SERVICE_QUERY_CONFIG));
  return service.valid();
}

bool HostModule::InstallService() {
  if (IsServiceInstalled()) return true;
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    ShowMessage(kCannotOpenManager);
    return false;
  }
  // The command line is the full path in double quotes, so that a path with
  // blanks names this file and nothing else. A path that does not fit the
  // buffer is not installed cut short: it fails like a refused creation.
  char path[260];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  char commandLine[sizeof path + 2];
  base::ServiceHandle service;
  if (length > 0 && length < sizeof path) {
    wsprintfA(commandLine, "\"%s\"", path);
    service.reset(CreateServiceA(manager.get(), ServiceName, ServiceName, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 commandLine, nullptr, nullptr, "RPCSS\0", nullptr, nullptr));
  } else if (length > 0) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
  }
  if (!service) {
    manager.reset();
    ShowMessage(kCannotCreateService);
    return false;
  }
  ConfigureRecovery(service.get());
  return true;
}

bool HostModule::RemoveService() {
  if (!IsServiceInstalled()) return true;
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    ShowMessage(kCannotOpenManager);
    return false;
  }
  base::ServiceHandle service(OpenServiceA(manager.get(), ServiceName, SERVICE_STOP | DELETE));
  if (!service) {
    manager.reset();
    ShowMessage(kCannotOpenService);
    return false;
  }
  // No wait for the service to stop, and a stop that fails (it was not
  // running) is no failure: it is marked for deletion and goes when it has
  // stopped.
  SERVICE_STATUS status;
  std::ignore = ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  // The heartbeat goes before the service (whose key the Service Control
  // Manager removes with it, the recovery actions included); one that is not
  // there is no error.
  char heartbeatPath[320];
  // A tree: it holds a volatile subkey.
  if (heartbeat::KeyPath(ServiceName, heartbeatPath)) std::ignore = RegDeleteTreeA(HKEY_LOCAL_MACHINE, heartbeatPath);
  BOOL deleted = DeleteService(service.get());
  service.reset();
  manager.reset();
  if (!deleted) {
    ShowMessage(kCannotDeleteService);
    return false;
  }
  return true;
}

bool HostModule::WaitForServiceRemoval(DWORD timeoutMs) {
  DWORD start = GetTickCount();
  while (IsServiceInstalled()) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(kServiceRemovalPollMs);
  }
  return true;
}

DWORD HostModule::RegisterModule(bool asService) {
  // Declared before COM's holder so that they are closed after COM is
  // uninitialised, on every path.
  RegistryKey appIds;
  RegistryKey appId;
  base::ComInitializer com;
  if (FAILED(com.result())) return static_cast<DWORD>(com.result());

  bool wasInstalled = IsServiceInstalled();
  // What the SCM could not do was shown in a message box; the registration
  // goes on. Without the registrar nothing is written, and opening the key
  // below fails with the error that becomes the exit code.
  std::ignore = RemoveService();
  std::ignore = ApplyRegistryScript(IDR_APPID, true);

  LONG error = appIds.Open(HKEY_CLASSES_ROOT, kAppIdsKey, KEY_WRITE);
  if (error == ERROR_SUCCESS) error = appId.Open(appIds, kAppIdKey, KEY_WRITE);
  if (error != ERROR_SUCCESS) return static_cast<DWORD>(error);
  // A value that is not there is no error; failures to write the values are
  // not reported.
  std::ignore = RegDeleteValueA(appId, kLocalServiceValue);
  DWORD serviceError = ERROR_SUCCESS;
  if (asService) {
    std::ignore = appId.SetString("NurvoD", kLocalServiceValue);
    std::ignore = appId.SetString("-Service", kServiceParametersValue);
    // A running service that was just deleted stays in the SCM, marked for
    // deletion, until it has stopped. Installing at once would find it,
    // take it for installed and change nothing, and the service would then
    // vanish without a word. So the task waits (bounded) for it to go, and
    // says so when it does not.
    bool gone = !wasInstalled || WaitForServiceRemoval(kServiceRemovalTimeoutMs);
    if (!gone) {
      ShowMessage(kCannotCreateService);
      serviceError = ERROR_SERVICE_MARKED_FOR_DELETE;
    } else if (!InstallService()) {
      // Shown already; the Win32 error that kept the service from being made.
      serviceError = GetLastError();
      if (serviceError == ERROR_SUCCESS) serviceError = ERROR_SERVICE_DOES_NOT_EXIST;
    }
  }
  // The type library is registered either way. A service that could not be
  // made is the exit code, ahead of the type library's result: an
  // unattended caller (an installer) must see that the task failed.
  HRESULT registered = RegisterServerEntries();
  return serviceError != ERROR_SUCCESS ? serviceError : static_cast<DWORD>(registered);
}

DWORD HostModule::UnregisterModule() {
  base::ComInitializer com;
  if (FAILED(com.result())) return static_cast<DWORD>(com.result());
  // Each step removes what it can; what is not there is not missed, and
  // what the SCM refused was shown in a message box.
  std::ignore = ApplyRegistryScript(IDR_APPID, false);
  std::ignore = RemoveService();
  std::ignore = UnregisterServerEntries();
  return 0;
}
