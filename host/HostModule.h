#pragma once
// The service host: the process entry and its command line, the run loop,
// the Windows service shell and the one-shot installation tasks, all working
// on the one process-wide HostModule, TheHostModule().
//
// Threads: the entry, StartHost and the installation tasks run on the main
// thread. In service mode the dispatcher's service thread runs ServiceEntry,
// Run and the message loop, while ControlHandler runs on the main thread,
// inside the dispatcher; in foreground mode the main thread runs Run itself.
// The two threads share only Status, which StatusLock guards (every store
// into it and every report of it), MainThreadId and StopRequested (atomics),
// and reach each other only through the quit message posted to MainThreadId.
// A stop's STOP_PENDING and the run's RUNNING are both decided and reported
// under StatusLock, so RUNNING never follows STOP_PENDING.

#include <windows.h>

#include <atomic>

#include "base/Lock.h"
#include "base/String.h"
#include "host/ComModule.h"

// Returns the position just after the first character of text (stepping with
// CharNextA, so a double-byte character is one step) whose first byte is one
// of separators, or null when the text ends first.
[[nodiscard]] const char* FindSwitch(const char* text, const char* separators);

enum class HostTask { None, UnregisterServer, RegisterServer, RegisterService };

// The task named by the command line: a switch counts only as the whole rest
// of the line after a "-" or "/", compared without regard to case.
[[nodiscard]] HostTask FindHostTask(const char* commandLine);

class HostModule : public ComModule {
 public:
  HostModule();
  ~HostModule() override = default;

  // The process entry: returns the exit code (a Win32 error or an HRESULT,
  // depending on the path; after a run 0, or the cause of a watchdog that
  // could not watch: kWatchdogStartFailed, kWatchdogScheduleGaveUp or
  // kWatchdogLogWriterGaveUp, watchdog/Watchdog.h).
  [[nodiscard]] DWORD Main(HINSTANCE instance);

  // Reads the AppID key: 0 and IsService set from the presence of
  // "LocalService" (a value that does not fit 260 bytes counts as absent),
  // or the Win32 error that kept the key from being opened.
  [[nodiscard]] LONG ReadServiceMode();

  void StartHost();
  void Run();

  static void WINAPI ServiceEntry(DWORD argumentCount, LPSTR* arguments);
  // The watchdog's word that it gave up (any of its threads), with this
  // module as its context: notes the cause and ends the run loop, unless a
  // stop was asked for first.
  static void WatchdogGaveUp(void* module, DWORD cause);
  static void WINAPI ControlHandler(DWORD control);
  // Stores the state and reports it, under StatusLock. RUNNING is refused
  // once a stop was asked for: the stop's STOP_PENDING stands.
  void SetStatus(DWORD state);
  // The stop's report: StopRequested, the checkpoint, the hint and
  // STOP_PENDING, under StatusLock.
  void ReportStopPending();

  // The report to the Service Control Manager, for tests that watch the
  // order of the reports; SetServiceStatus in the product.
  struct Hooks {
    void (*ReportStatus)(void* context, SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);
    void* Context;
  };
  static Hooks RealHooks();
  Hooks InjectedCalls;
  // printf-style; the text is cut to the 255 bytes that fit the report
  // buffer. Foreground: one line on standard output. Service: the event log.
  void WriteEventLog(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

  // The installation tasks (HostRegistration.cpp), on the main thread.
  [[nodiscard]] bool IsServiceInstalled();
  [[nodiscard]] bool InstallService();
  [[nodiscard]] bool RemoveService();
  // As a service: the Win32 error that kept the service from being made
  // (1078 for a display name in use), else the type library's result.
  [[nodiscard]] DWORD RegisterModule(bool asService);
  [[nodiscard]] DWORD UnregisterModule();

  base::String ServiceNameCopy;
  char ServiceName[256];
  SERVICE_STATUS_HANDLE StatusHandle;
  base::Lock StatusLock;
  SERVICE_STATUS Status;  // StatusLock, once the handler is registered
  std::atomic<DWORD> MainThreadId;
  BOOL IsService;
  // Set by a stop request that may have come before the run loop could
  // receive its quit message; Run checks it before it enters the loop.
  std::atomic<bool> StopRequested;
  // The cause with which the watchdog could not watch; 0 while it does. Set
  // once, by the failed start or by WatchdogGaveUp; the service then stops
  // with ERROR_SERVICE_SPECIFIC_ERROR and this code.
  std::atomic<DWORD> GaveUpCause;
  // Set when ServiceEntry has made its last report. The dispatcher returns
  // as soon as SERVICE_STOPPED is reported, and the process would end with
  // the service thread's "Service stopped" still unwritten.
  HANDLE ServiceEntryDone;

 private:
  // A message box; where the window station is not interactive (nobody
  // could answer it), the event log and standard error instead.
  void ShowMessage(const char* text);
  // True once the service is no longer installed; false when the time ran out.
  [[nodiscard]] bool WaitForServiceRemoval(DWORD timeoutMs);
};

// The process-wide host module, made at first use and never destroyed: a
// loop thread of the watchdog that gives up after static destruction has
// begun still reaches it (WatchdogGaveUp).
HostModule& TheHostModule();
