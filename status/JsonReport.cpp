/*
 * Renders a finished status report, or an answer given without one, as a JSON text. RenderJson
 * opens the root object and passes one JsonWriter through helpers that append their members in a
 * fixed order, so the writer's list of open brackets is the state they share. A Begin must meet
 * its End in the same nesting, and a bare value inside an object needs its Key first. The helpers
 * judge nothing themselves: they take the facts and turn what is not known into null through
 * Maybe, IsoTime and ErrorField. The two short answers share BeginUnknown instead and never touch
 * a StatusReport.
 */
#include "status/JsonReport.h"

#include <winsock2.h>

#include <optional>

#include "host/AppIdKey.h"
#include "status/JsonWriter.h"
#include "status/StatusReport.h"
#include "status/SystemMessage.h"
#include "status/TimeText.h"
#include "watchdog/HeartbeatKey.h"

// Writes a value without a key, so inside an object the caller must have called Key just before,
// as ErrorField and LogObject do.
void WriteJsonError(JsonWriter& json, DWORD number) {
  json.Begin(L'{');
  json.Field(L"number", number);
  json.Field(L"message", SystemMessage(number));
  json.End(L'}');
}

namespace {

// The last restart's outcome: the start step's three under the names the
// log's entries have, and the two that only the watchdog's record knows.
const wchar_t* OutcomeJson(const LastRestartFacts& last) {
  // Tested before the record's outcome, because none of the four outcomes below stands for a
  // service that was already running; a recorded restart would otherwise go out under one of their
  // names.
  if (last.Result == RestartResult::AlreadyRunning) return L"alreadyRunning";
  if (last.FromHeartbeat) {
    // Outcome is a plain DWORD from the registry. A number that is none of these four leaves the
    // switch, and the name is then chosen from Result.
    switch (static_cast<heartbeat::RestartOutcome>(last.Outcome)) {
      case heartbeat::RestartOutcome::Restarted: return MessageKindName(MessageKind::StartSucceeded);
      case heartbeat::RestartOutcome::StartFailed: return MessageKindName(MessageKind::StartFailed);
      case heartbeat::RestartOutcome::OpenFailed: return MessageKindName(MessageKind::OpenFailed);
      case heartbeat::RestartOutcome::ManagerUnavailable: return L"managerUnavailable";
    }
  }
  switch (last.Result) {
    case RestartResult::Restarted: return MessageKindName(MessageKind::StartSucceeded);
    case RestartResult::NotInstalled: return MessageKindName(MessageKind::OpenFailed);
    default: break;
  }
  // Reached by every Result not named above, so an outcome is never missing from the JSON.
  return MessageKindName(MessageKind::StartFailed);
}

// A value that is known only sometimes: null otherwise. The value is read
// either way, so it must be safe to read when it is not known.
template <typename T>
std::optional<T> Maybe(bool known, T value) {
  // T settles the JSON type: Field unwraps the optional and picks its overload by T, so a DWORD
  // becomes a number, a bool true or false, and a wide string quoted text.
  return known ? std::optional<T>(value) : std::nullopt;
}

// Takes UTC seconds since 1970. A time that is known but cannot be converted ends as null too,
// just like an unknown one.
std::optional<std::wstring> IsoTime(bool known, ULONGLONG seconds) {
  std::wstring text;
  return known && IsoFromUnixSeconds(seconds, &text) ? std::optional<std::wstring>(text) : std::nullopt;
}

// An error (WriteJsonError) where there is one, null otherwise.
void ErrorField(JsonWriter& json, const wchar_t* key, bool has, DWORD number) {
  // The key is written in both cases, so a consumer finds the member whether or not there is an
  // error.
  json.Key(key);
  if (has) {
    WriteJsonError(json, number);
  } else {
    json.Null();
  }
}

// Writes bare members without brackets: the caller must have its own object open, and they land
// among that object's fields. The watchdog and the siblings share them this way.
void Service(JsonWriter& json, const ServiceFacts& service) {
  json.Field(L"installed", Maybe(service.Answered, service.Installed));
  // No service state has the value 0 (SERVICE_STOPPED is 1), so 0 here means that the state of an
  // installed service was not learned.
  json.Field(L"serviceState", Maybe(service.Installed && service.State != 0, ServiceStateJsonName(service.State)));
  json.Field(L"startType", Maybe(service.Installed, StartTypeName(service.StartType)));
  // An answer that the service is not installed is already told by "installed": false, so its
  // error is left null. Without an answer, a nonzero error is written.
  ErrorField(json, L"error", service.Error != 0 && !(service.Answered && !service.Installed), service.Error);
}

// Uses the same names as keys that OutcomeJson gives as values, so a consumer can look up the
// count for an outcome by its text.
void Tally(JsonWriter& json, const RestartTally& tally) {
  json.Begin(L'{');
  json.Field(MessageKindName(MessageKind::StartSucceeded), tally.Restarted);
  json.Field(MessageKindName(MessageKind::StartFailed), tally.RestartFailed);
  json.Field(MessageKindName(MessageKind::OpenFailed), tally.NotInstalled);
  json.End(L'}');
}

void Heartbeat(JsonWriter& json, const HeartbeatFacts& beat, bool ofRunningService) {
  // Guards the unsigned subtraction in AgeSeconds: a sweep tick above the reader's would wrap
  // round to a huge age.
  const bool thisBoot = beat.HasSweepTick && TickFromThisBoot(beat.LastSweepTick, beat.ReaderTick);
  json.Begin(L'{');
  json.Field(L"state", HeartbeatStateName(beat.State));
  json.Field(L"processId", Maybe(beat.HasProcessId, beat.ProcessId));
  json.Field(L"sweepCount", Maybe(beat.HasSweepCount, beat.SweepCount));
  json.Field(L"lastSweepTime", IsoTime(beat.HasSweepTime, beat.LastSweepTime));
  // The age is computed even when it is then dropped. With a reader tick of 125000 and a sweep
  // tick of 60000 it is 65; with the two swapped the subtraction wraps, which is defined for
  // unsigned values, and null is written.
  json.Field(L"ageSeconds", Maybe(thisBoot, static_cast<long long>(beat.AgeSeconds())));
  // False also when no tick was read, so false beside a null ageSeconds means a missing tick, not
  // a current one.
  json.Field(L"fromEarlierBoot", beat.HasSweepTick && !thisBoot);
  json.Field(L"staleAfterSeconds", static_cast<long long>(beat.StaleAfterSeconds));
  json.Field(L"staleAfterFromTestBuild", beat.StaleFromTestBuild);
  json.Field(L"portsProbed", Maybe(beat.HasPortsProbed, beat.PortsProbed));
  json.Begin(L"log", L'{');
  json.Field(L"reported", beat.HasLogEntriesDropped || beat.HasLogLastWriteTick || beat.HasLogPendingSinceTick);
  json.Field(L"entriesDropped", Maybe(beat.HasLogEntriesDropped, beat.LogEntriesDropped));
  // A stored 0 means that no write has finished yet; without this test it would be shown as the
  // first second of 1970.
  json.Field(L"lastWriteTime", IsoTime(beat.HasLogLastWriteTime && beat.LogLastWriteTime != 0, beat.LogLastWriteTime));
  json.Field(L"lastWriteAgeSeconds",
             Maybe(beat.HasLogLastWriteTick && beat.LogLastWriteTick != 0 &&
                       TickFromThisBoot(beat.LogLastWriteTick, beat.ReaderTick),
                   static_cast<long long>((beat.ReaderTick - beat.LogLastWriteTick) / 1000)));
  const long long pending = beat.LogPendingSeconds();
  // LogPendingSeconds returns -1 both when nothing waits and when nothing was reported; null
  // covers the two.
  json.Field(L"pendingSeconds", Maybe(pending >= 0, pending));
  // Strictly more than the limit: 30 seconds is no stall, 31 is, and -1 can never be one. The
  // heartbeat of a service that is not running may hold an old wait, so it does not count.
  json.Field(L"stalled", ofRunningService && pending > HeartbeatReader::kLogStallAfterSeconds);
  json.Field(L"stallAfterSeconds", HeartbeatReader::kLogStallAfterSeconds);
  json.Begin(L"malformedValues", L'[');
  // Splits the ", "-separated names. For "A, B" the first pass finds the comma at 1, writes "A"
  // and moves to 3; the second finds none, writes "B" and moves to the end. An empty string gives
  // an empty array.
  for (size_t at = 0; at < beat.MalformedLogValues.size();) {
    const size_t comma = beat.MalformedLogValues.find(L", ", at);
    json.String(beat.MalformedLogValues.substr(at, comma == std::wstring::npos ? std::wstring::npos : comma - at));
    at = comma == std::wstring::npos ? beat.MalformedLogValues.size() : comma + 2;
  }
  json.End(L']');
  json.End(L'}');
  ErrorField(json, L"error", !beat.KeyFound, static_cast<DWORD>(beat.KeyError));
  json.End(L'}');
}

// The findings of the check in force, most severe first.
void Findings(JsonWriter& json, const StatusReport& report) {
  const WatchdogFacts& watchdog = report.Watchdog;
  json.Begin(L"findings", L'[');
  for (const Finding* finding : report.CheckFindings()) {
    json.Begin(L'{');
    json.Field(L"code", finding->Code);
    json.Field(L"state", NameOf(finding->State).Json);
    json.Key(L"service");
    // Row is used as an index into WatchedServices only for a sibling's finding. One about neither
    // a sibling nor the watchdog has a null service.
    if (finding->Subject == FindingSubject::Sibling) {
      json.String(WidenAscii(WatchedServices[finding->Row].ServiceName));
    } else if (finding->Subject == FindingSubject::Watchdog) {
      json.String(watchdog.Name);
    } else {
      json.Null();
    }
    json.Field(L"text", finding->Text);
    json.Begin(L"nextSteps", L'[');
    for (const std::wstring& step : finding->NextSteps) json.String(step);
    json.End(L']');
    json.End(L'}');
  }
  json.End(L']');
}

void WatchdogObject(JsonWriter& json, const StatusReport& report) {
  const WatchdogFacts& watchdog = report.Watchdog;
  json.Begin(L"watchdog", L'{');
  json.Field(L"service", watchdog.Name);
  json.Field(L"state", NameOf(watchdog.State).Json);
  Service(json, watchdog.Service);
  json.Field(L"processId", Maybe(watchdog.Service.State == SERVICE_RUNNING, watchdog.Service.ProcessId));
  json.Field(L"appId", WidenAscii(kAppIdKey));
  json.Field(L"appIdRegistered", watchdog.AppIdRegistered);
  json.Field(L"localServiceRegistered", watchdog.LocalServiceRegistered);
  json.Field(L"localService", Maybe(watchdog.LocalServiceRegistered, watchdog.LocalService));
  json.Field(L"executable", Maybe(watchdog.Service.Installed, watchdog.Executable));
  json.Field(L"executableExists", Maybe(watchdog.ExecutableChecked, watchdog.ExecutableExists));
  json.Key(L"heartbeat");
  // With no service installed the whole object is null, so consumers must test for that before
  // reading its members.
  if (watchdog.Service.Installed) Heartbeat(json, watchdog.Heartbeat, report.HeartbeatOfRunningService()); else json.Null();
  // Tells an empty otherCopies that means none were found from one that means the processes were
  // not listed.
  json.Field(L"otherCopiesChecked", watchdog.CopiesListed);
  json.Begin(L"otherCopies", L'[');
  for (const ProgramCopy& copy : watchdog.OtherCopies) {
    json.Begin(L'{');
    json.Field(L"processId", copy.ProcessId);
    json.Field(L"path", Maybe(!copy.Path.empty(), copy.Path));
    // Complements path: where the path is null the error is an object, and the other way round.
    ErrorField(json, L"error", copy.Path.empty(), copy.PathError);
    json.End(L'}');
  }
  json.End(L']');
  json.End(L'}');
}

void Siblings(JsonWriter& json, const StatusReport& report) {
  const LogScanResult& log = report.Log;
  json.Begin(L"siblings", L'[');
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const SiblingFacts& sibling = report.Siblings[i];
    const LastRestartFacts& last = sibling.LastRestart;
    json.Begin(L'{');
    json.Field(L"port", sibling.Row->Port);
    json.Field(L"service", WidenAscii(sibling.Row->ServiceName));
    json.Field(L"label", WidenAscii(sibling.Row->Label));
    json.Field(L"state", NameOf(sibling.State).Json);
    Service(json, sibling.Service);
    json.Field(L"portChecked", sibling.Port.Checked);
    json.Field(L"portAccepting", sibling.Port.Accepting);
    ErrorField(json, L"portError", !sibling.Port.Accepting, static_cast<DWORD>(sibling.Port.Error));
    json.Key(L"lastRestart");
    if (!last.Has) {
      json.Null();
    } else {
      json.Begin(L'{');
      json.Field(L"time", IsoLocalTime(TicksToTime(last.LocalTicks)));
      json.Field(L"ageSeconds", last.AgeSeconds);
      json.Field(L"inWindow", last.InWindow);
      json.Field(L"earlierBoot", last.EarlierBoot);
      json.Field(L"outcome", OutcomeJson(last));
      json.Field(L"recorded", last.FromHeartbeat);
      json.Field(L"reason", RestartReason(last));
      // Both codes come from the watchdog's record alone. A restart known only from the log has
      // null here, and so has a step whose code is 0.
      ErrorField(json, L"stopError", last.FromHeartbeat && last.StopError != 0, last.StopError);
      ErrorField(json, L"startError", last.FromHeartbeat && last.StartError != 0, last.StartError);
      json.End(L'}');
    }
    json.Key(L"restarts");
    // Null rather than zeros, since zeros would read as "no restarts" when the log could not tell.
    if (!report.RestartsKnown()) {
      json.Null();
    } else {
      json.Begin(L'{');
      // The scan clears CountsComplete when, for example, a file of the last day was unreadable or
      // only its tail was read. A count of 3 then means at least 3.
      json.Field(L"countsAreLowerBounds", !log.CountsComplete);
      json.Key(L"window");
      Tally(json, sibling.Window);
      json.Key(L"last24h");
      Tally(json, sibling.Day);
      json.End(L'}');
    }
    json.End(L'}');
  }
  json.End(L']');
}

void Entry(JsonWriter& json, const StatusReport& report, const LogEntryView& entry) {
  json.Begin(L'{');
  json.Field(L"time", IsoLocalTime(entry.Time));
  json.Field(L"threadId", entry.ThreadId);
  json.Field(L"text", entry.Text);
  json.Field(L"kind", MessageKindName(entry.Message.Kind));
  // Service is null for a message that names no watched service, so it must be tested before its
  // name is read.
  if (entry.Message.Service) {
    json.Field(L"service", WidenAscii(entry.Message.Service->ServiceName));
  } else {
    json.Field(L"service", nullptr);
  }
  json.Field(L"meaning", EntryMeaning(report, entry));
  json.Field(L"cut", entry.Cut);
  json.Field(L"datedNow", entry.DatedNow);
  json.Field(L"validCodePage949", !entry.Undecodable);
  json.Field(L"file", entry.File);
  json.End(L'}');
}

void LogObject(JsonWriter& json, const StatusReport& report) {
  const LogScanResult& log = report.Log;
  json.Begin(L"log", L'{');
  json.Field(L"folder", report.LogFolder);
  json.Field(L"folderFrom", NameOf(report.LogFolderFrom).Json);
  json.Field(L"readable", report.RestartsKnown());
  json.Key(L"error");
  // The order goes from the outside in: first whether the scan answered at all, then the folder,
  // then its newest file. The first failure is the one written, and the scan's own error fields
  // are used only once it has answered.
  if (!report.LogAnswered) {
    WriteJsonError(json, report.LogTimedOut ? static_cast<DWORD>(ERROR_TIMEOUT) : report.LogHelperError);
  } else if (!log.FolderReadable) {
    WriteJsonError(json, log.FolderError);
  } else if (log.NewestUnreadable) {
    WriteJsonError(json, log.NewestError);
  } else {
    json.Null();
  }
  // Unlike the siblings' field of this name, this one is written even when the folder was not
  // readable, and is then true because nothing was counted.
  json.Field(L"countsAreLowerBounds", !log.FolderReadable || !log.CountsComplete);
  json.Field(L"filesFound", static_cast<long long>(log.FilesFound));
  json.Field(L"filesRead", static_cast<long long>(log.FilesRead));
  json.Field(L"olderFilesNotRead", static_cast<long long>(log.OlderFilesLeft));
  json.Field(L"tailBytesPerFile", static_cast<long long>(StatusReport::kTailBytes));
  json.Key(L"newestFile");
  if (!log.HasNewest) {
    json.Null();
  } else {
    json.Begin(L'{');
    json.Field(L"name", log.Newest.Name);
    // Taken from the file's name, while lastWritten is the file system's stamp; the two can
    // differ.
    json.Field(L"hour", IsoLocalTime(log.Newest.Hour));
    json.Field(L"bytes", static_cast<long long>(log.Newest.Size));
    json.Field(L"lastWritten", IsoLocalTime(TicksToTime(log.Newest.LastWriteLocal)));
    json.Field(L"ageSeconds", report.NewestFileAgeSeconds);
    // The name and size come from the folder's listing, so they are given even when the file
    // itself could not be opened.
    json.Field(L"readable", !log.NewestUnreadable);
    json.End(L'}');
  }
  // Files named more than an hour after now. They were not read, so their entries are in neither
  // the counts nor the list below.
  json.Begin(L"futureFiles", L'[');
  for (const std::wstring& name : log.FutureFiles) json.String(name);
  json.End(L']');
  json.Begin(L"notes", L'[');
  for (const std::wstring& note : log.Notes) json.String(note);
  json.End(L']');
  // Oldest first, as the scan put them together.
  json.Begin(L"entries", L'[');
  for (const LogEntryView& entry : log.Entries) Entry(json, report, entry);
  json.End(L']');
  json.End(L'}');
}

}  // namespace

std::wstring RenderJson(const StatusReport& report) {
  JsonWriter json;
  json.Begin(L'{');
  json.Field(L"schemaVersion", kJsonSchemaVersion);
  json.Field(L"check", report.Check == CheckScope::All ? std::wstring(L"all") : report.CheckName());
  json.Field(L"host", report.Host);
  json.Field(L"status", NameOf(report.Overall).Json);
  json.Field(L"exitCode", report.ExitCode());
  json.Field(L"summary", report.PluginSummary());
  json.Field(L"performanceData", report.PerformanceData());
  json.Field(L"time", IsoLocalTime(report.Now));
  json.Field(L"windowMinutes", report.WindowMinutes);
  json.Field(L"flapCount", report.FlapCount);
  Findings(json, report);
  WatchdogObject(json, report);
  Siblings(json, report);
  LogObject(json, report);
  json.End(L'}');
  // Added to Out directly, because End writes no line end after the last bracket.
  json.Out += L'\n';
  return json.Out;
}

namespace {

// The opening of an answer that is UNKNOWN before any check ran.
void BeginUnknown(JsonWriter& json, const std::wstring& summary) {
  // Leaves the root object open so that the caller can add its own members; the caller must close
  // it.
  json.Begin(L'{');
  json.Field(L"schemaVersion", kJsonSchemaVersion);
  json.Field(L"status", NameOf(CheckState::Unknown).Json);
  // The enumeration's value is itself the exit code, 3 for Unknown, so renumbering CheckState
  // would change what agents receive.
  json.Field(L"exitCode", static_cast<int>(CheckState::Unknown));
  json.Field(L"summary", summary);
}

}  // namespace

std::wstring RenderJsonArgumentError(const std::wstring& error, const std::wstring& usage) {
  JsonWriter json;
  BeginUnknown(json, PluginName() + L" UNKNOWN - bad arguments: " + error);
  json.Field(L"argumentError", error);
  json.Field(L"usage", usage);
  json.End(L'}');
  json.Out += L'\n';
  return json.Out;
}

std::wstring RenderJsonTimedOut(const std::wstring& summary, unsigned seconds, const wchar_t* waitingFor) {
  JsonWriter json;
  BeginUnknown(json, summary);
  json.Begin(L"timedOut", L'{');
  json.Field(L"afterSeconds", seconds);
  json.Field(L"while", waitingFor);
  // Closes timedOut; the next End closes the root that BeginUnknown opened.
  json.End(L'}');
  json.End(L'}');
  json.Out += L'\n';
  return json.Out;
}
