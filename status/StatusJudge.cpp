/*
 * Turns the gathered facts into findings, each with a check state, a summary text and a next step,
 * and into one overall state. Judge drives it: the watchdog first, then the log, then the
 * siblings, whose next steps depend on the watchdog's state already being settled. A finding is
 * mostly made by a table row, whose two functions build its texts from a words struct that refers
 * back into the report. The findings are then sorted by severity, and those in the checked scope
 * decide Overall. The services, ports, heartbeat, log facts and the local time Now must be filled
 * in before Judge is called.
 */
#include "status/StatusReport.h"

#include <algorithm>
#include <iterator>

#include "status/SystemMessage.h"
#include "status/TimeText.h"
#include "watchdog/HeartbeatKey.h"

namespace {

// Rounds down to whole minutes and takes a negative age, as a clock set back can give, as 0: 179
// seconds read "2 min", 59 read "0 min".
std::wstring MinutesText(long long seconds) { return std::to_wstring(seconds < 0 ? 0 : seconds / 60) + L" min"; }

std::wstring LocalMinute(ULONGLONG ticks) { return FormatLocalTime(TicksToTime(ticks)).substr(0, 19); }

// Turns the watchdog's own record into restart facts. With no record, a time that does not convert
// or an outcome number outside the known ones, it returns empty facts; JudgeLastRestart sees Has
// unset and falls back to the log.
LastRestartFacts FromRecord(const RestartRecordFacts& record, ULONGLONG readerTick, ULONGLONG nowLocal) {
  LastRestartFacts last;
  if (!record.Present || !LocalTicksFromUnixSeconds(record.Time, &last.LocalTicks)) return LastRestartFacts();
  // The outcome is a raw number from the heartbeat, so a value that matches no enumerator must be
  // expected; the default case drops such a record whole instead of guessing a result.
  switch (static_cast<heartbeat::RestartOutcome>(record.Outcome)) {
    case heartbeat::RestartOutcome::Restarted: last.Result = RestartResult::Restarted; break;
    case heartbeat::RestartOutcome::StartFailed:
      // The stop refused and the start "already running": the sibling was on
      // its way up (after a boot, or started by hand meanwhile), unless it is
      // down now (JudgeSibling: it was still stopping). After a stop that was
      // accepted the same start error means it was still stopping.
      last.Result = record.StartError == ERROR_SERVICE_ALREADY_RUNNING && record.StopError != 0
                        ? RestartResult::AlreadyRunning
                        : RestartResult::Failed;
      break;
    case heartbeat::RestartOutcome::OpenFailed:
      // Only the error for a service that does not exist means not installed. Another refusal to
      // open it, such as access denied, counts as a failed restart, because the sibling may well
      // be there.
      last.Result = record.StartError == ERROR_SERVICE_DOES_NOT_EXIST ? RestartResult::NotInstalled
                                                                      : RestartResult::Failed;
      break;
    case heartbeat::RestartOutcome::ManagerUnavailable: last.Result = RestartResult::Failed; break;
    default: return LastRestartFacts();
  }
  // Has is set only after the early returns, so half-filled facts can't pass as a restart.
  // FromHeartbeat goes with it and tells the later steps that the error codes below can be used.
  last.Has = last.FromHeartbeat = true;
  last.Outcome = record.Outcome;
  last.StopError = record.StopError;
  last.StartError = record.StartError;
  // The age from the ticks when they are of this boot: a clock set back or
  // forth does not move it. A record of an earlier boot has only its time.
  last.EarlierBoot = record.EarlierBoot || !TickFromThisBoot(record.Tick, readerTick);
  // The ticks count milliseconds: a record at 500000 read at 680000 is 180 seconds old. The
  // subtraction is unsigned, so a record tick above readerTick must not reach it; such a
  // difference would wrap to a huge age.
  last.AgeSeconds = last.EarlierBoot ? SecondsBetween(last.LocalTicks, nowLocal)
                                     : static_cast<long long>((readerTick - record.Tick) / 1000);
  return last;
}

// The next step for a restart that failed, by its recorded reason.
std::wstring FailedRestartStep(const LastRestartFacts& last, const std::wstring& name, const std::wstring& reason) {
  const std::wstring failed =
      L"the watchdog's restart of " + name + L" at " + LocalMinute(last.LocalTicks) + L" failed (" + reason + L")";
  const std::wstring start = L", then sc start " + name;
  // Only a record brings the start's error code. Facts from the log leave StartError unset, so
  // they skip the switch and get the general step at the end, as does a code with no case here.
  if (last.FromHeartbeat) {
    switch (last.StartError) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_EXE_FORMAT:
        return failed + L": its program is missing or no program: sc qc " + name +
               L" shows its path (BINARY_PATH_NAME): put the program back there or correct the path" + start;
      case ERROR_SERVICE_REQUEST_TIMEOUT:
        return failed + L": " + name + L" did not report its start in time: see its own logs and the system's event log" +
               start;
      case ERROR_SERVICE_LOGON_FAILED:
        return failed + L": its account could not log on: correct its account or password (sc qc " + name +
               L" names the account)" + start;
      case ERROR_ACCESS_DENIED:
        return failed + L": the watchdog may not start it: see the service's security (sc sdshow " + name + L")" + start;
      // Two ways lead here: the stop was accepted and the start then came too early, or the stop
      // was refused and JudgeLastRestart found the port closed. The usual ending is left off,
      // because sc start works only once the service has stopped, and this text says so in that
      // order.
      case ERROR_SERVICE_ALREADY_RUNNING:
        return failed + L": it was still stopping: once sc query " + name + L" says STOPPED, sc start " + name +
               L"; one that stays STOP_PENDING hangs in its stop: see its own logs";
      default: break;
    }
  }
  return failed + L": see sc query " + name + L" and the system's event log" + start;
}

// The log knows when a restart was and how it ended, but not why, so FromHeartbeat and the error
// codes keep their defaults. The age comes from local times alone, so unlike a record's tick-based
// age it moves when the clock is changed.
LastRestartFacts FromLog(const SiblingRestarts& restarts, ULONGLONG nowLocal) {
  LastRestartFacts last;
  if (!restarts.HasLast) return last;
  last.Has = true;
  last.LocalTicks = restarts.LastTicks;
  last.AgeSeconds = SecondsBetween(restarts.LastTicks, nowLocal);
  // OpenFailed becomes NotInstalled for want of an error code that would tell more; JudgeSibling
  // corrects this when the service is installed now. A kind other than these two counts as a
  // failed restart.
  last.Result = restarts.LastKind == MessageKind::StartSucceeded ? RestartResult::Restarted
                : restarts.LastKind == MessageKind::OpenFailed   ? RestartResult::NotInstalled
                                                                 : RestartResult::Failed;
  return last;
}

// What a sibling's finding says, from its facts: the words its texts share.
struct SiblingWords {
  // The references point into the report and its sibling facts, so a SiblingWords must not outlive
  // them. JudgeSibling builds one, makes the finding's texts from it and lets it go.
  const StatusReport& Report;
  const SiblingFacts& Sibling;
  const LastRestartFacts& Last;
  std::wstring Name;
  std::wstring Port;
  std::wstring Ago;     // "3 min ago", and whether before the machine last started
  std::wstring Reason;  // the last restart's, as RestartReason gives it
  std::wstring Enable;  // the step for a disabled sibling
  std::wstring NoSweep;  // the step's end where the watchdog does not sweep
  // False for a service that is not installed, whatever its StartType holds, so the advice to
  // enable it is kept for a service that exists.
  bool Disabled;
  bool Watching;  // the watchdog sweeps
};

// Needs the sibling's LastRestart and the watchdog's State to be settled. The struct is filled by
// position, so the values must follow the order of its fields: two strings swapped would still
// compile and put the wrong words into the texts. Ago and Reason are built even when there was no
// last restart; a text that can meet that case has to test Last.Has first.
SiblingWords WordsFor(const StatusReport& report, const SiblingFacts& sibling) {
  const LastRestartFacts& last = sibling.LastRestart;
  const std::wstring name = WidenAscii(sibling.Row->ServiceName);
  const WatchdogFacts& watchdog = report.Watchdog;
  return SiblingWords{
      report,
      sibling,
      last,
      name,
      std::to_wstring(sibling.Row->Port),
      MinutesText(last.AgeSeconds) + L" ago" + (last.EarlierBoot ? L", before the machine last started" : L""),
      RestartReason(last),
      name + L" is disabled, so the watchdog cannot start it: sc config " + name + L" start= demand, then sc start " +
          name + L" (or leave it disabled on purpose)",
      // Where the watchdog does not sweep, no sweep restarts a sibling.
      L"; the watchdog is " + std::wstring(NameOf(watchdog.State).Text) + L", so no sweep restarts it: " +
          (watchdog.State == WatchdogState::NotRunning ? L"start it too, sc start " + watchdog.Name
                                                       : std::wstring(L"see the watchdog's own next step")),
      sibling.Service.Installed && sibling.Service.StartType == SERVICE_DISABLED,
      watchdog.State == WatchdogState::Sweeping};
}

// A sibling's findings, one row for each state but Up: the state it stands
// for, its check state, its stable code, its summary text and its next step.
struct SiblingFindingRow {
  SiblingState Kind;
  CheckState State;
  const wchar_t* Code;
  // Plain function pointers, which a lambda converts to only when it captures nothing. What a text
  // needs must therefore come in through the words struct.
  std::wstring (*Text)(const SiblingWords& w);
  std::wstring (*Step)(const SiblingWords& w);
};

// JudgeSibling finds the row by Kind, so the order here does not matter. A state with no row
// yields no finding and leaves Overall untouched; a second row for the same state would add a
// second finding.
const SiblingFindingRow kSiblingFindings[] = {
    {SiblingState::Recovered, CheckState::Warning, L"siblingRecovered",
     [](const SiblingWords& w) { return w.Name + L" recovered " + (w.Last.Has ? w.Ago : std::wstring(L"within the window")); },
     [](const SiblingWords& w) {
       // The time is left out when no last restart is known, as LocalTicks would then hold no real
       // time.
       return w.Name + L" was restarted" + (w.Last.Has ? L" at " + LocalMinute(w.Last.LocalTicks) : std::wstring()) +
              L": see its own logs for why it stopped";
     }},
    {SiblingState::RestartFailedUpNow, CheckState::Warning, L"siblingRestartFailedUpNow",
     [](const SiblingWords& w) { return w.Name + L" restart failed " + w.Ago + L" (" + w.Reason + L"), up now"; },
     [](const SiblingWords& w) {
       return w.Name + L" is up again, but the watchdog's restart of it at " + LocalMinute(w.Last.LocalTicks) +
              L" failed (" + w.Reason + L"): the state clears when the window has passed or at the watchdog's next restart of it";
     }},
    {SiblingState::RestartFailed, CheckState::Critical, L"siblingRestartFailed",
     [](const SiblingWords& w) {
       // A restart known from the log alone has no error code to explain it, so the disabled start
       // type is named here. With a record, RestartReason has the codes to work from.
       return w.Name + L" down, restart failed " + w.Ago + L" (" + w.Reason + L")" +
              (w.Disabled && !w.Last.FromHeartbeat ? L" (disabled)" : L"");
     },
     [](const SiblingWords& w) {
       // The conditional binds more loosely than the plus, so NoSweep is added to the
       // failed-restart step only. A disabled sibling gets the enabling step by itself, since
       // neither a sweep nor sc start can start it before that.
       return w.Disabled ? w.Enable : FailedRestartStep(w.Last, w.Name, w.Reason) + (w.Watching ? L"" : w.NoSweep);
     }},
    {SiblingState::Flapped, CheckState::Warning, L"siblingFlapped",
     [](const SiblingWords& w) {
       // PickSiblingState gives Flapped only with quiet set, and quiet requires a known last
       // restart, so the age is real here.
       return w.Name + L" flapped: restarted " + std::to_wstring(w.Sibling.Restarted) + L" times in " +
              std::to_wstring(w.Report.WindowMinutes) + L" min, up for " + MinutesText(w.Last.AgeSeconds);
     },
     [](const SiblingWords& w) {
       // The state ends by restarts ageing out of the window: with a flapping count of 3 and three
       // restarts counted, it clears as soon as the oldest drops out and two are left.
       return w.Name + L" was restarted " + std::to_wstring(w.Sibling.Restarted) + L" times within " +
              std::to_wstring(w.Report.WindowMinutes) + L" min and has been up since " + LocalMinute(w.Last.LocalTicks) +
              L": see its own logs for why it kept stopping (the state clears once fewer than " +
              std::to_wstring(w.Report.FlapCount) + L" restarts lie in the window)";
     }},
    {SiblingState::Flapping, CheckState::Critical, L"siblingFlapping",
     [](const SiblingWords& w) {
       // Flapping covers both an open and a closed port, so the text adds whether the sibling is
       // down at this moment.
       return w.Name + L" flapping: restarted " + std::to_wstring(w.Sibling.Restarted) + L" times in " +
              std::to_wstring(w.Report.WindowMinutes) + L" min" + (w.Sibling.Port.Accepting ? L"" : L", down now");
     },
     [](const SiblingWords& w) {
       return w.Name + L" starts but does not keep answering on port " + w.Port +
              L", so the watchdog restarts it every minute: see its own logs and its configuration (once it has been up for " +
              std::to_wstring(StatusReport::kFlapQuietSeconds / 60) +
              L" min with no restart it is flapped, a WARNING, until fewer than " + std::to_wstring(w.Report.FlapCount) +
              L" restarts lie in the window)";
     }},
    {SiblingState::NotInstalled, CheckState::Critical, L"siblingNotInstalled",
     [](const SiblingWords& w) { return w.Name + L" down, not installed"; },
     [](const SiblingWords& w) {
       return w.Name + L" is not installed: install the service " + w.Name +
              L" (the watchdog cannot start a service that does not exist)";
     }},
    {SiblingState::Down, CheckState::Critical, L"siblingDown",
     [](const SiblingWords& w) { return w.Name + L" down" + (w.Disabled ? L" (disabled)" : L""); },
     [](const SiblingWords& w) {
       // The order of these tests matters. A disabled service can't be started, so that comes
       // first. One that runs with a closed port comes next, because sc start would only be
       // refused as already running; its own logs and the next sweep are what help there.
       if (w.Disabled) return w.Enable;
       if (w.Sibling.Service.State == SERVICE_RUNNING) {
         return w.Name + L" runs (process " + std::to_wstring(w.Sibling.Service.ProcessId) + L") but port " + w.Port +
                L" does not accept: see its own logs; the watchdog restarts it at the next sweep";
       }
       if (w.Watching) return L"sc start " + w.Name + L" (or wait for the watchdog's next sweep, which restarts it)";
       return L"sc start " + w.Name + w.NoSweep;
     }},
    {SiblingState::PortHeldByOther, CheckState::Critical, L"siblingPortHeldByOther",
     [](const SiblingWords& w) { return w.Name + L" not running, port " + w.Port + L" held by another program"; },
     [](const SiblingWords& w) {
       return L"port " + w.Port + L" accepts, but " + w.Name +
              L" is not running: another program holds the port (netstat -ano | findstr :" + w.Port +
              L" names its process); end it, then sc start " + w.Name;
     }},
    {SiblingState::Unknown, CheckState::Unknown, L"siblingPortNotChecked",
     [](const SiblingWords& w) { return w.Name + L" port " + w.Port + L" not checked"; },
     [](const SiblingWords& w) {
       return L"port " + w.Port + L" of " + w.Name + L" could not be checked (" +
              ErrorWithText(static_cast<DWORD>(w.Sibling.Port.Error)) + L"): run Halmo_Status.exe again";
     }},
};

// What the watchdog's finding says, from its facts: the words its texts share.
struct WatchdogWords {
  const StatusReport& Report;
  const WatchdogFacts& Watchdog;
  const HeartbeatFacts& Beat;
  std::wstring Name;
  std::wstring Process;  // the service's process id
  std::wstring Restart;  // "sc stop NAME, then sc start NAME"
  // Null until JudgeWatchdog sets it for a second copy. The secondWatchdog row dereferences it
  // without a test, so the other rows must leave it alone and that row must not be added without
  // it.
  const ProgramCopy* Copy;  // the second copy, for its finding
};

std::wstring ProbedText(const WatchdogWords& w) {
  return std::to_wstring(w.Beat.PortsProbed) + L" of " + std::to_wstring(WatchedServiceCount);
}

// An empty path means that the process was listed but its path is not known; the error then stands
// in for it, so the finding still says something about the copy.
std::wstring CopyPath(const ProgramCopy& copy) {
  return copy.Path.empty() ? L"path unknown: " + ErrorWithText(copy.PathError) : copy.Path;
}

std::wstring ProbesStep(const WatchdogWords& w) {
  return L"the watchdog's last sweep probed " + ProbedText(w) +
         L" ports: it had no socket or no thread for a probe (its log says which); the machine or the Wine "
         L"server is out of handles or memory: find the program that holds them, then " + w.Restart;
}

// The watchdog's findings, in the order of the table below.
enum class WatchdogFinding {
  // Each value is the index of its row in kWatchdogFindings. An enumerator added, moved or removed
  // needs the same change in the table, or a finding would carry another one's state, code and
  // texts.
  StateUnknown,
  NotInstalled,
  NotRegistered,
  NotRunning,
  NotSweeping,
  CopiesUnknown,
  SecondWatchdog,
  ProbesNothing,
  ProbesSome,
  LogValuesMalformed,
  LogWritesStalled,
  LogEntriesDropped,
};

// One row for each: its check state, its stable code, its summary text and
// its next step.
struct WatchdogFindingRow {
  CheckState State;
  const wchar_t* Code;
  std::wstring (*Text)(const WatchdogWords& w);
  std::wstring (*Step)(const WatchdogWords& w);
};

// Why a running watchdog does not sweep, and what to do: a stale heartbeat
// has its own step, every other kind the one of a watchdog that keeps none.
std::wstring NotSweepingWhy(const HeartbeatFacts& beat) {
  // Only a stale heartbeat is described by its age; for the other kinds the age would not tell
  // when this watchdog last swept. A current heartbeat doesn't come here, because
  // JudgeWatchdogState calls that watchdog Sweeping.
  switch (beat.State) {
    case HeartbeatState::Stale: return L"last sweep " + DescribeAge(static_cast<long long>(beat.AgeSeconds())) + L" ago";
    case HeartbeatState::Malformed: return L"malformed heartbeat: its last sweep time is no date";
    case HeartbeatState::OtherProcess: return L"heartbeat of another process";
    case HeartbeatState::EarlierBoot: return L"heartbeat from an earlier boot";
    default: break;
  }
  return L"no heartbeat";
}

const WatchdogFindingRow kWatchdogFindings[] = {
    {CheckState::Unknown, L"watchdogStateUnknown",
     [](const WatchdogWords& w) { return L"watchdog state unknown (" + ErrorWithText(w.Watchdog.Service.Error) + L")"; },
     [](const WatchdogWords& w) {
       return L"the Service Control Manager does not say whether " + w.Name + L" is installed (" +
              ErrorWithText(w.Watchdog.Service.Error) + L"): run Halmo_Status.exe as a user who may query services";
     }},
    {CheckState::Critical, L"watchdogNotInstalled", [](const WatchdogWords&) { return std::wstring(L"watchdog not installed"); },
     [](const WatchdogWords& w) {
       return L"install the watchdog: run Halmo_01.exe -Service from its folder as an administrator, then sc start " + w.Name;
     }},
    {CheckState::Critical, L"watchdogNotRegistered",
     [](const WatchdogWords&) { return std::wstring(L"watchdog not registered as a service"); },
     [](const WatchdogWords& w) {
       // The service's own path is the best thing to re-run, but it is empty when it could not be
       // drawn from the service's command line; the bare program name then takes its place.
       return L"re-run \"" + (w.Watchdog.Executable.empty() ? std::wstring(kWatchdogProgram) : w.Watchdog.Executable) +
              L"\" -Service as an administrator (its AppID key or \"LocalService\" value is missing), then sc start " + w.Name;
     }},
    {CheckState::Critical, L"watchdogNotRunning",
     [](const WatchdogWords& w) {
       return L"watchdog not running (" + std::wstring(ServiceStateName(w.Watchdog.Service.State)) + L")";
     },
     [](const WatchdogWords& w) {
       // ExecutableExists alone is not enough: it says nothing when the file system did not answer
       // or no path was known, and ExecutableChecked rules out both. A missing program is tested
       // before the disabled start type, because enabling the service would not help while there
       // is nothing to run.
       if (w.Watchdog.ExecutableChecked && !w.Watchdog.ExecutableExists) {
         return L"the service's program " + w.Watchdog.Executable +
                L" does not exist: put it back, or re-run -Service from where Halmo_01.exe lies, then sc start " + w.Name;
       }
       if (w.Watchdog.Service.StartType == SERVICE_DISABLED) {
         return L"the watchdog's service is disabled: sc config " + w.Name + L" start= auto, then sc start " + w.Name;
       }
       return L"sc start " + w.Name;
     }},
    {CheckState::Critical, L"watchdogNotSweeping",
     [](const WatchdogWords& w) { return L"watchdog not sweeping (" + NotSweepingWhy(w.Beat) + L")"; },
     [](const WatchdogWords& w) {
       // Here the process did sweep once and then stopped, so it may hang and not obey a stop; the
       // step therefore adds the forced end by process id.
       if (w.Beat.State == HeartbeatState::Stale) {
         return L"the watchdog (process " + w.Process + L") runs but began no sweep for " +
                DescribeAge(static_cast<long long>(w.Beat.AgeSeconds())) + L": " + w.Restart +
                L"; if the stop hangs, taskkill /PID " + w.Process + L" /F";
       }
       return L"the running watchdog (process " + w.Process + L") keeps no heartbeat of its own: " + w.Restart +
              L"; if that does not help, re-run -Service with this version of Halmo_01.exe";
     }},
    {CheckState::Unknown, L"watchdogCopiesUnknown",
     [](const WatchdogWords& w) {
       return L"other watchdog copies not checked (" + ErrorWithText(w.Watchdog.CopiesError) + L")";
     },
     [](const WatchdogWords& w) {
       return L"the processes could not be listed (" + ErrorWithText(w.Watchdog.CopiesError) + L"): run Halmo_Status.exe again";
     }},
    {CheckState::Warning, L"secondWatchdog",
     [](const WatchdogWords& w) {
       return L"second watchdog running (process " + std::to_wstring(w.Copy->ProcessId) + L", " + CopyPath(*w.Copy) + L")";
     },
     [](const WatchdogWords& w) {
       const std::wstring id = std::to_wstring(w.Copy->ProcessId);
       return L"another " + std::wstring(kWatchdogProgram) + L" (process " + id + L", " + CopyPath(*w.Copy) +
              L") runs beside the service and probes and restarts every sibling too (a switch mistyped at a prompt starts "
              L"one): end it with taskkill /PID " + id + L" /F, never with /IM, which ends the service as well";
     }},
    {CheckState::Critical, L"watchdogProbesNothing",
     [](const WatchdogWords&) {
       return std::wstring(L"watchdog sweeps but probes nothing (no port probed in its last sweep)");
     },
     [](const WatchdogWords& w) { return ProbesStep(w); }},
    {CheckState::Warning, L"watchdogProbesSome",
     [](const WatchdogWords& w) { return L"watchdog probed " + ProbedText(w) + L" ports in its last sweep"; },
     [](const WatchdogWords& w) { return ProbesStep(w); }},
    {CheckState::Warning, L"heartbeatLogValuesMalformed",
     [](const WatchdogWords&) { return std::wstring(L"malformed heartbeat: log values"); },
     [](const WatchdogWords& w) {
       return L"the heartbeat's log values " + w.Beat.MalformedLogValues +
              L" are not as the watchdog writes them (changed by hand or by another program), so the log's health is not "
              L"known: " + w.Restart + L" writes them anew";
     }},
    {CheckState::Warning, L"logWritesStalled",
     [](const WatchdogWords& w) { return L"log writes stalled for " + std::to_wstring(w.Beat.LogPendingSeconds()) + L" s"; },
     [](const WatchdogWords& w) {
       return L"the watchdog's log writes have waited " + std::to_wstring(w.Beat.LogPendingSeconds()) +
              L" s: the file system of " + w.Report.LogFolder +
              L" does not answer (a full or failing disk, a network folder gone); the watchdog keeps watching, and its "
              L"entries wait or are dropped until the folder answers";
     }},
    {CheckState::Warning, L"logEntriesDropped",
     [](const WatchdogWords& w) {
       return L"log entries dropped: " + std::to_wstring(w.Beat.LogEntriesDropped) + L" since the watchdog started";
     },
     [](const WatchdogWords& w) {
       return L"the log misses " + std::to_wstring(w.Beat.LogEntriesDropped) + L" of the watchdog's entries (its writes to " +
              w.Report.LogFolder +
              L" were too slow or failed): check that folder's disk; the count clears when the watchdog restarts";
     }},
};
// Compares the number of rows with the last enumerator's value plus one, at present 11 + 1 = 12.
// It counts rows and does not compare their order, which has to be kept by hand; a finding added
// after LogEntriesDropped must take its place in this line.
static_assert(std::size(kWatchdogFindings) == static_cast<size_t>(WatchdogFinding::LogEntriesDropped) + 1,
              "one row for each of the watchdog's findings, in their order");

// The state a sibling is in, from its service, its port and what its
// restarts came to.
SiblingState PickSiblingState(const SiblingFacts& sibling, bool lastFailed, bool restarted, bool flapping, bool quiet) {
  // An unanswered query also leaves the service not known to be installed, so Answered is required
  // before it counts as absent.
  const bool noService = sibling.Service.Answered && !sibling.Service.Installed;
  // Without a port result neither up nor down can be claimed, so this comes before the rest, even
  // before a missing service.
  if (!sibling.Port.Checked) return SiblingState::Unknown;
  if (sibling.Port.Accepting) {
    // Only a stopped service says for certain that its program does not
    // hold the port: a pending state may still be listening.
    if (noService || (sibling.Service.Installed && sibling.Service.State == SERVICE_STOPPED)) {
      return SiblingState::PortHeldByOther;
    }
    // Flapping is asked before the last failure: a sibling restarted often enough stays flapping
    // or flapped even when its latest restart failed, since the repeated stopping is the larger
    // trouble.
    if (flapping) return quiet ? SiblingState::Flapped : SiblingState::Flapping;
    if (lastFailed) return SiblingState::RestartFailedUpNow;
    return restarted ? SiblingState::Recovered : SiblingState::Up;
  }
  if (noService) return SiblingState::NotInstalled;
  // The quiet time does not count for a sibling that is down: one with enough restarts in the
  // window is flapping again, however long it was up in between.
  if (flapping) return SiblingState::Flapping;
  // A last restart that worked is not enough to be called recovered while the port is closed; the
  // sibling is plainly down, and restarted has no say on this path.
  return lastFailed ? SiblingState::RestartFailed : SiblingState::Down;
}

// The watchdog's state, from its service and its registration; for one that
// runs, also its heartbeat's.
void JudgeWatchdogState(WatchdogFacts* watchdog) {
  // The tests run from the outermost need inwards: an answer from the manager, an installed
  // service, its registration, a running process and last its heartbeat. The first one missing
  // names the state, so an unregistered service that is also stopped reads NotRegistered.
  const ServiceFacts& service = watchdog->Service;
  // Set before the branches, so a watchdog that doesn't run keeps NotChecked.
  // HeartbeatOfRunningService is then false, and log values left by a process that is gone make no
  // findings.
  watchdog->Heartbeat.State = HeartbeatState::NotChecked;
  if (!service.Answered) {
    watchdog->State = WatchdogState::Unknown;
  } else if (!service.Installed) {
    watchdog->State = WatchdogState::NotInstalled;
  } else if (!watchdog->AppIdRegistered || !watchdog->LocalServiceRegistered) {
    watchdog->State = WatchdogState::NotRegistered;
  } else if (service.State != SERVICE_RUNNING) {
    watchdog->State = WatchdogState::NotRunning;
  } else {
    watchdog->Heartbeat.State = HeartbeatReader::Judge(watchdog->Heartbeat, true, service.ProcessId);
    watchdog->State =
        watchdog->Heartbeat.State == HeartbeatState::Current ? WatchdogState::Sweeping : WatchdogState::NotSweeping;
  }
}

// A finding as its table's row says, its texts made from the words.
template <typename Row, typename Words>
Finding FromRow(const Row& row, const Words& words, FindingSubject subject, int sibling = -1) {
  // A sibling of -1 marks a finding that belongs to no sibling row. Both texts are built during
  // this call, so the caller may change its words afterwards, as JudgeWatchdog does with Copy
  // between two copies.
  Finding finding{row.State, row.Code, subject, sibling};
  finding.Text = row.Text(words);
  finding.NextSteps.push_back(row.Step(words));
  return finding;
}

// The log's file system did not answer, or its helper did not start: the
// restarts are unknown.
Finding LogNotAnswering(const StatusReport& report) {
  Finding finding{CheckState::Unknown, L"logFolderNotAnswering", FindingSubject::Log};
  // Rounds up to whole seconds: 4200 ms give (4200 + 999) / 1000 = 5 s, and 300 ms give 1 s where
  // plain division would say 0 s. Exactly 5000 ms stay 5 s.
  const std::wstring within = std::to_wstring((report.LogTimeoutMs + 999) / 1000) + L" s";
  // Two causes share this finding's code: the file system was too slow, or the helper failed,
  // which says nothing about the folder. They need different steps, so LogTimedOut is asked first.
  if (report.LogTimedOut) {
    finding.Text = L"log folder not answering within " + within;
    finding.NextSteps.push_back(L"the file system of the log folder " + report.LogFolder + L" did not answer within " +
                                within +
                                L" (a share that stopped answering, a disk or a filter that hangs): the restarts are "
                                L"unknown until it answers; the watchdog itself does not wait on it");
  } else {
    finding.Text = L"log not read (" + ErrorWithText(report.LogHelperError) + L")";
    finding.NextSteps.push_back(L"Halmo_Status.exe could not start its helper that reads the log folder (" +
                                ErrorWithText(report.LogHelperError) + L"): run it again");
  }
  return finding;
}

// The log folder or its current file cannot be read: the restarts are
// unknown.
Finding LogUnreadable(const StatusReport& report) {
  const LogScanResult& log = report.Log;
  Finding finding{CheckState::Unknown, L"logUnreadable", FindingSubject::Log};
  // The folder comes first, because without it there is no newest file to speak of. Judge calls
  // this only when the scan answered but the restarts are not known, so with a readable folder the
  // newest file is taken as the cause.
  if (!log.FolderReadable) {
    finding.Text = L"log unreadable";
    finding.NextSteps.push_back(L"the log folder " + report.LogFolder + L" cannot be read (" +
                                ErrorWithText(log.FolderError) +
                                L"): give the right one with --log-dir, or run as a user who may read it");
  } else {
    finding.Text = L"current log file unreadable (" + ErrorWithText(log.NewestError) + L")";
    finding.NextSteps.push_back(L"the current log file " + report.LogFolder + L"\\" + log.Newest.Name +
                                L" cannot be read (" + ErrorWithText(log.NewestError) +
                                L"): a program that holds it without sharing it keeps the restarts unknown; close it");
  }
  return finding;
}

// Log files named for an hour after the next one, which the scan leaves out.
Finding LogFilesInFuture(const StatusReport& report) {
  const std::vector<std::wstring>& files = report.Log.FutureFiles;
  Finding finding{CheckState::Warning, L"logFilesInFuture", FindingSubject::Log};
  std::wstring names;
  // The comma goes in front of each name but the first, so files a and b read "a, b". The names go
  // into the next step alone; the summary gives their number and stays short.
  for (const std::wstring& file : files) names += (names.empty() ? L"" : L", ") + file;
  finding.Text = L"log files named for a future hour: " + std::to_wstring(files.size());
  finding.NextSteps.push_back(L"the log folder " + report.LogFolder +
                              L" holds files named for an hour after the next one (" + names +
                              L"): the machine's clock was set back, or they were put there by hand; they are "
                              L"left out of the entries and the counts: check the clock, then move them away");
  return finding;
}

}  // namespace

// Both states mean a heartbeat that is taken as the running service's own, fresh or old. With the
// others its values may be another process's or an earlier boot's and must not be reported as this
// watchdog's. The answer holds only once JudgeWatchdogState has set the state.
bool StatusReport::HeartbeatOfRunningService() const {
  const HeartbeatState state = Watchdog.Heartbeat.State;
  return state == HeartbeatState::Current || state == HeartbeatState::Stale;
}

void StatusReport::Judge() {
  // Cleared first, so that judging again does not list the findings twice.
  Findings.clear();
  ULONGLONG now = 0;
  TimeToTicks(Now, &now);
  // Both times are made signed before the subtraction: a file written after Now then gives a small
  // negative age, where unsigned values would wrap to an enormous one.
  NewestFileAgeSeconds = Log.HasNewest ? (static_cast<long long>(now) - static_cast<long long>(Log.Newest.LastWriteLocal)) /
                                             static_cast<long long>(kTicksPerSecond)
                                       : 0;
  JudgeWatchdog();
  // At most one of these two is added. RestartsKnown is asked only after an answer came, so a
  // silent file system is not reported as an unreadable folder.
  if (!LogAnswered) {
    Findings.push_back(LogNotAnswering(*this));
  } else if (!RestartsKnown()) {
    Findings.push_back(LogUnreadable(*this));
  }
  if (LogAnswered && !Log.FutureFiles.empty()) Findings.push_back(LogFilesInFuture(*this));
  // Must follow JudgeWatchdog: the siblings' steps name the watchdog's state and say whether a
  // sweep will restart them.
  for (int i = 0; i < WatchedServiceCount; ++i) JudgeSibling(i);
  // The most severe come first, and the stable sort keeps the order of adding among equals:
  // watchdog, log, then siblings by row. A critical sibling thus moves ahead of a watchdog
  // warning, while two critical siblings keep their rows' order.
  std::stable_sort(Findings.begin(), Findings.end(),
                   [](const Finding& a, const Finding& b) { return Severity(a.State) > Severity(b.State); });
  // Starts from Ok, so no finding in scope means Ok. Findings outside the scope stay in the list
  // but don't count here. CheckFindings returns pointers into Findings, so it is called after the
  // sort has moved them.
  Overall = CheckState::Ok;
  for (const Finding* finding : CheckFindings()) Overall = Worse(Overall, finding->State);
}

void StatusReport::JudgeWatchdog() {
  JudgeWatchdogState(&Watchdog);
  // Filled by position, like SiblingWords. The strings are made once here, while the references
  // follow the report. Copy starts as null and is set in the loop over the copies.
  WatchdogWords words{*this, Watchdog, Watchdog.Heartbeat, Watchdog.Name, std::to_wstring(Watchdog.Service.ProcessId),
                      L"sc stop " + Watchdog.Name + L", then sc start " + Watchdog.Name, nullptr};
  auto add = [&](WatchdogFinding kind) {
    Findings.push_back(FromRow(kWatchdogFindings[static_cast<int>(kind)], words, FindingSubject::Watchdog));
  };
  switch (Watchdog.State) {
    case WatchdogState::Sweeping: break;
    case WatchdogState::Unknown: add(WatchdogFinding::StateUnknown); break;
    case WatchdogState::NotInstalled: add(WatchdogFinding::NotInstalled); break;
    case WatchdogState::NotRegistered: add(WatchdogFinding::NotRegistered); break;
    case WatchdogState::NotRunning: add(WatchdogFinding::NotRunning); break;
    case WatchdogState::NotSweeping: add(WatchdogFinding::NotSweeping); break;
  }
  if (!Watchdog.CopiesListed) add(WatchdogFinding::CopiesUnknown);
  for (const ProgramCopy& copy : Watchdog.OtherCopies) {
    // Set before add, which builds the texts at once. The pointer goes into OtherCopies, which
    // this loop does not change, and a row is added for each copy, so two strays give two findings
    // with their own process ids.
    words.Copy = &copy;
    add(WatchdogFinding::SecondWatchdog);
  }

  // What the sweeps probed, and the log's health, speak of the watchdog that
  // runs only.
  const HeartbeatFacts& beat = Watchdog.Heartbeat;
  // A heartbeat without the probe count makes no finding, since missing is not zero. If there were
  // five siblings, 0 probed would be critical, 3 a warning, and 5 would add nothing.
  if (Watchdog.State == WatchdogState::Sweeping && beat.HasPortsProbed &&
      beat.PortsProbed < static_cast<DWORD>(WatchedServiceCount)) {
    add(beat.PortsProbed == 0 ? WatchdogFinding::ProbesNothing : WatchdogFinding::ProbesSome);
  }
  if (HeartbeatOfRunningService() && !beat.MalformedLogValues.empty()) add(WatchdogFinding::LogValuesMalformed);
  // A stale heartbeat counts here too, unlike for the probes above: a watchdog that stopped
  // sweeping may still have log trouble worth showing, and both belong to the running process.
  if (HeartbeatOfRunningService()) {
    if (beat.LogPendingSeconds() > HeartbeatReader::kLogStallAfterSeconds) add(WatchdogFinding::LogWritesStalled);
    if (beat.HasLogEntriesDropped && beat.LogEntriesDropped > 0) add(WatchdogFinding::LogEntriesDropped);
  }
}

// Settles the sibling's last restart and its restart counts; JudgeSibling calls it first, because
// its tests read them. The same row number indexes the siblings, the log's restarts and the
// heartbeat's records, so these must keep the same order.
void StatusReport::JudgeLastRestart(int row) {
  SiblingFacts& sibling = Siblings[row];
  const SiblingRestarts& restarts = Log.Restarts[row];
  ULONGLONG now = 0;
  TimeToTicks(Now, &now);
  const long long window = static_cast<long long>(WindowMinutes) * 60;

  // The watchdog's own record has the reason; the log is the fallback for a
  // watchdog that records none.
  sibling.LastRestart = FromRecord(Watchdog.Heartbeat.Restarts[row], Watchdog.Heartbeat.ReaderTick, now);
  // The log is asked only when it could be read; otherwise the last restart stays unknown, not
  // failed.
  if (!sibling.LastRestart.Has && RestartsKnown()) sibling.LastRestart = FromLog(restarts, now);
  LastRestartFacts& last = sibling.LastRestart;
  // The limit itself still counts: with a window of 60 minutes, an age of 3600 seconds is inside
  // and 3601 is not.
  last.InWindow = last.Has && last.AgeSeconds <= window;
  // A stop refused with 1061 meets a sibling that is starting or stopping:
  // one that is down now was still stopping, and its restart failed.
  if (last.Result == RestartResult::AlreadyRunning && sibling.Port.Checked && !sibling.Port.Accepting) {
    // This must come before the counts are corrected below: the result is no longer
    // AlreadyRunning, so the log's failed entry for a sibling that is down stays counted.
    last.Result = RestartResult::Failed;
  }
  // With an unreadable log the count is 0, so flapping is not claimed from facts that are not
  // known.
  sibling.Restarted = RestartsKnown() ? restarts.Window.Restarted : 0;
  // The log writes one text for every refused start: the one the record
  // calls "already starting or running" is no failed restart.
  sibling.Window = restarts.Window;
  sibling.Day = restarts.Day;
  if (last.FromHeartbeat && last.Result == RestartResult::AlreadyRunning && restarts.HasLast &&
      restarts.LastKind == MessageKind::StartFailed) {
    // Takes back the one failure that the log wrote for this restart: with two failures counted
    // and the last of them such a start, one is left. It is done only when the log's last entry is
    // a failed start, and the test for more than 0 keeps the count from going negative.
    if (last.InWindow && sibling.Window.RestartFailed > 0) --sibling.Window.RestartFailed;
    if (sibling.Day.RestartFailed > 0) --sibling.Day.RestartFailed;
  }
}

// Reduces the facts to four yes-or-no answers and lets PickSiblingState choose. A recovered
// sibling must be inside both limits, the window and RecoveredMinutes: with 15 minutes, an age of
// 900 seconds still warns and 901 no longer does. RecoveredMinutes of 0 turns that warning off.
void StatusReport::JudgeSibling(int row) {
  JudgeLastRestart(row);
  SiblingFacts& sibling = Siblings[row];
  const LastRestartFacts& last = sibling.LastRestart;
  // An OpenService error for a service that is installed now is a failed
  // restart too (access denied, or installed since): only a record's 1060
  // says it was not there.
  const bool installedNow = sibling.Service.Installed;
  // For a service that is installed now, an open failure known from the log counts as failed,
  // while a record's NotInstalled does not; with its port closed and no flapping, that sibling
  // reads Down.
  const bool lastFailed =
      last.InWindow && (last.Result == RestartResult::Failed ||
                        (last.Result == RestartResult::NotInstalled && !last.FromHeartbeat && installedNow));
  // A restart that worked is a WARNING only while it is recent: one that
  // healed the sibling an hour ago is history, which the counts keep.
  const bool restarted = RecoveredMinutes > 0 && last.InWindow && last.Result == RestartResult::Restarted &&
                         last.AgeSeconds <= static_cast<long long>(RecoveredMinutes) * 60;
  // A restart that failed is not flapping: the sibling never came up.
  const bool flapping = RestartsKnown() && sibling.Restarted >= static_cast<int>(FlapCount);
  // Flapping is what goes on: one up and not restarted for the quiet time
  // has flapped.
  const bool quiet = last.Has && last.AgeSeconds >= kFlapQuietSeconds;
  sibling.State = PickSiblingState(sibling, lastFailed, restarted, flapping, quiet);

  // Up has no row in the table and is no finding, so the words need not be built.
  if (sibling.State == SiblingState::Up) return;
  const SiblingWords words = WordsFor(*this, sibling);
  for (const SiblingFindingRow& kind : kSiblingFindings) {
    // The row goes into the finding, so that InCheck can tell the siblings apart.
    if (kind.Kind == sibling.State) Findings.push_back(FromRow(kind, words, FindingSubject::Sibling, row));
  }
}

// Decides whether a finding counts towards the state that was asked for; it does not remove any
// from the list.
bool StatusReport::InCheck(const Finding& finding) const {
  switch (Check) {
    case CheckScope::All: return true;
    case CheckScope::Watchdog: return finding.Subject == FindingSubject::Watchdog;
    case CheckScope::Sibling:
      // Log findings count for a single sibling as well, because its restarts can't be judged
      // without the log. The watchdog's own findings do not, so a check of one sibling can be Ok
      // while the watchdog has trouble.
      return finding.Subject == FindingSubject::Log ||
             (finding.Subject == FindingSubject::Sibling && finding.Row == CheckRow);
  }
  // Reached only with a value outside the enumerators; counting the finding then hides nothing.
  return true;
}

// The pointers lead into Findings and keep its order. They hold only until that list is changed,
// so a caller must not keep them across another Judge.
std::vector<const Finding*> StatusReport::CheckFindings() const {
  std::vector<const Finding*> found;
  for (const Finding& finding : Findings) {
    if (InCheck(finding)) found.push_back(&finding);
  }
  return found;
}
