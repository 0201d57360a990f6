#pragma once
// Gathers what Halmo_Status.exe reports: the watchdog's service,
// registration, heartbeat and the copies of its program that run, each
// sibling's service, port and restarts, and the log; and judges them into
// findings, each with its state, a stable code and its next steps. Nothing
// is changed. Gather fills the facts (StatusGather.cpp); Judge works on the
// facts alone (StatusJudge.cpp), so that a test can set them.
//
// A check judges one thing: the watchdog alone (installed, registered,
// running, sweeping, its log's health, a second copy), one sibling alone
// (its state now, its recent restarts, flapping), or everything (the
// default). Its exit code is the worst state of its findings, CRITICAL
// before UNKNOWN before WARNING (the convention monitoring plugins follow):
//   2 CRITICAL  what is wrong now: the watchdog not installed, registered,
//               running or sweeping; a sibling down now (restart failed or
//               not), its port held by another program, or flapping;
//   3 UNKNOWN   what cannot be seen: the Service Control Manager does not
//               say whether the watchdog is installed, a port cannot be
//               checked, the log (its folder or its current file) cannot be
//               read, so restarts are unknown; the processes cannot be
//               listed; bad arguments and the time-out (Main.cpp);
//   1 WARNING   what was wrong before, or is not yet: a sibling restarted
//               within the window and up, or whose restart failed and that
//               is up now; a second watchdog; the log's writes stalled or
//               entries dropped;
//   0 OK        everything is well.

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/String.h"
#include "status/HeartbeatReader.h"
#include "status/LogScan.h"
#include "status/PortCheck.h"
#include "status/ServiceQuery.h"
#include "status/States.h"
#include "status/StatusOptions.h"
#include "status/WatchdogCopies.h"
#include "watchdog/WatchedService.h"

// The watchdog's program, as the processes list shows it.
inline constexpr wchar_t kWatchdogProgram[] = L"Halmo_01.exe";

// What a sibling's last restart came to.
enum class RestartResult {
  None,
  Restarted,       // the start request was accepted
  Failed,          // the start request (or the opening of the manager) failed
  NotInstalled,    // no service of the name to start
  AlreadyRunning,  // the start found it already starting or running (1056): no failure
};

struct LastRestartFacts {
  bool Has = false;
  bool FromHeartbeat = false;  // recorded by the watchdog, with the errors; else read from the log alone
  RestartResult Result = RestartResult::None;
  DWORD Outcome = 0;           // heartbeat::RestartOutcome, when recorded
  DWORD StopError = 0;
  DWORD StartError = 0;
  ULONGLONG LocalTicks = 0;    // when it ended, local
  long long AgeSeconds = 0;
  bool InWindow = false;
  bool EarlierBoot = false;    // before the machine last started: aged by its time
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
  bool ExecutableChecked = false;   // the file system answered whether it exists
  HeartbeatFacts Heartbeat;
  bool CopiesListed = false;        // the processes could be listed
  DWORD CopiesError = 0;
  std::vector<ProgramCopy> OtherCopies;  // running Halmo_01.exe other than the service's process
  WatchdogState State = WatchdogState::Unknown;
};

struct SiblingFacts {
  const WatchedService* Row = nullptr;
  ServiceFacts Service;
  PortResult Port;
  LastRestartFacts LastRestart;
  int Restarted = 0;  // accepted starts in the window, from the log: the flapping count
  // The log's counts as the findings count them: a start that found the
  // sibling already starting or running is no failed restart.
  RestartTally Window, Day;
  SiblingState State = SiblingState::Unknown;
};

enum class LogFolderSource { Option, Service, StatusProgram };
// "given with --log-dir" / "option", ...: one table for both renderers.
StateName NameOf(LogFolderSource source);

// What a finding is about: it belongs to that thing's check.
enum class FindingSubject { Watchdog, Log, Sibling };

struct Finding {
  Finding(CheckState state, const wchar_t* code, FindingSubject subject, int row = -1)
      : State(state), Code(code), Subject(subject), Row(row) {}

  CheckState State = CheckState::Ok;
  const wchar_t* Code = L"";  // stable, for programs: "siblingDown", ...
  FindingSubject Subject = FindingSubject::Watchdog;
  int Row = -1;               // the sibling's row, for Sibling
  std::wstring Text;          // as the summary shows it
  std::vector<std::wstring> NextSteps;
};

class StatusReport {
 public:
  // A port check's limit in all: longer than Windows' two seconds for a
  // refused loopback connection.
  static constexpr DWORD kPortTimeoutMs = 3000;
  // At most this much of each log file is read.
  static constexpr size_t kTailBytes = 128 * 1024;
  // A sibling that flapped and has been up, with no restart, this long is
  // "flapped" (a WARNING) rather than flapping.
  static constexpr long long kFlapQuietSeconds = 10 * 60;

  // stage, when given, names the part being waited on, for a time-out's
  // message ("asking the Service Control Manager", ...). The file system's
  // facts (status/FileSystemFacts.h) come from a helper process, waited for
  // until GetTickCount64() reaches fileSystemDeadlineTick; one that does not
  // answer by then leaves the log's findings UNKNOWN and the watchdog's
  // check as it is.
  void Gather(const StatusOptions& options, ULONGLONG fileSystemDeadlineTick,
              std::atomic<const wchar_t*>* stage = nullptr);
  // Sets every State, the findings and Overall from the facts.
  void Judge();
  int ExitCode() const { return static_cast<int>(Overall); }
  // The plugin line of the check in force: "VESK_NURVOD CRITICAL - MarnD
  // down | restarts=0;;;0 ...". Its text holds no ';' (Nagios turns "; "
  // into ": ").
  std::wstring PluginLine() const;
  std::wstring PluginSummary() const;  // the part before " | "
  std::wstring PerformanceData() const;
  // The findings of the check in force, most severe first.
  std::vector<const Finding*> CheckFindings() const;
  // Whether restarts were counted at all (the log folder and its current
  // file were read).
  bool RestartsKnown() const { return LogAnswered && Log.FolderReadable && !Log.NewestUnreadable; }
  // The heartbeat is the running service's own (current or stale): only then
  // do its values speak of the watchdog that runs.
  bool HeartbeatOfRunningService() const;
  // What the check in force is called in the summary: "watchdog", "MarnD", ...
  std::wstring CheckName() const;

  // Set by Main before Gather: the heartbeat's threshold (a test build's is
  // shorter).
  ULONGLONG StaleAfterSeconds = HeartbeatReader::kStaleAfterSeconds;
  bool StaleFromTestBuild = false;

  std::wstring Host;
  WatchdogFacts Watchdog;
  SiblingFacts Siblings[WatchedServiceCount];
  std::wstring LogFolder;
  LogFolderSource LogFolderFrom = LogFolderSource::StatusProgram;
  LogScanResult Log;
  // The helper that reads the file system answered; else it timed out at
  // the deadline (LogTimeoutMs after it was asked) or failed with
  // LogHelperError.
  bool LogAnswered = true;
  bool LogTimedOut = false;
  DWORD LogHelperError = 0;
  ULONGLONG LogTimeoutMs = 0;
  long long NewestFileAgeSeconds = 0;  // negative: its time is after now
  SYSTEMTIME Now{};
  size_t EntriesAsked = 10;
  unsigned WindowMinutes = 60;
  unsigned FlapCount = 3;
  unsigned RecoveredMinutes = 10;
  CheckScope Check = CheckScope::All;
  int CheckRow = -1;
  std::vector<Finding> Findings;  // every finding, of every check
  CheckState Overall = CheckState::Unknown;

 private:
  // The steps of Gather, in its order: each fills the facts that it names.
  void QueryServices(const ServiceQuery& manager);
  void ReadRegistration();
  void ReadHeartbeat();
  // The watchdog's copies that are not the service's process.
  void ListOtherCopies(const ServiceQuery& manager);
  void CheckSiblingPorts();
  // LogFolder and where it comes from: the option when given.
  void ChooseLogFolder(const std::wstring& option);
  // The log and whether the service's program exists, from the file-system
  // helper, waited for until deadlineTick.
  void ReadFileSystem(ULONGLONG deadlineTick);
  void JudgeWatchdog();
  void JudgeSibling(int row);
  // A sibling's last restart and its counts, from the record or the log.
  void JudgeLastRestart(int row);
  bool InCheck(const Finding& finding) const;
};

using base::WidenAscii;
// How the plugin line begins: the service name in capitals, "VESK_NURVOD".
std::wstring PluginName();
// The reason of a recorded restart: "start refused: error 1058 (...)"; for
// one read from the log alone, "reason not recorded".
std::wstring RestartReason(const LastRestartFacts& restart);
// What a log entry means: the catalogue's meaning, or for the start failure
// that is the sibling's recorded last restart (the same second), the
// recorded reason.
std::wstring EntryMeaning(const StatusReport& report, const LogEntryView& entry);
