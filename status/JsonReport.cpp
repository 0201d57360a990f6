#include "status/JsonReport.h"

#include <winsock2.h>

#include "host/AppIdKey.h"
#include "status/JsonWriter.h"
#include "status/StatusReport.h"
#include "status/SystemMessage.h"
#include "status/TimeText.h"
#include "watchdog/HeartbeatKey.h"

void WriteJsonError(JsonWriter& json, DWORD number) {
  json.Begin(L'{');
  json.Key(L"number");
  json.Number(number);
  json.Key(L"message");
  json.String(SystemMessage(number));
  json.End(L'}');
}

namespace {

// The last restart's outcome: the start step's three under the names the
// log's entries have, and the two that only the watchdog's record knows.
const wchar_t* OutcomeJson(const LastRestartFacts& last) {
  if (last.Result == RestartResult::AlreadyRunning) return L"alreadyRunning";
  if (last.FromHeartbeat) {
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
  return MessageKindName(MessageKind::StartFailed);
}

void NullableNumber(JsonWriter& json, bool known, long long value) {
  if (known) json.Number(value); else json.Null();
}

void UnixTime(JsonWriter& json, bool known, ULONGLONG seconds) {
  std::wstring text;
  if (known && IsoFromUnixSeconds(seconds, &text)) json.String(text); else json.Null();
}

void Service(JsonWriter& json, const ServiceFacts& service) {
  json.Key(L"installed");
  if (service.Answered) json.Bool(service.Installed); else json.Null();
  json.Key(L"serviceState");
  if (service.Installed && service.State != 0) json.String(ServiceStateJsonName(service.State)); else json.Null();
  json.Key(L"startType");
  if (service.Installed) json.String(StartTypeName(service.StartType)); else json.Null();
  json.Key(L"error");
  if (service.Error != 0 && !(service.Answered && !service.Installed)) WriteJsonError(json, service.Error); else json.Null();
}

void Tally(JsonWriter& json, const RestartTally& tally) {
  json.Begin(L'{');
  json.Key(MessageKindName(MessageKind::StartSucceeded));
  json.Number(tally.Restarted);
  json.Key(MessageKindName(MessageKind::StartFailed));
  json.Number(tally.RestartFailed);
  json.Key(MessageKindName(MessageKind::OpenFailed));
  json.Number(tally.NotInstalled);
  json.End(L'}');
}

void Heartbeat(JsonWriter& json, const HeartbeatFacts& beat, bool ofRunningService) {
  const bool thisBoot = beat.HasSweepTick && TickFromThisBoot(beat.LastSweepTick, beat.ReaderTick);
  json.Begin(L'{');
  json.Key(L"state");
  json.String(HeartbeatStateName(beat.State));
  json.Key(L"processId");
  NullableNumber(json, beat.HasProcessId, beat.ProcessId);
  json.Key(L"sweepCount");
  NullableNumber(json, beat.HasSweepCount, beat.SweepCount);
  json.Key(L"lastSweepTime");
  UnixTime(json, beat.HasSweepTime, beat.LastSweepTime);
  json.Key(L"ageSeconds");
  NullableNumber(json, thisBoot, static_cast<long long>(beat.AgeSeconds()));
  json.Key(L"fromEarlierBoot");
  json.Bool(beat.HasSweepTick && !thisBoot);
  json.Key(L"staleAfterSeconds");
  json.Number(static_cast<long long>(beat.StaleAfterSeconds));
  json.Key(L"staleAfterFromTestBuild");
  json.Bool(beat.StaleFromTestBuild);
  json.Key(L"portsProbed");
  NullableNumber(json, beat.HasPortsProbed, beat.PortsProbed);
  json.Key(L"log");
  json.Begin(L'{');
  json.Key(L"reported");
  json.Bool(beat.HasLogEntriesDropped || beat.HasLogLastWriteTick || beat.HasLogPendingSinceTick);
  json.Key(L"entriesDropped");
  NullableNumber(json, beat.HasLogEntriesDropped, beat.LogEntriesDropped);
  json.Key(L"lastWriteTime");
  UnixTime(json, beat.HasLogLastWriteTime && beat.LogLastWriteTime != 0, beat.LogLastWriteTime);
  json.Key(L"lastWriteAgeSeconds");
  NullableNumber(json,
                 beat.HasLogLastWriteTick && beat.LogLastWriteTick != 0 &&
                     TickFromThisBoot(beat.LogLastWriteTick, beat.ReaderTick),
                 static_cast<long long>((beat.ReaderTick - beat.LogLastWriteTick) / 1000));
  const long long pending = beat.LogPendingSeconds();
  json.Key(L"pendingSeconds");
  NullableNumber(json, pending >= 0, pending);
  json.Key(L"stalled");
  json.Bool(ofRunningService && pending > HeartbeatReader::kLogStallAfterSeconds);
  json.Key(L"stallAfterSeconds");
  json.Number(HeartbeatReader::kLogStallAfterSeconds);
  json.Key(L"malformedValues");
  json.Begin(L'[');
  for (size_t at = 0; at < beat.MalformedLogValues.size();) {
    const size_t comma = beat.MalformedLogValues.find(L", ", at);
    json.String(beat.MalformedLogValues.substr(at, comma == std::wstring::npos ? std::wstring::npos : comma - at));
    at = comma == std::wstring::npos ? beat.MalformedLogValues.size() : comma + 2;
  }
  json.End(L']');
  json.End(L'}');
  json.Key(L"error");
  if (!beat.KeyFound) WriteJsonError(json, static_cast<DWORD>(beat.KeyError)); else json.Null();
  json.End(L'}');
}

}  // namespace

std::wstring RenderJson(const StatusReport& report) {
  JsonWriter json;
  const WatchdogFacts& watchdog = report.Watchdog;
  const LogScanResult& log = report.Log;
  json.Begin(L'{');
  json.Key(L"schemaVersion");
  json.Number(kJsonSchemaVersion);
  json.Key(L"check");
  json.String(report.Check == CheckScope::All ? std::wstring(L"all") : report.CheckName());
  json.Key(L"host");
  json.String(report.Host);
  json.Key(L"status");
  json.String(NameOf(report.Overall).Json);
  json.Key(L"exitCode");
  json.Number(report.ExitCode());
  json.Key(L"summary");
  json.String(report.PluginSummary());
  json.Key(L"performanceData");
  json.String(report.PerformanceData());
  json.Key(L"time");
  json.String(IsoLocalTime(report.Now));
  json.Key(L"windowMinutes");
  json.Number(report.WindowMinutes);
  json.Key(L"flapCount");
  json.Number(report.FlapCount);

  json.Key(L"findings");
  json.Begin(L'[');
  for (const Finding* finding : report.CheckFindings()) {
    json.Begin(L'{');
    json.Key(L"code");
    json.String(finding->Code);
    json.Key(L"state");
    json.String(NameOf(finding->State).Json);
    json.Key(L"service");
    if (finding->Subject == FindingSubject::Sibling) {
      json.String(WidenAscii(WatchedServices[finding->Row].ServiceName));
    } else if (finding->Subject == FindingSubject::Watchdog) {
      json.String(watchdog.Name);
    } else {
      json.Null();
    }
    json.Key(L"text");
    json.String(finding->Text);
    json.Key(L"nextSteps");
    json.Begin(L'[');
    for (const std::wstring& step : finding->NextSteps) json.String(step);
    json.End(L']');
    json.End(L'}');
  }
  json.End(L']');

  json.Key(L"watchdog");
  json.Begin(L'{');
  json.Key(L"service");
  json.String(watchdog.Name);
  json.Key(L"state");
  json.String(NameOf(watchdog.State).Json);
  Service(json, watchdog.Service);
  json.Key(L"processId");
  if (watchdog.Service.State == SERVICE_RUNNING) json.Number(watchdog.Service.ProcessId); else json.Null();
  json.Key(L"appId");
  json.String(WidenAscii(kAppIdKey));
  json.Key(L"appIdRegistered");
  json.Bool(watchdog.AppIdRegistered);
  json.Key(L"localServiceRegistered");
  json.Bool(watchdog.LocalServiceRegistered);
  json.Key(L"localService");
  if (watchdog.LocalServiceRegistered) json.String(watchdog.LocalService); else json.Null();
  json.Key(L"executable");
  if (watchdog.Service.Installed) json.String(watchdog.Executable); else json.Null();
  json.Key(L"executableExists");
  if (watchdog.ExecutableChecked) json.Bool(watchdog.ExecutableExists); else json.Null();
  json.Key(L"heartbeat");
  if (watchdog.Service.Installed) Heartbeat(json, watchdog.Heartbeat, report.HeartbeatOfRunningService()); else json.Null();
  json.Key(L"otherCopiesChecked");
  json.Bool(watchdog.CopiesListed);
  json.Key(L"otherCopies");
  json.Begin(L'[');
  for (const ProgramCopy& copy : watchdog.OtherCopies) {
    json.Begin(L'{');
    json.Key(L"processId");
    json.Number(copy.ProcessId);
    json.Key(L"path");
    if (copy.Path.empty()) json.Null(); else json.String(copy.Path);
    json.Key(L"error");
    if (copy.Path.empty()) WriteJsonError(json, copy.PathError); else json.Null();
    json.End(L'}');
  }
  json.End(L']');
  json.End(L'}');

  json.Key(L"siblings");
  json.Begin(L'[');
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const SiblingFacts& sibling = report.Siblings[i];
    const LastRestartFacts& last = sibling.LastRestart;
    json.Begin(L'{');
    json.Key(L"port");
    json.Number(sibling.Row->Port);
    json.Key(L"service");
    json.String(WidenAscii(sibling.Row->ServiceName));
    json.Key(L"label");
    json.String(WidenAscii(sibling.Row->Label));
    json.Key(L"state");
    json.String(NameOf(sibling.State).Json);
    Service(json, sibling.Service);
    json.Key(L"portChecked");
    json.Bool(sibling.Port.Checked);
    json.Key(L"portAccepting");
    json.Bool(sibling.Port.Accepting);
    json.Key(L"portError");
    if (sibling.Port.Accepting) json.Null(); else WriteJsonError(json, static_cast<DWORD>(sibling.Port.Error));
    json.Key(L"lastRestart");
    if (!last.Has) {
      json.Null();
    } else {
      json.Begin(L'{');
      json.Key(L"time");
      json.String(IsoLocalTime(TicksToTime(last.LocalTicks)));
      json.Key(L"ageSeconds");
      json.Number(last.AgeSeconds);
      json.Key(L"inWindow");
      json.Bool(last.InWindow);
      json.Key(L"earlierBoot");
      json.Bool(last.EarlierBoot);
      json.Key(L"outcome");
      json.String(OutcomeJson(last));
      json.Key(L"recorded");
      json.Bool(last.FromHeartbeat);
      json.Key(L"reason");
      json.String(RestartReason(last));
      json.Key(L"stopError");
      if (last.FromHeartbeat && last.StopError != 0) WriteJsonError(json, last.StopError); else json.Null();
      json.Key(L"startError");
      if (last.FromHeartbeat && last.StartError != 0) WriteJsonError(json, last.StartError); else json.Null();
      json.End(L'}');
    }
    json.Key(L"restarts");
    if (!report.RestartsKnown()) {
      json.Null();
    } else {
      json.Begin(L'{');
      json.Key(L"countsAreLowerBounds");
      json.Bool(!log.CountsComplete);
      json.Key(L"window");
      Tally(json, sibling.Window);
      json.Key(L"last24h");
      Tally(json, sibling.Day);
      json.End(L'}');
    }
    json.End(L'}');
  }
  json.End(L']');

  json.Key(L"log");
  json.Begin(L'{');
  json.Key(L"folder");
  json.String(report.LogFolder);
  json.Key(L"folderFrom");
  json.String(NameOf(report.LogFolderFrom).Json);
  json.Key(L"readable");
  json.Bool(report.RestartsKnown());
  json.Key(L"error");
  if (!report.LogAnswered) {
    WriteJsonError(json, report.LogTimedOut ? static_cast<DWORD>(ERROR_TIMEOUT) : report.LogHelperError);
  } else if (!log.FolderReadable) {
    WriteJsonError(json, log.FolderError);
  } else if (log.NewestUnreadable) {
    WriteJsonError(json, log.NewestError);
  } else {
    json.Null();
  }
  json.Key(L"countsAreLowerBounds");
  json.Bool(!log.FolderReadable || !log.CountsComplete);
  json.Key(L"filesFound");
  json.Number(static_cast<long long>(log.FilesFound));
  json.Key(L"filesRead");
  json.Number(static_cast<long long>(log.FilesRead));
  json.Key(L"olderFilesNotRead");
  json.Number(static_cast<long long>(log.OlderFilesLeft));
  json.Key(L"tailBytesPerFile");
  json.Number(static_cast<long long>(StatusReport::kTailBytes));
  json.Key(L"newestFile");
  if (!log.HasNewest) {
    json.Null();
  } else {
    json.Begin(L'{');
    json.Key(L"name");
    json.String(log.Newest.Name);
    json.Key(L"hour");
    json.String(IsoLocalTime(log.Newest.Hour));
    json.Key(L"bytes");
    json.Number(static_cast<long long>(log.Newest.Size));
    json.Key(L"lastWritten");
    json.String(IsoLocalTime(TicksToTime(log.Newest.LastWriteLocal)));
    json.Key(L"ageSeconds");
    json.Number(report.NewestFileAgeSeconds);
    json.Key(L"readable");
    json.Bool(!log.NewestUnreadable);
    json.End(L'}');
  }
  json.Key(L"futureFiles");
  json.Begin(L'[');
  for (const std::wstring& name : log.FutureFiles) json.String(name);
  json.End(L']');
  json.Key(L"notes");
  json.Begin(L'[');
  for (const std::wstring& note : log.Notes) json.String(note);
  json.End(L']');
  json.Key(L"entries");
  json.Begin(L'[');
  for (const LogEntryView& entry : log.Entries) {
    json.Begin(L'{');
    json.Key(L"time");
    json.String(IsoLocalTime(entry.Time));
    json.Key(L"threadId");
    json.Number(entry.ThreadId);
    json.Key(L"text");
    json.String(entry.Text);
    json.Key(L"kind");
    json.String(MessageKindName(entry.Message.Kind));
    json.Key(L"service");
    if (entry.Message.Service) json.String(WidenAscii(entry.Message.Service->ServiceName)); else json.Null();
    json.Key(L"meaning");
    json.String(EntryMeaning(report, entry));
    json.Key(L"cut");
    json.Bool(entry.Cut);
    json.Key(L"datedNow");
    json.Bool(entry.DatedNow);
    json.Key(L"validCodePage949");
    json.Bool(!entry.Undecodable);
    json.Key(L"file");
    json.String(entry.File);
    json.End(L'}');
  }
  json.End(L']');
  json.End(L'}');
  json.End(L'}');
  json.Out += L'\n';
  return json.Out;
}

namespace {

// The opening of an answer that is UNKNOWN before any check ran.
void BeginUnknown(JsonWriter& json, const std::wstring& summary) {
  json.Begin(L'{');
  json.Key(L"schemaVersion");
  json.Number(kJsonSchemaVersion);
  json.Key(L"status");
  json.String(NameOf(CheckState::Unknown).Json);
  json.Key(L"exitCode");
  json.Number(static_cast<int>(CheckState::Unknown));
  json.Key(L"summary");
  json.String(summary);
}

}  // namespace

std::wstring RenderJsonArgumentError(const std::wstring& error, const std::wstring& usage) {
  JsonWriter json;
  BeginUnknown(json, PluginName() + L" UNKNOWN - bad arguments: " + error);
  json.Key(L"argumentError");
  json.String(error);
  json.Key(L"usage");
  json.String(usage);
  json.End(L'}');
  json.Out += L'\n';
  return json.Out;
}

std::wstring RenderJsonTimedOut(const std::wstring& summary, unsigned seconds, const wchar_t* waitingFor) {
  JsonWriter json;
  BeginUnknown(json, summary);
  json.Key(L"timedOut");
  json.Begin(L'{');
  json.Key(L"afterSeconds");
  json.Number(seconds);
  json.Key(L"while");
  json.String(waitingFor);
  json.End(L'}');
  json.End(L'}');
  json.Out += L'\n';
  return json.Out;
}
