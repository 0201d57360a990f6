// The status command's judgement and its text and JSON, from facts set here:
// every state the exit code, the plugin line and the next steps follow.
// (The same states against the real services: StatusProgramTest.)

#include "status/StatusReport.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "status/JsonReport.h"
#include "status/TextReport.h"
#include "tests/status/StatusTestSupport.h"
#include "watchdog/HeartbeatKey.h"

namespace {

using namespace statustest;

// Matches anywhere in the text, which suits the next steps and JSON fields. Where a test needs the
// beginning of a line it compares find() with 0 instead.
bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The index serves the report's Siblings, Log.Restarts and Heartbeat.Restarts alike, because
// Healthy fills Siblings in the order of WatchedServices. Callers index with the result unchecked,
// so a name given here has to match a row's ServiceName exactly, case included.
int Row(const char* name) {
  for (int i = 0; i < WatchedServiceCount; ++i) {
    if (std::string(WatchedServices[i].ServiceName) == name) return i;
  }
  return -1;
}

ULONGLONG TicksOf(const SYSTEMTIME& time) {
  ULONGLONG ticks = 0;
  TimeToTicks(time, &ticks);
  return ticks;
}

// A watchdog that runs and sweeps, four siblings up, an empty log of the
// current hour.
StatusReport Healthy() {
  // Each case starts from a fresh copy and changes a few facts, so whatever a case does not touch
  // has to be judged OK here. A new finding that these facts would trigger makes the cases that
  // expect OK fail.
  StatusReport report;
  // The fixed clock behind the expected times: a restart 8 min ago is 14:22:00, one 15 min ago
  // 14:15:00. The log's times below are local times of the same hour.
  report.Now = Time(2026, 3, 15, 14, 30);
  report.Watchdog.Name = L"Vesk_NurvoD";
  ServiceFacts& service = report.Watchdog.Service;
  service.Answered = service.Installed = true;
  service.State = SERVICE_RUNNING;
  // Has to equal the heartbeat's ProcessId below. The case that sets the heartbeat's to 99 is
  // judged as the heartbeat of another process, even though its tick is fresh.
  service.ProcessId = 100;
  service.StartType = SERVICE_AUTO_START;
  report.Watchdog.AppIdRegistered = report.Watchdog.LocalServiceRegistered = true;
  report.Watchdog.LocalService = L"NurvoD";
  report.Watchdog.Executable = L"C:\\Halmo\\Halmo_01.exe";
  report.Watchdog.ExecutableExists = report.Watchdog.ExecutableChecked = true;
  HeartbeatFacts& beat = report.Watchdog.Heartbeat;
  // Values that Healthy does not claim, such as the ports probed and the log's write ticks, keep
  // their Has flags unset. They are then unknown, not zero: the performance data prints U for the
  // log's stall and drops.
  beat.KeyFound = beat.HasProcessId = beat.HasSweepCount = beat.HasSweepTime = beat.HasSweepTick = true;
  beat.ProcessId = 100;
  beat.SweepCount = 7;
  // UTC seconds since 1970: 2026-03-15 13:30 UTC. It equals report.Now only in a zone one hour
  // ahead of UTC, so a case that expects a local time from the record sets that time itself.
  beat.LastSweepTime = 1773581400;
  // Milliseconds, about 13.9 hours. It is large enough that the unsigned subtractions in the
  // cases, the largest being 20 minutes or 1200000, do not wrap below zero.
  beat.ReaderTick = 50000000;
  // Five seconds old, which the performance data shows as sweep_age=5s. The limit is 120 s: a case
  // with 120999 ms, still 120 whole seconds, stays OK, and one with 181000 ms is CRITICAL and
  // reads as 3 min ago.
  beat.LastSweepTick = beat.ReaderTick - 5000;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    SiblingFacts& sibling = report.Siblings[i];
    sibling.Row = &WatchedServices[i];
    sibling.Service.Answered = sibling.Service.Installed = true;
    sibling.Service.State = SERVICE_RUNNING;
    // A distinct process for each row, so that a text can be tied to its sibling: row 3 gets 203,
    // the number expected in the next step for Vesk_VididE.
    sibling.Service.ProcessId = 200 + static_cast<DWORD>(i);
    sibling.Service.StartType = SERVICE_DEMAND_START;
    // Two separate facts: Checked says that the port gave an answer, Accepting what it was. An
    // unchecked port makes the result UNKNOWN, a checked one that refuses makes the sibling down.
    sibling.Port.Checked = sibling.Port.Accepting = true;
  }
  report.LogFolder = L"C:\\Halmo\\Log_Vesk_NurvoDServer";
  report.Log.FolderReadable = true;
  report.Log.HasNewest = true;
  report.Log.Newest.Name = L"Vesk_NurvoD_Log_2026031514.txt";
  report.Log.Newest.Hour = Time(2026, 3, 15, 14, 0);
  // Half an hour before Now, from which the text test gets "last written 30 min ago". That alone
  // is no finding, as an hour without entries leaves its file untouched.
  report.Log.Newest.LastWriteLocal = TicksOf(Time(2026, 3, 15, 14, 0));
  report.Log.FilesFound = report.Log.FilesRead = 1;
  // With the list taken and OtherCopies empty, the number of other watchdogs is a known 0. Without
  // this flag the same empty list would mean UNKNOWN.
  report.Watchdog.CopiesListed = true;
  return report;
}

// The watchdog's own record of a sibling's last restart, minutes ago.
void Record(StatusReport& report, const char* name, heartbeat::RestartOutcome outcome, DWORD stopError,
            DWORD startError, long long minutesAgo) {
  // Fills the heartbeat's side of a restart; Restart below fills the log's side. A case calls both
  // with the same minutes when the record is to explain the log's entry, and with different
  // minutes when one is to be newer than the other.
  HeartbeatFacts& beat = report.Watchdog.Heartbeat;
  RestartRecordFacts& record = beat.Restarts[Row(name)];
  record.Present = true;
  record.Outcome = static_cast<DWORD>(outcome);
  record.StopError = stopError;
  record.StartError = startError;
  // The same moment is kept twice, as seconds for the date and as milliseconds for the age. For 20
  // minutes that is 1200 off LastSweepTime and 1200000 off ReaderTick. A case that wants the two
  // to disagree overwrites them afterwards.
  record.Time = beat.LastSweepTime - static_cast<ULONGLONG>(minutesAgo) * 60;
  record.Tick = beat.ReaderTick - static_cast<ULONGLONG>(minutesAgo) * 60000;
}

// UTC seconds since 1970 of a local time.
ULONGLONG UnixSecondsOfLocal(const SYSTEMTIME& local) {
  SYSTEMTIME utc{};
  FILETIME file{};
  // The null zone means the machine's own current zone, so the result follows the machine on which
  // the test runs. A failed conversion gives 0, that is 1970, which shows up as a wrong time in
  // the expected text.
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &file)) return 0;
  // A FILETIME is two 32-bit halves; the high one has to be widened before the shift or its bits
  // would be lost.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  // Divides before it subtracts: the ticks count from 1601, so they first become whole seconds
  // since 1601 and then lose the seconds up to 1970.
  return ticks / heartbeat::kFileTimeTicksPerSecond - heartbeat::kSecondsFrom1601To1970;
}

// Fills the log's side of a restart: count entries of one kind, the last of them minutesAgo before
// Now. A second call for the same sibling adds to its tallies but replaces its last restart.
void Restart(StatusReport& report, const char* name, MessageKind kind, long long minutesAgo, int count = 1) {
  SiblingRestarts& restarts = report.Log.Restarts[Row(name)];
  // The day's tally takes every restart, the window's only those less than 60 minutes old. A
  // restart 12 minutes ago counts in both; one 90 or 120 minutes ago goes to the day alone and
  // leaves the window at 0.
  RestartTally* tallies[] = {&restarts.Day, minutesAgo < 60 ? &restarts.Window : nullptr};
  for (RestartTally* tally : tallies) {
    if (!tally) continue;
    // The kind picks one of three counters, so starts that worked, starts that failed and services
    // that could not be opened stay apart. Another kind would change no tally and still be stored
    // as the last restart.
    if (kind == MessageKind::StartSucceeded) tally->Restarted += count;
    if (kind == MessageKind::StartFailed) tally->RestartFailed += count;
    if (kind == MessageKind::OpenFailed) tally->NotInstalled += count;
  }
  restarts.HasLast = true;
  restarts.LastKind = kind;
  // All of count share this one time; the age in the texts is that of the last. Three restarts
  // with 15 minutes mean that the sibling has been up since 14:15:00.
  restarts.LastTicks = TicksOf(Shifted(report.Now, -minutesAgo));
}

// Leaves Checked set, since a refusal is an answer: the sibling is down, not unknown. The
// service's state is left alone too, so a case that wants a stopped service sets that as well.
void PortRefused(StatusReport& report, const char* name) {
  PortResult& port = report.Siblings[Row(name)].Port;
  port.Accepting = false;
  port.Error = WSAECONNREFUSED;
}

// One state of the report and what has to follow from it. Change gets a report fresh from Healthy
// and runs before Judge, so it sets facts and not results.
struct Case {
  const char* Name;
  std::function<void(StatusReport&)> Change;
  int ExitCode;
  std::wstring Summary;   // the plugin line before " | "
  std::wstring NextStep;  // a part of one of the next steps; empty: none
};

// Takes each case through the same path: facts, Judge, then the exit code, the plugin line, the
// findings' next steps and the text. The exit codes are 0 OK, 1 WARNING, 2 CRITICAL and 3 UNKNOWN.
TEST(StatusReportTest, ExitCodeSummaryAndNextStepFollowEachState) {
  const Case cases[] = {
      {"all well", [](StatusReport&) {}, 0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"restarted 8 min ago", [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartSucceeded, 8); }, 1,
       L"VESK_NURVOD WARNING - VeskD recovered 8 min ago", L"VeskD was restarted at 2026-03-15 14:22:00"},
      {"a self-healed restart 12 min ago is history: OK, with the restart in the counts",
       [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartSucceeded, 12); }, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"a recovered time of its own",
       [](StatusReport& r) {
         // With the default time a restart 8 minutes ago is a warning and one 12 minutes ago is
         // not. Raised to 60, the limit still takes in a restart 50 minutes old.
         r.RecoveredMinutes = 60;
         Restart(r, "VeskD", MessageKind::StartSucceeded, 50);
       },
       1, L"VESK_NURVOD WARNING - VeskD recovered 50 min ago", L"VeskD was restarted"},
      {"no WARNING for a restart that worked",
       [](StatusReport& r) {
         // Zero switches the warning off altogether: even a restart 0 minutes ago, the newest
         // there can be, leaves the result OK.
         r.RecoveredMinutes = 0;
         Restart(r, "VeskD", MessageKind::StartSucceeded, 0);
       },
       0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"a failed restart recorded before the last boot is aged by its time and said to be of that boot",
       [](StatusReport& r) {
         Restart(r, "VeskD", MessageKind::StartFailed, 20);
         Record(r, "VeskD", heartbeat::RestartOutcome::StartFailed, 0, ERROR_SERVICE_REQUEST_TIMEOUT, 20);
         // Its tick is small, of a boot before the reader's: by the ticks it
         // would be a minute old.
         RestartRecordFacts& record = r.Watchdog.Heartbeat.Restarts[Row("VeskD")];
         // Replaces the time that Record counted back from LastSweepTime. Built from local time,
         // it gives the expected 14:10:00 whatever the zone's offset from UTC.
         record.Time = UnixSecondsOfLocal(Shifted(r.Now, -20));
         record.Tick = r.Watchdog.Heartbeat.ReaderTick - 60000;
         // Marks the tick as not comparable with ReaderTick, so the age has to come from Time: 20
         // minutes, not the 1 minute that the 60000 ms between the ticks would give. It also
         // brings the words about the machine's last start.
         record.EarlierBoot = true;
       },
       1, L"VESK_NURVOD WARNING - VeskD restart failed 20 min ago, before the machine last started (start refused: error 1053",
       L"VeskD is up again, but the watchdog's restart of it at 2026-03-15 14:10:00 failed"},
      {"down, its start refused for a missing program: sc qc names its path",
       [](StatusReport& r) {
         // Port refused, service stopped, a failed start in the log and the record of its reason,
         // both 1 minute old. The recorded error 2, file not found, is what turns the next step
         // towards the service's path.
         PortRefused(r, "VeskD");
         r.Siblings[Row("VeskD")].Service.State = SERVICE_STOPPED;
         Restart(r, "VeskD", MessageKind::StartFailed, 1);
         Record(r, "VeskD", heartbeat::RestartOutcome::StartFailed, 0, ERROR_FILE_NOT_FOUND, 1);
       },
       2, L"VESK_NURVOD CRITICAL - VeskD down, restart failed 1 min ago (start refused: error 2 (",
       L"sc qc VeskD shows its path (BINARY_PATH_NAME)"},
      {"down while the watchdog is stopped: start the watchdog",
       [](StatusReport& r) {
         // Two CRITICAL findings, joined by " / " with the watchdog first. The sibling's next step
         // changes as well: without sweeps nothing restarts MarnD, so the step has to name both
         // services.
         r.Watchdog.Service.State = SERVICE_STOPPED;
         PortRefused(r, "MarnD");
         r.Siblings[Row("MarnD")].Service.State = SERVICE_STOPPED;
       },
       2, L"VESK_NURVOD CRITICAL - watchdog not running (stopped) / MarnD down",
       L"sc start MarnD; the watchdog is not running, so no sweep restarts it: start it too, sc start Vesk_NurvoD"},
      {"flapped: up and not restarted for the quiet time",
       [](StatusReport& r) { Restart(r, "MarnD", MessageKind::StartSucceeded, 15, 3); }, 1,
       L"VESK_NURVOD WARNING - MarnD flapped: restarted 3 times in 60 min, up for 15 min",
       L"has been up since 2026-03-15 14:15:00"},
      {"a sweep that probed nothing",
       [](StatusReport& r) {
         // The flag has to go with the number: Healthy has none and is judged OK, whereas a known
         // 0 is CRITICAL although the last sweep is only 5 seconds old.
         r.Watchdog.Heartbeat.HasPortsProbed = true;
         r.Watchdog.Heartbeat.PortsProbed = 0;
       },
       2, L"VESK_NURVOD CRITICAL - watchdog sweeps but probes nothing (no port probed in its last sweep)",
       L"out of handles or memory"},
      {"a sweep that probed some ports",
       [](StatusReport& r) {
         // Fewer than the four watched ports but more than none: a part of the siblings is still
         // watched, so this is a WARNING where 0 is CRITICAL.
         r.Watchdog.Heartbeat.HasPortsProbed = true;
         r.Watchdog.Heartbeat.PortsProbed = 3;
       },
       1, L"VESK_NURVOD WARNING - watchdog probed 3 of 4 ports in its last sweep", L"probed 3 of 4 ports"},
      {"malformed log values",
       [](StatusReport& r) { r.Watchdog.Heartbeat.MalformedLogValues = L"LogEntriesDropped"; }, 1,
       L"VESK_NURVOD WARNING - malformed heartbeat: log values", L"log values LogEntriesDropped are not as"},
      {"log files named for a future hour",
       [](StatusReport& r) { r.Log.FutureFiles = {L"Vesk_NurvoD_Log_2099010100.txt"}; }, 1,
       L"VESK_NURVOD WARNING - log files named for a future hour: 1", L"Vesk_NurvoD_Log_2099010100.txt"},
      {"the log folder does not answer",
       [](StatusReport& r) {
         r.LogAnswered = false;
         r.LogTimedOut = true;
         // Milliseconds here, seconds in the text: 8000 becomes "within 8 s".
         r.LogTimeoutMs = 8000;
         // Drops Healthy's log file and counts, so that the judgement cannot lean on facts of a
         // folder that gave no answer.
         r.Log = LogScanResult();
       },
       3, L"VESK_NURVOD UNKNOWN - log folder not answering within 8 s", L"did not answer within 8 s"},
      {"restarted two hours ago", [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartSucceeded, 120); }, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"not installed: only OpenService errors",
       [](StatusReport& r) {
         PortRefused(r, "MarnD");
         r.Siblings[Row("MarnD")].Service.Installed = false;
         // Thirty entries within the window, yet no flapping: OpenFailed adds to NotInstalled, not
         // to the restarts that worked. The line therefore says that the service is not installed.
         Restart(r, "MarnD", MessageKind::OpenFailed, 1, 30);
       },
       2, L"VESK_NURVOD CRITICAL - MarnD down, not installed", L"MarnD is not installed: install the service MarnD"},
      {"disabled: its start fails every minute",
       [](StatusReport& r) {
         PortRefused(r, "VozurirErodevIzudeva40");
         r.Siblings[Row("VozurirErodevIzudeva40")].Service.State = SERVICE_STOPPED;
         r.Siblings[Row("VozurirErodevIzudeva40")].Service.StartType = SERVICE_DISABLED;
         // Only the log's side, with no call of Record, so the line has to say "reason not
         // recorded". The disabled start type comes from the service's own facts and still leads
         // to the sc config step.
         Restart(r, "VozurirErodevIzudeva40", MessageKind::StartFailed, 0, 45);
       },
       2, L"VESK_NURVOD CRITICAL - VozurirErodevIzudeva40 down, restart failed 0 min ago (reason not recorded) (disabled)",
       L"sc config VozurirErodevIzudeva40 start= demand"},
      {"disabled, with the watchdog's record of why",
       [](StatusReport& r) {
         PortRefused(r, "VozurirErodevIzudeva40");
         r.Siblings[Row("VozurirErodevIzudeva40")].Service.State = SERVICE_STOPPED;
         r.Siblings[Row("VozurirErodevIzudeva40")].Service.StartType = SERVICE_DISABLED;
         Restart(r, "VozurirErodevIzudeva40", MessageKind::StartFailed, 2);
         // The stop error 1062 says only that the service was not running when the watchdog tried
         // to stop it. The reason in the text is the start error, 1058 for a disabled service.
         Record(r, "VozurirErodevIzudeva40", heartbeat::RestartOutcome::StartFailed, ERROR_SERVICE_NOT_ACTIVE,
                ERROR_SERVICE_DISABLED, 2);
       },
       2, L"VESK_NURVOD CRITICAL - VozurirErodevIzudeva40 down, restart failed 2 min ago (start refused: error 1058 (",
       L"sc config VozurirErodevIzudeva40 start= demand"},
      {"up again after a failed restart: what was wrong before is a warning",
       [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartFailed, 5); }, 1,
       L"VESK_NURVOD WARNING - VeskD restart failed 5 min ago (reason not recorded), up now",
       L"VeskD is up again, but the watchdog's restart of it at 2026-03-15 14:25:00 failed"},
      {"up again after a failed restart, with its reason",
       [](StatusReport& r) {
         // The port and the state stay as Healthy set them, so the sibling is up now and the
         // failure is a WARNING. With the record at the same 5 minutes the reason appears in the
         // line and in the next step.
         Restart(r, "VeskD", MessageKind::StartFailed, 5);
         Record(r, "VeskD", heartbeat::RestartOutcome::StartFailed, 0, ERROR_SERVICE_DISABLED, 5);
       },
       1, L"VESK_NURVOD WARNING - VeskD restart failed 5 min ago (start refused: error 1058 (",
       L"failed (start refused: error 1058"},
      {"after a boot: the restart found the sibling already starting",
       [](StatusReport& r) {
         // The stop was refused with 1061 and the start with 1056, already running, and the
         // sibling is up now. Together they mean that it was starting by itself, so the log's
         // failed start is no finding.
         Restart(r, "VeskD", MessageKind::StartFailed, 1);
         Record(r, "VeskD", heartbeat::RestartOutcome::StartFailed, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
                ERROR_SERVICE_ALREADY_RUNNING, 1);
       },
       0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"a start that met the sibling still stopping is a failure",
       [](StatusReport& r) {
         PortRefused(r, "VeskD");
         r.Siblings[Row("VeskD")].Service.State = SERVICE_STOPPED;
         Restart(r, "VeskD", MessageKind::StartFailed, 1);
         // The stop error 0 makes the difference from the case before: the stop was accepted, and
         // the start then met a service still on its way down. That start failed, and the sibling
         // is down now.
         Record(r, "VeskD", heartbeat::RestartOutcome::StartFailed, 0, ERROR_SERVICE_ALREADY_RUNNING, 1);
       },
       2, L"VESK_NURVOD CRITICAL - VeskD down, restart failed 1 min ago (still stopping: start refused: error 1056 (",
       L"it was still stopping: once sc query VeskD says STOPPED, sc start VeskD"},
      {"a stop refused with 1061 and a start with 1056, down now: still stopping",
       [](StatusReport& r) {
         PortRefused(r, "VeskD");
         // The same two errors as after a boot, with the opposite meaning: the service is stopping
         // and its port refuses. The errors alone do not decide; the sibling's present state does.
         r.Siblings[Row("VeskD")].Service.State = SERVICE_STOP_PENDING;
         Restart(r, "VeskD", MessageKind::StartFailed, 1);
         Record(r, "VeskD", heartbeat::RestartOutcome::StartFailed, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
                ERROR_SERVICE_ALREADY_RUNNING, 1);
       },
       2, L"VESK_NURVOD CRITICAL - VeskD down, restart failed 1 min ago (still stopping: start refused: error 1056 (",
       L"it was still stopping"},
      {"the record is newer than the log: a restart that worked",
       [](StatusReport& r) {
         Restart(r, "VeskD", MessageKind::StartFailed, 30);
         // The newer of the two sources is taken as the last restart: the record's success 3
         // minutes ago replaces the log's failure 30 minutes ago. Its stop error 1062 does not
         // turn that success into a failure.
         Record(r, "VeskD", heartbeat::RestartOutcome::Restarted, ERROR_SERVICE_NOT_ACTIVE, 0, 3);
       },
       1, L"VESK_NURVOD WARNING - VeskD recovered 3 min ago", L"VeskD was restarted at"},
      {"a failed restart before the window", [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartFailed, 90); },
       0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"flapping: restarted three times in the window, up between",
       [](StatusReport& r) { Restart(r, "MarnD", MessageKind::StartSucceeded, 1, 3); }, 2,
       L"VESK_NURVOD CRITICAL - MarnD flapping: restarted 3 times in 60 min", L"MarnD starts but does not keep answering"},
      {"flapping and down now",
       [](StatusReport& r) {
         // The line says flapping and adds "down now", where a refused port alone would read
         // "MarnD down": the repeated restarts tell the reader more than the present state does.
         Restart(r, "MarnD", MessageKind::StartSucceeded, 0, 5);
         PortRefused(r, "MarnD");
       },
       2, L"VESK_NURVOD CRITICAL - MarnD flapping: restarted 5 times in 60 min, down now", L"does not keep answering"},
      {"two restarts are not yet flapping",
       [](StatusReport& r) { Restart(r, "MarnD", MessageKind::StartSucceeded, 1, 2); }, 1,
       L"VESK_NURVOD WARNING - MarnD recovered 1 min ago", L"MarnD was restarted"},
      {"a flapping count of its own",
       [](StatusReport& r) {
         // The same two restarts as in the case before, which are a WARNING with the default
         // count. Lowered to 2, the limit makes them flapping, and the next step has to quote the
         // changed number.
         r.FlapCount = 2;
         Restart(r, "MarnD", MessageKind::StartSucceeded, 1, 2);
       },
       2, L"VESK_NURVOD CRITICAL - MarnD flapping: restarted 2 times in 60 min", L"fewer than 2 restarts"},
      {"a second watchdog",
       [](StatusReport& r) { r.Watchdog.OtherCopies.push_back({4242, L"C:\\Temp\\Halmo_01.exe", 0}); }, 1,
       L"VESK_NURVOD WARNING - second watchdog running (process 4242, C:\\Temp\\Halmo_01.exe)",
       L"taskkill /PID 4242 /F, never with /IM"},
      {"the processes cannot be listed",
       [](StatusReport& r) {
         // The empty list of copies proves nothing when it could not be taken. The result is
         // UNKNOWN instead of an OK that rests on no second watchdog having been seen.
         r.Watchdog.CopiesListed = false;
         r.Watchdog.CopiesError = ERROR_ACCESS_DENIED;
       },
       3, L"VESK_NURVOD UNKNOWN - other watchdog copies not checked (error 5", L"run Halmo_Status.exe again"},
      {"log writes stalled",
       [](StatusReport& r) {
         HeartbeatFacts& b = r.Watchdog.Heartbeat;
         b.HasLogLastWriteTick = b.HasLogPendingSinceTick = b.HasLogEntriesDropped = true;
         // The last write is older than the oldest waiting entry, so that entry is still
         // unwritten. The stall runs from the moment it began to wait, 45 s, not from the last
         // write 50 s ago.
         b.LogLastWriteTick = b.ReaderTick - 50000;
         b.LogPendingSinceTick = b.ReaderTick - 45000;
       },
       1, L"VESK_NURVOD WARNING - log writes stalled for 45 s", L"waited 45 s"},
      {"log writes pending, but not for long",
       [](StatusReport& r) {
         HeartbeatFacts& b = r.Watchdog.Heartbeat;
         b.HasLogLastWriteTick = b.HasLogPendingSinceTick = true;
         b.LogLastWriteTick = b.ReaderTick - 50000;
         // One second under the 30 s limit that the performance data shows for log_stall, so the
         // waiting entry is not yet a finding.
         b.LogPendingSinceTick = b.ReaderTick - 29000;
       },
       0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"log pending long ago, but written since",
       [](StatusReport& r) {
         HeartbeatFacts& b = r.Watchdog.Heartbeat;
         b.HasLogLastWriteTick = b.HasLogPendingSinceTick = true;
         b.LogPendingSinceTick = b.ReaderTick - 90000;
         // A write 1 s ago is later than the entry that began to wait 90 s ago, so the log has
         // moved on since. Judged by the pending tick alone, this would be a stall of 90 s.
         b.LogLastWriteTick = b.ReaderTick - 1000;
       },
       0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"log entries dropped",
       [](StatusReport& r) {
         // The flag says that the number was found; the 7 then has to reach both the line and the
         // next step, so that the reader knows how much the log misses.
         r.Watchdog.Heartbeat.HasLogEntriesDropped = true;
         r.Watchdog.Heartbeat.LogEntriesDropped = 7;
       },
       1, L"VESK_NURVOD WARNING - log entries dropped: 7 since the watchdog started", L"misses 7 of the watchdog's entries"},
      {"the log's values of a watchdog that is not the running one are not judged",
       [](StatusReport& r) {
         // The same 7 dropped entries as in the case before, but with the watchdog stopped they
         // are left over from a process that no longer runs. The line names the stop.
         r.Watchdog.Service.State = SERVICE_STOPPED;
         r.Watchdog.Heartbeat.HasLogEntriesDropped = true;
         r.Watchdog.Heartbeat.LogEntriesDropped = 7;
       },
       2, L"VESK_NURVOD CRITICAL - watchdog not running (stopped)", L"sc start Vesk_NurvoD"},
      {"heartbeat time past the year 9999",
       [](StatusReport& r) { r.Watchdog.Heartbeat.LastSweepTime = 253402300800ULL; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (malformed heartbeat: its last sweep time is no date)",
       L"keeps no heartbeat of its own"},
      {"the current log file cannot be read",
       [](StatusReport& r) {
         // The folder was listed and the newest file is known, but its content could not be read:
         // UNKNOWN, since restarts may be written there. Error 32 is a sharing violation, hence
         // the step to close the file.
         r.Log.NewestUnreadable = true;
         r.Log.NewestError = ERROR_SHARING_VIOLATION;
       },
       3, L"VESK_NURVOD UNKNOWN - current log file unreadable (error 32", L"close it"},
      {"stopped, not yet restarted",
       [](StatusReport& r) {
         // Both facts are needed for this text. A stopped service whose port still accepts is the
         // case after this one: there the port belongs to another program.
         PortRefused(r, "MarnD");
         r.Siblings[Row("MarnD")].Service.State = SERVICE_STOPPED;
       },
       2, L"VESK_NURVOD CRITICAL - MarnD down", L"sc start MarnD"},
      {"port held by something that is not the sibling",
       [](StatusReport& r) { r.Siblings[Row("MarnD")].Service.State = SERVICE_STOPPED; }, 2,
       L"VESK_NURVOD CRITICAL - MarnD not running, port 55052 held by another program", L"netstat -ano | findstr :55052"},
      {"port not checked",
       [](StatusReport& r) {
         // A fresh PortResult clears Healthy's Checked and Accepting together. Error 10024, too
         // many open sockets, concerns the checker and not the sibling, so the result is UNKNOWN
         // and not down.
         r.Siblings[Row("MarnD")].Port = PortResult{};
         r.Siblings[Row("MarnD")].Port.Error = WSAEMFILE;
       },
       3, L"VESK_NURVOD UNKNOWN - MarnD port 55052 not checked", L"port 55052 of MarnD could not be checked (error 10024"},
      {"watchdog stopped", [](StatusReport& r) { r.Watchdog.Service.State = SERVICE_STOPPED; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not running (stopped)", L"sc start Vesk_NurvoD"},
      {"watchdog stopped and disabled",
       [](StatusReport& r) {
         r.Watchdog.Service.State = SERVICE_STOPPED;
         // The line stays that of a stopped watchdog; only the next step differs. A disabled
         // service refuses to start, so its start type has to be changed first.
         r.Watchdog.Service.StartType = SERVICE_DISABLED;
       },
       2, L"VESK_NURVOD CRITICAL - watchdog not running (stopped)", L"sc config Vesk_NurvoD start= auto"},
      {"watchdog stopped, its program gone",
       [](StatusReport& r) {
         r.Watchdog.Service.State = SERVICE_STOPPED;
         // The start would fail without the file, so the next step names the missing program and
         // its path rather than only asking for a start.
         r.Watchdog.ExecutableExists = false;
       },
       2, L"VESK_NURVOD CRITICAL - watchdog not running (stopped)",
       L"the service's program C:\\Halmo\\Halmo_01.exe does not exist"},
      {"heartbeat stale", [](StatusReport& r) { r.Watchdog.Heartbeat.LastSweepTick = r.Watchdog.Heartbeat.ReaderTick - 181000; },
       2, L"VESK_NURVOD CRITICAL - watchdog not sweeping (last sweep 3 min ago)", L"taskkill /PID 100 /F"},
      {"heartbeat just inside two minutes",
       [](StatusReport& r) { r.Watchdog.Heartbeat.LastSweepTick = r.Watchdog.Heartbeat.ReaderTick - 120999; }, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"heartbeat of another process", [](StatusReport& r) { r.Watchdog.Heartbeat.ProcessId = 99; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (heartbeat of another process)", L"keeps no heartbeat of its own"},
      {"heartbeat from an earlier boot",
       [](StatusReport& r) { r.Watchdog.Heartbeat.LastSweepTick = r.Watchdog.Heartbeat.ReaderTick + 1; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (heartbeat from an earlier boot)", L"keeps no heartbeat of its own"},
      {"heartbeat missing",
       [](StatusReport& r) {
         // The values and their Has flags from Healthy are still there, so this flag alone has to
         // be enough for "no heartbeat".
         r.Watchdog.Heartbeat.KeyFound = false;
         r.Watchdog.Heartbeat.KeyError = ERROR_FILE_NOT_FOUND;
       },
       2, L"VESK_NURVOD CRITICAL - watchdog not sweeping (no heartbeat)", L"keeps no heartbeat of its own"},
      {"heartbeat without its tick", [](StatusReport& r) { r.Watchdog.Heartbeat.HasSweepTick = false; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (no heartbeat)", L"keeps no heartbeat of its own"},
      {"not registered", [](StatusReport& r) { r.Watchdog.LocalServiceRegistered = false; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not registered as a service", L"re-run \"C:\\Halmo\\Halmo_01.exe\" -Service"},
      {"not installed", [](StatusReport& r) { r.Watchdog.Service.Installed = false; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not installed", L"Halmo_01.exe -Service"},
      {"the manager does not answer",
       [](StatusReport& r) {
         // Installed is false here only because nothing answered. Answered has to be looked at
         // first, or a refused query would be reported as a watchdog that is not installed.
         r.Watchdog.Service.Answered = r.Watchdog.Service.Installed = false;
         r.Watchdog.Service.Error = ERROR_ACCESS_DENIED;
       },
       3, L"VESK_NURVOD UNKNOWN - watchdog state unknown (error 5", L"a user who may query services"},
      {"log unreadable",
       [](StatusReport& r) {
         // An unreadable log hides restarts, and the empty tallies must not pass for a quiet day:
         // UNKNOWN although everything else is up.
         r.Log.FolderReadable = false;
         r.Log.FolderError = ERROR_ACCESS_DENIED;
       },
       3, L"VESK_NURVOD UNKNOWN - log unreadable", L"cannot be read (error 5"},
      {"log unreadable, a sibling down: CRITICAL first",
       [](StatusReport& r) {
         r.Log.FolderReadable = false;
         r.Log.FolderError = ERROR_PATH_NOT_FOUND;
         // The service still runs as process 203; the refused port is enough to call the sibling
         // down. CRITICAL then leads the line and the exit code, and the unreadable log follows
         // after " / ".
         PortRefused(r, "Vesk_VididE");
       },
       2, L"VESK_NURVOD CRITICAL - Vesk_VididE down / log unreadable",
       L"Vesk_VididE runs (process 203) but port 55054 does not accept"},
      {"one down, one recovered",
       [](StatusReport& r) {
         // The restart is set first and still comes second in the line: the findings are ordered
         // by how bad they are. Both next steps are present, and the case looks for the one of the
         // lesser finding.
         Restart(r, "VeskD", MessageKind::StartSucceeded, 8);
         PortRefused(r, "MarnD");
       },
       2, L"VESK_NURVOD CRITICAL - MarnD down / VeskD recovered 8 min ago", L"VeskD was restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StatusReport report = Healthy();
    c.Change(report);
    // Has to come after the facts and before any reading of the results below, since the findings
    // and the exit code are made from the facts as they stand at this call.
    report.Judge();
    EXPECT_EQ(c.ExitCode, report.ExitCode());
    const std::wstring summary = report.PluginSummary();
    // Compared as a beginning, because a case may stop short of the system's own error text, as in
    // "error 1058 (", whose words depend on the machine's language.
    EXPECT_EQ(0u, summary.find(c.Summary)) << Cp949(summary);
    // The plugin line's text keeps what consumers would change.
    EXPECT_EQ(std::wstring::npos, summary.find(L';')) << Cp949(summary);
    std::vector<std::wstring> steps;
    // Collects the steps of the findings that belong to the current check. Each finding needs a
    // step and a code, so a new kind of finding that lacks either fails here in the first case
    // that raises it.
    for (const Finding* finding : report.CheckFindings()) {
      EXPECT_FALSE(finding->NextSteps.empty()) << Cp949(finding->Text);
      EXPECT_NE(std::wstring(), finding->Code);
      steps.insert(steps.end(), finding->NextSteps.begin(), finding->NextSteps.end());
    }
    if (c.NextStep.empty()) {
      // As each finding has to carry a step, no steps at all also means no findings at all.
      EXPECT_TRUE(steps.empty()) << Cp949(steps.empty() ? L"" : steps[0]);
    } else {
      bool found = false;
      // One matching step is enough, whichever finding it belongs to.
      for (const std::wstring& step : steps) found = found || Contains(step, c.NextStep);
      EXPECT_TRUE(found) << Cp949(RenderText(report));
      // One line for each state that is not OK.
      EXPECT_LE(steps.size(), 2u);
    }
    // Never "restarted" for a sibling the watchdog could not start.
    if (c.ExitCode == 2 && !Contains(c.Summary, L"recovered")) {
      // The beginning of the line was compared above; this looks at the rest of it as well. The
      // case that expects a recovered sibling beside one that is down is left out by the
      // condition.
      EXPECT_FALSE(Contains(summary, L"recovered"));
    }
    const std::wstring text = RenderText(report);
    // The text begins with the plugin line, followed by " | " and the performance data. That data
    // starts with restarts= because these cases keep the check that covers everything.
    EXPECT_EQ(0u, text.find(summary + L" | restarts=")) << Cp949(text);
  }
}

// Goes through the scopes with one report, so facts set for an earlier step stay for the later
// ones. A value is label=value;warning;critical;minimum;maximum, and U stands for unknown.
TEST(StatusReportTest, PerformanceDataCountsTheWindowAndSaysUnknown) {
  StatusReport report = Healthy();
  // Three kinds on three siblings, so that no counter can stand in for another: one restart, three
  // failures to open and two failed starts give restarts=1, not_installed=3 and failed_restarts=2.
  // The two refused ports give siblings_down=2 of at most 4.
  Restart(report, "VeskD", MessageKind::StartSucceeded, 12);
  Restart(report, "MarnD", MessageKind::OpenFailed, 1, 3);
  Restart(report, "Vesk_VididE", MessageKind::StartFailed, 2, 2);
  PortRefused(report, "MarnD");
  PortRefused(report, "Vesk_VididE");
  report.Judge();
  EXPECT_EQ(L"restarts=1;;;0 failed_restarts=2;;;0 not_installed=3;;;0 siblings_down=2;;;0;4 sweep_age=5s;;120;0 "
            L"sweeps=7c;;;0 log_stall=U;30;;0 log_dropped=U;;;0 other_watchdogs=0;0;;0",
            report.PerformanceData());
  // With their flags set the two log values change from U to numbers: 40000 ms becomes
  // log_stall=40s, and the drops become 4c, c marking a counter.
  report.Watchdog.Heartbeat.HasLogEntriesDropped = report.Watchdog.Heartbeat.HasLogPendingSinceTick = true;
  report.Watchdog.Heartbeat.LogEntriesDropped = 4;
  report.Watchdog.Heartbeat.LogPendingSinceTick = report.Watchdog.Heartbeat.ReaderTick - 40000;
  // A new scope takes effect through another Judge. The counts of the siblings are gone from the
  // line, and the watchdog's own values stay.
  report.Check = CheckScope::Watchdog;
  report.Judge();
  EXPECT_EQ(L"sweep_age=5s;;120;0 sweeps=7c;;;0 log_stall=40s;30;;0 log_dropped=4c;;;0 other_watchdogs=0;0;;0",
            report.PerformanceData());
  report.Check = CheckScope::Sibling;
  // The scope needs its row. The values are now MarnD's alone: its port refuses, and its last
  // attempt 1 minute ago gives last_restart_age=60s, with the three failures to open unchanged.
  report.CheckRow = Row("MarnD");
  report.Judge();
  EXPECT_EQ(L"port_accepting=0;;;0;1 restarts=0;;2;0 failed_restarts=0;;;0 not_installed=3;;;0 last_restart_age=60s;;;0",
            report.PerformanceData());

  // The tallies and the heartbeat still hold their numbers, but their sources no longer count: an
  // unreadable log makes the three restart values U, a stopped watchdog the sweep and log values.
  // siblings_down stays 2, as it comes from the ports.
  report.Log.FolderReadable = false;
  report.Watchdog.Service.State = SERVICE_STOPPED;
  report.Check = CheckScope::All;
  report.Judge();
  EXPECT_EQ(L"restarts=U;;;0 failed_restarts=U;;;0 not_installed=U;;;0 siblings_down=2;;;0;4 sweep_age=U;;120;0 "
            L"sweeps=U;;;0 log_stall=U;30;;0 log_dropped=U;;;0 other_watchdogs=0;0;;0",
            report.PerformanceData());
}

// The per-sibling table: start type (disabled included), last restart with
// its outcome, the three counts in the window and the day; columns aligned
// also when the counts are lower bounds.
TEST(StatusReportTest, TextShowsEachSiblingAlignedEvenWithAtLeast) {
  // Runs twice because lower bounds put "at least " before the counts and so widen the cells,
  // which is where a fixed column width would slip.
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "lower bounds");
    StatusReport report = Healthy();
    report.Log.CountsComplete = complete;
    // Twenty failures, the last at 14:27:00, within both the window and the day, so the row reads
    // 20 / 20. It has the longest name and the widest counts and so strains the alignment most.
    Restart(report, "VozurirErodevIzudeva40", MessageKind::StartFailed, 3, 20);
    report.Siblings[Row("VozurirErodevIzudeva40")].Service.StartType = SERVICE_DISABLED;
    report.Siblings[Row("VozurirErodevIzudeva40")].Service.State = SERVICE_STOPPED;
    PortRefused(report, "VozurirErodevIzudeva40");
    report.Judge();
    StatusRun run{0, RenderText(report), L""};
    const std::vector<std::wstring> lines = run.Lines();
    size_t header = 0;
    while (header < lines.size() && lines[header].find(L"  Windows service  ") != 0) ++header;
    // The four siblings' rows follow the header. This has to stop the test if they are missing,
    // because the loop below indexes these lines.
    ASSERT_LT(header + 4, lines.size()) << Cp949(run.Output);
    const std::wstring& head = lines[header];
    // The header's words mark where the columns begin. "restarted" is found in neither "last
    // restart" nor "restart failed", so each search meets its own heading.
    const size_t lastColumn = head.find(L"last restart"), restartedColumn = head.find(L"restarted"),
                 failedColumn = head.find(L"restart failed"), notInstalledColumn = head.find(L"not installed");
    ASSERT_NE(std::wstring::npos, notInstalledColumn);
    for (size_t i = header + 1; i <= header + 4; ++i) {
      const std::wstring& line = lines[i];
      for (size_t column : {lastColumn, restartedColumn, failedColumn, notInstalledColumn}) {
        ASSERT_LT(column, line.size()) << Cp949(line);
        // A cell has to begin exactly under its heading, with two blanks before it. A cell grown
        // too wide pushes the next one to the right and fails one of these two checks.
        EXPECT_NE(L' ', line[column]) << Cp949(head) << "\n" << Cp949(line);
        EXPECT_EQ(L"  ", line.substr(column - 2, 2)) << Cp949(head) << "\n" << Cp949(line);
      }
    }
    const std::wstring box = LineStartingWith(run, L"VozurirErodevIzudeva40 ");
    const std::wstring atLeast = complete ? L"" : L"at least ";
    EXPECT_TRUE(Contains(box, L"2026-03-15 14:27:00 (3 min ago), restart failed")) << Cp949(box);
    EXPECT_TRUE(Contains(box, atLeast + L"20 / " + atLeast + L"20")) << Cp949(box);
    // The sibling's state is on a line of its own that begins with the port. It shows the failed
    // restart, the service's state and the start type side by side.
    const std::wstring state = LineStartingWith(run, L"55053 ");
    EXPECT_TRUE(Contains(state, L"  restart failed  ")) << Cp949(state);
    EXPECT_TRUE(Contains(state, L"  stopped  ")) << Cp949(state);
    EXPECT_TRUE(Contains(state, L"  disabled  ")) << Cp949(state);
    EXPECT_TRUE(Contains(LineStartingWith(run, L"55051 "), L"  manual  "));
    // Holds in both directions: the note has to be there for lower bounds and must be absent when
    // the counts are complete.
    EXPECT_EQ(complete, !Contains(run.Output, L"(lower bounds: some of the day's log was not read whole)"));
    EXPECT_TRUE(Contains(LineStartingWith(run, L"VeskD "), L"none in 24 h"));
    EXPECT_EQ(L"newest file   C:\\Halmo\\Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2026031514.txt: opened in the hour "
              L"2026-03-15 14:00, 0 bytes, last written 30 min ago",
              LineStartingWith(run, L"newest file"));
  }
}

// "an empty file is a healthy hour" only when there was a file, and it was
// empty.
TEST(StatusReportTest, NoEntriesIsHealthyOnlyWhenAnEmptyFileWasRead) {
  // The number of bytes read tells the two files without entries apart: 0 is an empty file, 40 a
  // file with content of which no line was an entry.
  struct {
    const char* Name;
    bool HasFile;
    ULONGLONG BytesRead;
    const wchar_t* Line;  // expected; empty: no such line
  } cases[] = {
      {"no file at all", false, 0, L""},
      {"an empty file", true, 0, L"no entries (an empty file is a healthy hour)"},
      {"a file of malformed lines", true, 40, L"no entries could be read (see the notes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StatusReport report = Healthy();
    report.Log.HasNewest = c.HasFile;
    // The counts have to agree with HasNewest, or the report would describe a folder that cannot
    // exist.
    report.Log.FilesFound = report.Log.FilesRead = c.HasFile ? 1 : 0;
    report.Log.BytesRead = c.BytesRead;
    report.Judge();
    const StatusRun run{0, RenderText(report), L""};
    // In the first case the expected text is empty, which LineStartingWith has to give when no
    // line begins so.
    EXPECT_EQ(c.Line, LineStartingWith(run, L"no entries")) << Cp949(run.Output);
    if (!c.HasFile) {
      EXPECT_EQ(L"newest file   none: the folder holds no log file", LineStartingWith(run, L"newest file"));
    }
  }
}

// Looks for pieces of the JSON text instead of parsing it, so the spacing, the commas and the
// indentation in the expected pieces count as well.
TEST(StatusReportTest, JsonHasItsSchemaVersionEnumerationsIsoTimesAndErrorTexts) {
  StatusReport report = Healthy();
  Restart(report, "MarnD", MessageKind::OpenFailed, 1, 3);
  // Makes MarnD the finding of the report, with code, service and text, while the watchdog goes on
  // sweeping. The JSON thus shows a CRITICAL and a healthy part at once.
  report.Siblings[Row("MarnD")].Service.Installed = false;
  PortRefused(report, "MarnD");
  // Has to appear as countsAreLowerBounds, so that a program reading the counts does not take them
  // for exact.
  report.Log.CountsComplete = false;
  report.Judge();
  const std::wstring json = RenderJson(report);
  for (const wchar_t* field : {
           L"\"schemaVersion\": 2,", L"\"status\": \"critical\",", L"\"exitCode\": 2,", L"\"check\": \"all\",",
           L"\"code\": \"siblingNotInstalled\",", L"\"service\": \"MarnD\",\n      \"text\": \"MarnD down, not installed\",",
           L"\"summary\": \"VESK_NURVOD CRITICAL - MarnD down, not installed\",", L"\"windowMinutes\": 60,",
           L"\"state\": \"sweeping\",", L"\"serviceState\": \"running\",", L"\"startType\": \"automatic\",",
           L"\"state\": \"notInstalled\",", L"\"state\": \"current\",", L"\"sweepCount\": 7,", L"\"ageSeconds\": 5,",
           L"\"staleAfterSeconds\": 120,", L"\"countsAreLowerBounds\": true,", L"\"outcome\": \"openServiceFailed\"",
           L"\"openServiceFailed\": 3", L"\"portError\": {", L"\"number\": 10061,",
       }) {
    EXPECT_TRUE(Contains(json, field)) << Cp949(field) << "\n" << Cp949(json);
  }
  // Every time with its UTC offset (or Z).
  const std::wregex time(L"\"(time|lastSweepTime|hour|lastWritten)\": \"([^\"]*)\"");
  // Milliseconds are required, and so is a Z or an offset such as +01:00. A local time without its
  // offset could not be placed by a reader in another zone.
  const std::wregex iso(L"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}(Z|[+-]\\d{2}:\\d{2})");
  size_t times = 0;
  for (auto it = std::wsregex_iterator(json.begin(), json.end(), time); it != std::wsregex_iterator(); ++it, ++times) {
    // Group 2 is the value without its quotation marks; regex_match needs the whole of it to fit,
    // so nothing may follow the offset.
    EXPECT_TRUE(std::regex_match((*it)[2].str(), iso)) << Cp949((*it)[0].str());
  }
  // Without this the loop would also pass if it found no times at all, for instance after a field
  // was renamed.
  EXPECT_GE(times, 5u);
  // The refused port's error with the system's text beside its number.
  EXPECT_TRUE(std::regex_search(json, std::wregex(L"\"number\": 10061,\\s*\"message\": \""))) << Cp949(json);
}

// One check per thing: a sibling's check goes CRITICAL while the
// watchdog's stays OK, and the other way round; each has its own summary.
TEST(StatusReportTest, EachCheckJudgesItsOwnThingAlone) {
  // The same change appears under different scopes, so the table shows both where a fault is
  // reported and where it must not be. Sibling is null for the watchdog's check.
  struct {
    const char* Name;
    std::function<void(StatusReport&)> Change;
    CheckScope Check;
    const char* Sibling;
    int ExitCode;
    const wchar_t* Summary;
  } cases[] = {
      {"MarnD down: its check", [](StatusReport& r) { PortRefused(r, "MarnD"); }, CheckScope::Sibling, "MarnD", 2,
       L"VESK_NURVOD CRITICAL - MarnD down"},
      {"MarnD down: the watchdog's check", [](StatusReport& r) { PortRefused(r, "MarnD"); }, CheckScope::Watchdog,
       nullptr, 0, L"VESK_NURVOD OK - watchdog sweeping"},
      {"MarnD down: another sibling's check", [](StatusReport& r) { PortRefused(r, "MarnD"); }, CheckScope::Sibling,
       "VeskD", 0, L"VESK_NURVOD OK - VeskD up"},
      {"watchdog stopped: its check", [](StatusReport& r) { r.Watchdog.Service.State = SERVICE_STOPPED; },
       CheckScope::Watchdog, nullptr, 2, L"VESK_NURVOD CRITICAL - watchdog not running (stopped)"},
      {"watchdog stopped: a sibling's check", [](StatusReport& r) { r.Watchdog.Service.State = SERVICE_STOPPED; },
       CheckScope::Sibling, "MarnD", 0, L"VESK_NURVOD OK - MarnD up"},
      {"a second watchdog belongs to the watchdog's check",
       [](StatusReport& r) { r.Watchdog.OtherCopies.push_back({77, L"C:\\Halmo_01.exe", 0}); }, CheckScope::Sibling,
       "MarnD", 0, L"VESK_NURVOD OK - MarnD up"},
      {"the log unreadable leaves each sibling's restarts unknown",
       [](StatusReport& r) {
         // The restarts of MarnD are read from the log, so its own check cannot be OK without it,
         // although its service and port are fine.
         r.Log.FolderReadable = false;
         r.Log.FolderError = ERROR_ACCESS_DENIED;
       },
       CheckScope::Sibling, "MarnD", 3, L"VESK_NURVOD UNKNOWN - log unreadable"},
      {"the log unreadable is not the watchdog's finding",
       [](StatusReport& r) {
         // The same facts as in the case before, seen from the watchdog's check: its state and
         // heartbeat do not come from the log, so it stays OK.
         r.Log.FolderReadable = false;
         r.Log.FolderError = ERROR_ACCESS_DENIED;
       },
       CheckScope::Watchdog, nullptr, 0, L"VESK_NURVOD OK - watchdog sweeping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StatusReport report = Healthy();
    c.Change(report);
    report.Check = c.Check;
    // The watchdog's check has no row and gets -1. Both scope and row have to be set before Judge.
    report.CheckRow = c.Sibling ? Row(c.Sibling) : -1;
    report.Judge();
    EXPECT_EQ(c.ExitCode, report.ExitCode());
    // Compared whole, unlike in the long table of cases above: a further finding after " / " would
    // also fail.
    EXPECT_EQ(c.Summary, report.PluginSummary());
    const std::wstring json = RenderJson(report);
    // The JSON names the check by the sibling's service name or by "watchdog". The name is widened
    // character by character, which holds for plain ASCII names such as these.
    EXPECT_TRUE(Contains(json, L"\"check\": \"" + (c.Sibling ? std::wstring(c.Sibling, c.Sibling + strlen(c.Sibling))
                                                                 : std::wstring(L"watchdog")) + L"\",")) << Cp949(json);
  }
}

}  // namespace

// failed_restarts and the table's column count what the findings call a
// failed restart: a start that found the sibling already starting is none.
TEST(StatusReportTest, AStartThatFoundTheSiblingStartingIsNoFailedRestartInTheCounts) {
  StatusReport report = Healthy();
  // Restart adds 1 to VeskD's failed starts in the log's tallies, so the expected 0 can only come
  // from Judge, which has to set this start aside on the strength of the record below.
  Restart(report, "VeskD", MessageKind::StartFailed, 1);
  Record(report, "VeskD", heartbeat::RestartOutcome::StartFailed, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
         ERROR_SERVICE_ALREADY_RUNNING, 1);
  // The counterpart without a record: nothing explains this failure away, so it stays counted.
  // Together the two siblings give failed_restarts=1 and not 2.
  Restart(report, "MarnD", MessageKind::StartFailed, 2);
  report.Judge();
  // The WARNING is MarnD's: it is up again after a failed restart. VeskD alone would leave the
  // report OK.
  EXPECT_EQ(CheckState::Warning, report.Overall) << Cp949(report.PluginSummary());
  EXPECT_EQ(0u, report.PerformanceData().find(L"restarts=0;;;0 failed_restarts=1;;;0 ")) << Cp949(report.PerformanceData());
  const std::wstring text = RenderText(report);
  // The three pairs are restarted, restart failed and not installed, each as window / day. VeskD's
  // middle pair is 0 / 0 although the log holds an entry, and its outcome is worded differently
  // from a failure.
  EXPECT_TRUE(std::regex_search(text, std::wregex(L"\n  VeskD +[^\r\n]*already starting or running +0 / 0 +0 / 0 +0 / 0")))
      << Cp949(text);
  EXPECT_TRUE(std::regex_search(text, std::wregex(L"\n  MarnD +[^\r\n]*restart failed +0 / 0 +1 / 1 +0 / 0"))) << Cp949(text);
}

// A start failure's meaning follows the reason that the watchdog recorded
// for it; one the record does not cover keeps the catalogue's.
TEST(StatusReportTest, AStartFailuresMeaningIsItsRecordedReason) {
  StatusReport report = Healthy();
  // Only the watchdog's record, with nothing in the log's tallies: the last restart that Judge
  // works out below therefore comes from the record.
  Record(report, "VeskD", heartbeat::RestartOutcome::StartFailed, 0, ERROR_FILE_NOT_FOUND, 0);
  report.Judge();
  LogEntryView recorded{};
  recorded.Message = {MessageKind::StartFailed, &WatchedServices[Row("VeskD")]};
  // Half a second after the recorded restart. The log's entry and the record are not written at
  // the same instant, so the match has to allow a small distance. LastRestart is filled by Judge,
  // which is why that call comes first.
  recorded.Ticks = report.Siblings[Row("VeskD")].LastRestart.LocalTicks + kTicksPerSecond / 2;
  EXPECT_EQ(0u, EntryMeaning(report, recorded).find(L"the start request failed: start refused: error 2 ("))
      << Cp949(EntryMeaning(report, recorded));
  LogEntryView older = recorded;
  // One minute earlier is another attempt of the same sibling with the same message. The record
  // holds only the last restart, so its reason must not be lent to this one, and the general
  // meaning is expected.
  older.Ticks -= 60 * kTicksPerSecond;
  EXPECT_EQ(std::wstring(MessageMeaning(MessageKind::StartFailed)), EntryMeaning(report, older));
}
