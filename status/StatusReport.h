#pragma once
// Gathers what Halmo_Status.exe reports: the watchdog's service and
// registration, each sibling's service, port and restarts, and the log; and
// judges the exit code from them. Everything is read; nothing is changed.
//
// Exit codes, the first that applies:
//   3  the watchdog is not installed or not registered (no AppID key, or no
//      "LocalService" value that the watchdog would read), or the Service
//      Control Manager cannot tell whether it is installed;
//   2  the watchdog's service is not running;
//   1  a sibling is down now (its port does not accept a connection), or
//      was restarted in the last hour according to the log;
//   0  all well.
// (4, bad arguments, is the command line's.) A log that cannot be read is
// reported but changes no exit code: only restarts that were read count.

#include <windows.h>

#include <string>

#include "status/LogScan.h"
#include "status/PortCheck.h"
#include "status/ServiceQuery.h"
#include "status/StatusOptions.h"
#include "watchdog/WatchedService.h"

struct WatchdogFacts {
  std::wstring Name;                // the service name
  bool ManagerConnected = false;
  DWORD ManagerError = 0;
  ServiceFacts Service;
  bool AppIdRegistered = false;     // HKCR\AppID\{AppID}
  bool LocalServiceRegistered = false;
  std::wstring LocalService;        // its data, as read
  std::wstring Executable;          // the program the service would run
  bool ExecutableExists = false;
};

struct SiblingFacts {
  const WatchedService* Row = nullptr;
  ServiceFacts Service;
  PortResult Port;
};

enum class LogFolderSource { Option, Service, StatusProgram };

class StatusReport {
 public:
  // A port check's limit in all: longer than Windows' two seconds for a
  // refused loopback connection.
  static constexpr DWORD kPortTimeoutMs = 3000;
  // At most this much of each log file is read.
  static constexpr size_t kTailBytes = 128 * 1024;

  void Gather(const StatusOptions& options);
  int ExitCode() const;
  // Why the exit code is what it is, in one line.
  std::wstring Summary() const;

  WatchdogFacts Watchdog;
  SiblingFacts Siblings[WatchedServiceCount];
  std::wstring LogFolder;
  LogFolderSource LogFolderFrom = LogFolderSource::StatusProgram;
  LogScanResult Log;
  SYSTEMTIME Now{};
  size_t EntriesAsked = 10;

 private:
  bool SiblingDown(const SiblingFacts& sibling) const { return !sibling.Port.Accepting; }
  void ReadRegistration();
};

std::wstring WidenAscii(const char* text);
