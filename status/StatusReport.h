#pragma once
// Gathers what Halmo_Status.exe reports: the watchdog's service, registration
// and heartbeat, each sibling's service, port and restarts, and the log; and
// judges a state for each and the exit code from them. Everything is read;
// nothing is changed. Gather fills the facts; Judge works on the facts alone,
// so that a test can set them.
//
// Exit codes (the convention monitoring plugins follow), the worst state
// that applies, CRITICAL before UNKNOWN before WARNING:
//   2 CRITICAL  the watchdog is not installed, not registered as a service
//               (no AppID key, or no "LocalService" value it would read),
//               not running, or running but not sweeping (no current
//               heartbeat of its process); or a sibling is down now (its
//               port refuses or does not answer, or is held by something
//               while the sibling's service is not running), or its last
//               restart in the window failed;
//   3 UNKNOWN   the state cannot be determined: the Service Control Manager
//               does not say whether the watchdog is installed, a port
//               cannot be checked, or the log cannot be read (so restarts
//               are unknown); bad arguments (Main.cpp);
//   1 WARNING   a sibling was restarted within the window and is up;
//   0 OK        everything is well.

#include <windows.h>

#include <string>
#include <vector>

#include "status/HeartbeatReader.h"
#include "status/LogScan.h"
#include "status/PortCheck.h"
#include "status/ServiceQuery.h"
#include "status/StatusOptions.h"
#include "watchdog/WatchedService.h"

enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

enum class WatchdogState { Sweeping, NotSweeping, NotRunning, NotRegistered, NotInstalled, Unknown };

enum class SiblingState {
  Up,               // accepting, no restart in the window
  Recovered,        // accepting, restarted within the window
  RestartFailed,    // the last restart attempt in the window failed
  NotInstalled,     // not accepting, and no service of its name
  Down,             // not accepting
  PortHeldByOther,  // accepting, but its service is not running (or not installed)
  Unknown,          // the port could not be checked
};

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
  HeartbeatFacts Heartbeat;
  WatchdogState State = WatchdogState::Unknown;
};

struct SiblingFacts {
  const WatchedService* Row = nullptr;
  ServiceFacts Service;
  PortResult Port;
  SiblingState State = SiblingState::Unknown;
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
  // Sets every State and Overall from the facts.
  void Judge();
  int ExitCode() const { return static_cast<int>(Overall); }
  // The plugin line: "VESK_NURVOD CRITICAL - MarnD down | restarts=0;;;0 ...".
  std::wstring PluginLine() const;
  std::wstring PluginSummary() const;  // the part before " | "
  std::wstring PerformanceData() const;
  // One line for each state that is not OK, saying what to do next.
  std::vector<std::wstring> NextSteps() const;
  // Whether restarts were counted at all (the log folder was read).
  bool RestartsKnown() const { return Log.FolderReadable; }

  WatchdogFacts Watchdog;
  SiblingFacts Siblings[WatchedServiceCount];
  std::wstring LogFolder;
  LogFolderSource LogFolderFrom = LogFolderSource::StatusProgram;
  LogScanResult Log;
  SYSTEMTIME Now{};
  size_t EntriesAsked = 10;
  unsigned WindowMinutes = 60;
  CheckState Overall = CheckState::Unknown;

 private:
  void ReadRegistration();
  // The age of a local time in whole minutes, for the summary.
  long long MinutesAgo(ULONGLONG ticks) const;
};

std::wstring WidenAscii(const char* text);
// "OK", "WARNING", "CRITICAL", "UNKNOWN"; and "ok", ... for JSON.
const wchar_t* CheckStateName(CheckState state);
const wchar_t* CheckStateJsonName(CheckState state);
const wchar_t* WatchdogStateName(WatchdogState state);   // "sweeping", "notSweeping", ...
const wchar_t* SiblingStateName(SiblingState state);     // "up", "recovered", ...
// The worst state of the three kinds, in the order the exit codes take them.
CheckState Worse(CheckState a, CheckState b);
