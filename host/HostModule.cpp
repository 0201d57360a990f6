#include "host/HostModule.h"

#include <objbase.h>

#include <cstdio>
#include <tuple>

#include "base/ComInitializer.h"
#include "base/NoDestructor.h"
#include "host/AppIdKey.h"
#include "host/EventLog.h"
#include "host/Guids.h"
#include "host/RegistryKey.h"
#include "host/Resource.h"
#include "host/SecurityDescriptor.h"
#include "watchdog/Watchdog.h"

HostModule& TheHostModule() {
  static base::NoDestructor<HostModule> module;
  return *module;
}

namespace {

const char kServiceStarted[] = "Service started";
const char kFailedToStart[] = "Failed To Start Service";
const char kServiceStopped[] = "Service stopped";
const char kHandlerNotInstalled[] = "Handler not installed";
const char kBadServiceRequest[] = "Bad service request";

// How long the main thread waits, after the dispatcher has returned, for
// the service thread to finish its last report.
const DWORD kServiceEntryEndTimeoutMs = 10000;

}  // namespace

const char* FindSwitch(const char* text, const char* separators) {
  while (text && *text) {
    char first = *text;
    text = CharNextA(text);
    for (const char* s = separators; *s; ++s) {
      if (first == *s) return text;
    }
  }
  return nullptr;
}

HostTask FindHostTask(const char* commandLine) {
  for (const char* p = FindSwitch(commandLine, "-/"); p; p = FindSwitch(p, "-/")) {
    if (lstrcmpiA(p, "UnregServer") == 0) return HostTask::UnregisterServer;
    if (lstrcmpiA(p, "RegServer") == 0) return HostTask::RegisterServer;
    if (lstrcmpiA(p, "Service") == 0) return HostTask::RegisterService;
  }
  return HostTask::None;
}

namespace {
void ReportToServiceControlManager(void*, SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  SERVICE_STATUS copy = status;
  // A report that the SCM does not take has no one else to go to.
  std::ignore = SetServiceStatus(handle, &copy);
}
}  // namespace

HostModule::Hooks HostModule::RealHooks() { return Hooks{&ReportToServiceControlManager, nullptr}; }

HostModule::HostModule()
    : InjectedCalls(RealHooks()),
      ServiceName{},
      StatusHandle(nullptr),
      Status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0},
      MainThreadId(0),
      IsService(TRUE),
      StopRequested(false),
      GaveUpCause(0),
      ServiceEntryDone(nullptr) {}

DWORD HostModule::Main(HINSTANCE instance) {
  InitModule(ClassTable, instance, &LibIdGuid);
  LoadStringA(instance, IDS_SERVICENAME, ServiceName, sizeof ServiceName);

  StatusHandle = nullptr;
  Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  Status.dwCurrentState = SERVICE_STOPPED;
  Status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  Status.dwWin32ExitCode = 0;
  Status.dwServiceSpecificExitCode = 0;
  Status.dwCheckPoint = 0;
  Status.dwWaitHint = 0;
  IsService = TRUE;

  switch (FindHostTask(GetCommandLineA())) {
    case HostTask::UnregisterServer:
      return UnregisterModule();
    case HostTask::RegisterServer:
      return RegisterModule(false);
    case HostTask::RegisterService:
      return RegisterModule(true);
    case HostTask::None:
      break;
  }

  LONG error = ReadServiceMode();
  if (error != ERROR_SUCCESS) return static_cast<DWORD>(error);
  StartHost();
  // A watchdog that could not watch ends the process with its cause, in
  // either mode: the service-specific code is the one that says why.
  if (Status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) return Status.dwServiceSpecificExitCode;
  return Status.dwWin32ExitCode;
}

LONG HostModule::ReadServiceMode() {
  RegistryKey appIds;
  LONG error = appIds.Open(HKEY_CLASSES_ROOT, kAppIdsKey, KEY_READ);
  if (error != ERROR_SUCCESS) return error;
  RegistryKey appId;
  error = appId.Open(appIds, kAppIdKey, KEY_READ);
  if (error != ERROR_SUCCESS) return error;
  // Only the presence of the value counts, not its content.
  char value[260];
  DWORD size = sizeof value;
  IsService = appId.QueryString(value, kLocalServiceValue, &size) == ERROR_SUCCESS;
  return ERROR_SUCCESS;
}

void HostModule::StartHost() {
  SERVICE_TABLE_ENTRYA table[] = {
      {ServiceName, ServiceEntry},
      {nullptr, nullptr},
  };
  if (IsService) {
    // Kept open until the process ends: a service thread that is late may
    // still signal it after the bounded wait below has given up.
    if (!ServiceEntryDone) ServiceEntryDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when the SCM
    // did not start this process, for instance from a console: run in the
    // foreground.
    if (StartServiceCtrlDispatcherA(table)) {
      // The service thread still has its last report to write. The wait is
      // bounded: a service thread that hangs must not keep the process.
      if (ServiceEntryDone) WaitForSingleObject(ServiceEntryDone, kServiceEntryEndTimeoutMs);
    } else {
      IsService = FALSE;
    }
  }
  if (!IsService) Run();
}

void HostModule::Run() {
  // A stop request may come at any time once the handler is registered. The
  // thread's message queue is made before its id is published, so that a
  // quit message posted to that id is never lost; a request that comes before
  // the id is published (or while the watchdog starts) is caught by
  // StopRequested, checked after the id is published and before the loop.
  // The handler sets the flag before it reads the id, and both are
  // sequentially consistent, so one of the two always reaches the loop.
  MSG message;
  PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  MainThreadId = GetCurrentThreadId();

  // The descriptor must outlive COM's use of it, so its holder is made
  // before COM's and ends after COM is uninitialised. A failed
  // initialisation is not examined further: the run goes on, and only COM
  // that did initialise is uninitialised.
  SecurityDescriptor descriptor;
  base::ComInitializer com;
  // A descriptor that could not be built, COM security that could not be
  // set and class objects that could not be registered do not stop the run:
  // the system's defaults apply, and the class table is empty anyway.
  std::ignore = MakeTokenSecurityDescriptor(descriptor);
  // Without a descriptor the call is skipped: a null one would switch
  // COM's access checks off, while skipping leaves the system's defaults.
  if (descriptor.get()) {
    std::ignore = CoInitializeSecurity(descriptor.get(), -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  }
  std::ignore = RegisterClassObjects();

  char name[256] = {};
  LoadStringA(Instance, IDS_SERVICENAME, name, sizeof name);
  ServiceNameCopy = name;

  if (StartWatchdog(ServiceNameCopy, WatchdogHost{IsService != FALSE, &HostModule::WatchdogGaveUp, this})) {
    WriteEventLog(kServiceStarted);
    // A watchdog that gave up while it started has posted its quit message
    // already; the loop would end on it at once, so it is not entered.
    if (!StopRequested && GaveUpCause == 0) {
      if (IsService) SetStatus(SERVICE_RUNNING);
      // 0 is WM_QUIT; -1 (an error) would only repeat, so it ends the loop too.
      while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    }
  } else {
    WriteEventLog(kFailedToStart);
    DWORD none = 0;
    GaveUpCause.compare_exchange_strong(none, kWatchdogStartFailed);
  }

  // The orderly end of the watchdog comes before the service reports that
  // it has stopped, and on every path: a watchdog that failed to start may
  // still have started its log writer.
  StopWatchdog();
  // A watchdog that cannot watch must not stop as if asked to: a non-zero
  // exit code is what the Service Control Manager's recovery acts on.
  if (const DWORD cause = GaveUpCause) {
    const base::Lock::Guard hold(StatusLock);
    Status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    Status.dwServiceSpecificExitCode = cause;
  }
  std::ignore = RevokeClassObjects();  // nothing is left to tell
}

void WINAPI HostModule::ServiceEntry(DWORD, LPSTR*) {
  HostModule& module = TheHostModule();
  module.Status.dwCurrentState = SERVICE_START_PENDING;
  module.StatusHandle = RegisterServiceCtrlHandlerA(module.ServiceName, ControlHandler);
  if (!module.StatusHandle) {
    module.WriteEventLog(kHandlerNotInstalled);
    if (module.ServiceEntryDone) SetEvent(module.ServiceEntryDone);
    return;
  }
  module.SetStatus(SERVICE_START_PENDING);
  {
    const base::Lock::Guard hold(module.StatusLock);
    module.Status.dwWin32ExitCode = 0;
    module.Status.dwCheckPoint = 0;
    module.Status.dwWaitHint = 0;
  }

  module.Run();

  module.SetStatus(SERVICE_STOPPED);
  module.WriteEventLog(kServiceStopped);
  if (module.ServiceEntryDone) SetEvent(module.ServiceEntryDone);
}

void HostModule::WatchdogGaveUp(void* context, DWORD cause) {
  HostModule& module = *static_cast<HostModule*>(context);
  // A stop asked for first ends with 0: the watchdog's loops end on it, and
  // whatever they meet afterwards is no failure of the service.
  if (module.StopRequested) return;
  DWORD none = 0;
  if (!module.GaveUpCause.compare_exchange_strong(none, cause)) return;
  // MainThreadId is known before the watchdog starts; a quit message that
  // comes before the loop is checked by Run through GaveUpCause.
  if (DWORD thread = module.MainThreadId) std::ignore = PostThreadMessageA(thread, WM_QUIT, 0, 0);
}

void WINAPI HostModule::ControlHandler(DWORD control) {
  HostModule& module = TheHostModule();
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      module.ReportStopPending();
      DWORD thread = module.MainThreadId;
      // A lost quit message is caught by StopRequested (see Run).
      if (thread) std::ignore = PostThreadMessageA(thread, WM_QUIT, 0, 0);
      break;
    }
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      module.WriteEventLog(kBadServiceRequest);
      break;
  }
}

void HostModule::SetStatus(DWORD state) {
  const base::Lock::Guard hold(StatusLock);
  // The run's check of StopRequested and this report are two steps; a stop
  // between them has reported STOP_PENDING already, and it stands.
  if (state == SERVICE_RUNNING && (StopRequested || Status.dwCurrentState == SERVICE_STOP_PENDING)) return;
  // Progress and a hint belong to a pending state only.
  if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING) {
    Status.dwCheckPoint = 0;
    Status.dwWaitHint = 0;
  }
  Status.dwCurrentState = state;
  InjectedCalls.ReportStatus(InjectedCalls.Context, StatusHandle, Status);
}

void HostModule::ReportStopPending() {
  const base::Lock::Guard hold(StatusLock);
  StopRequested = true;
  // The watchdog's end is bounded (StopWatchdog); the hint tells the
  // Service Control Manager how long SERVICE_STOPPED may take.
  Status.dwCheckPoint = 1;
  Status.dwWaitHint = kWatchdogStopWaitHintMs;
  Status.dwCurrentState = SERVICE_STOP_PENDING;
  InjectedCalls.ReportStatus(InjectedCalls.Context, StatusHandle, Status);
}

void HostModule::WriteEventLog(const char* format, ...) {
  // The report buffer holds 255 bytes and the terminator; a longer text is
  // cut there (vsnprintf never writes past the buffer). A format that
  // cannot be formatted at all is reported as it stands, cut the same way.
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) lstrcpynA(text, format, sizeof text);
  text[sizeof text - 1] = '\0';

  if (!IsService) {
    puts(text);
    // Standard output is a pipe or a file when anyone reads it; without the
    // flush the line would wait in the buffer until the process ends.
    fflush(stdout);
    return;
  }
  ReportToEventLog(ServiceName, text);
}

