#include "status/JsonReport.h"

#include <winsock2.h>

#include "host/Guids.h"
#include "status/JsonWriter.h"
#include "status/StatusReport.h"
#include "status/SystemMessage.h"
#include "status/TextReport.h"

void WriteJsonError(JsonWriter& json, DWORD number) {
  json.Begin(L'{');
  json.Key(L"number");
  json.Number(number);
  json.Key(L"message");
  json.String(SystemMessage(number));
  json.End(L'}');
}

namespace {

const wchar_t* ServiceStateJson(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return L"stopped";
    case SERVICE_START_PENDING: return L"startPending";
    case SERVICE_STOP_PENDING: return L"stopPending";
    case SERVICE_RUNNING: return L"running";
    case SERVICE_CONTINUE_PENDING: return L"continuePending";
    case SERVICE_PAUSE_PENDING: return L"pausePending";
    case SERVICE_PAUSED: return L"paused";
  }
  return L"unknown";
}

const wchar_t* OutcomeJson(MessageKind kind) {
  switch (kind) {
    case MessageKind::StartSucceeded: return L"restarted";
    case MessageKind::StartFailed: return L"restartFailed";
    case MessageKind::OpenFailed: return L"notInstalled";
    default: break;
  }
  return L"unknown";
}

void Service(JsonWriter& json, const ServiceFacts& service) {
  json.Key(L"installed");
  if (service.Answered) json.Bool(service.Installed); else json.Null();
  json.Key(L"serviceState");
  if (service.Installed && service.State != 0) json.String(ServiceStateJson(service.State)); else json.Null();
  json.Key(L"startType");
  if (service.Installed) json.String(StartTypeName(service.StartType)); else json.Null();
  json.Key(L"error");
  if (service.Error != 0 && !(service.Answered && !service.Installed)) WriteJsonError(json, service.Error); else json.Null();
}

void Tally(JsonWriter& json, const RestartTally& tally) {
  json.Begin(L'{');
  json.Key(L"restarted");
  json.Number(tally.Restarted);
  json.Key(L"restartFailed");
  json.Number(tally.RestartFailed);
  json.Key(L"notInstalled");
  json.Number(tally.NotInstalled);
  json.End(L'}');
}

void Heartbeat(JsonWriter& json, const HeartbeatFacts& beat) {
  json.Begin(L'{');
  json.Key(L"state");
  json.String(HeartbeatStateName(beat.State));
  json.Key(L"processId");
  if (beat.HasProcessId) json.Number(beat.ProcessId); else json.Null();
  json.Key(L"sweepCount");
  if (beat.HasSweepCount) json.Number(beat.SweepCount); else json.Null();
  json.Key(L"lastSweepTime");
  if (beat.HasSweepTime) json.String(IsoFromUnixSeconds(beat.LastSweepTime)); else json.Null();
  json.Key(L"ageSeconds");
  if (beat.HasSweepTick && beat.LastSweepTick <= beat.ReaderTick) {
    json.Number(static_cast<long long>(beat.AgeSeconds()));
  } else {
    json.Null();
  }
  json.Key(L"fromEarlierBoot");
  json.Bool(beat.HasSweepTick && beat.LastSweepTick > beat.ReaderTick);
  json.Key(L"staleAfterSeconds");
  json.Number(static_cast<long long>(beat.StaleAfterSeconds));
  json.Key(L"staleAfterFromTestVariable");
  json.Bool(beat.StaleFromEnvironment);
  json.Key(L"error");
  if (!beat.KeyFound) WriteJsonError(json, static_cast<DWORD>(beat.KeyError)); else json.Null();
  json.End(L'}');
}

}  // namespace

std::wstring RenderJson(const StatusReport& report) {
  JsonWriter json;
  const WatchdogFacts& watchdog = report.Watchdog;
  const LogScanResult& log = report.Log;
  ULONGLONG now = 0;
  TimeToTicks(report.Now, &now);
  json.Begin(L'{');
  json.Key(L"schemaVersion");
  json.Number(kJsonSchemaVersion);
  json.Key(L"status");
  json.String(CheckStateJsonName(report.Overall));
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

  json.Key(L"watchdog");
  json.Begin(L'{');
  json.Key(L"service");
  json.String(watchdog.Name);
  json.Key(L"state");
  json.String(WatchdogStateName(watchdog.State));
  Service(json, watchdog.Service);
  json.Key(L"processId");
  if (watchdog.Service.State == SERVICE_RUNNING) json.Number(watchdog.Service.ProcessId); else json.Null();
  json.Key(L"appId");
  json.String(WidenAscii(HALMO_APPID_TEXT));
  json.Key(L"appIdRegistered");
  json.Bool(watchdog.AppIdRegistered);
  json.Key(L"localServiceRegistered");
  json.Bool(watchdog.LocalServiceRegistered);
  json.Key(L"localService");
  if (watchdog.LocalServiceRegistered) json.String(watchdog.LocalService); else json.Null();
  json.Key(L"executable");
  if (watchdog.Service.Installed) json.String(watchdog.Executable); else json.Null();
  json.Key(L"executableExists");
  json.Bool(watchdog.ExecutableExists);
  json.Key(L"heartbeat");
  if (watchdog.Service.Installed) Heartbeat(json, watchdog.Heartbeat); else json.Null();
  json.End(L'}');

  json.Key(L"siblings");
  json.Begin(L'[');
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const SiblingFacts& sibling = report.Siblings[i];
    const SiblingRestarts& restarts = log.Restarts[i];
    json.Begin(L'{');
    json.Key(L"port");
    json.Number(sibling.Row->Port);
    json.Key(L"service");
    json.String(WidenAscii(sibling.Row->ServiceName));
    json.Key(L"label");
    json.String(WidenAscii(sibling.Row->Label));
    json.Key(L"state");
    json.String(SiblingStateName(sibling.State));
    Service(json, sibling.Service);
    json.Key(L"portChecked");
    json.Bool(sibling.Port.Checked);
    json.Key(L"portAccepting");
    json.Bool(sibling.Port.Accepting);
    json.Key(L"portError");
    if (sibling.Port.Accepting) json.Null(); else WriteJsonError(json, static_cast<DWORD>(sibling.Port.Error));
    json.Key(L"lastRestart");
    if (!report.RestartsKnown() || !restarts.HasLast) {
      json.Null();
    } else {
      json.Begin(L'{');
      json.Key(L"time");
      json.String(IsoLocalTime(TicksToTime(restarts.LastTicks)));
      json.Key(L"ageSeconds");
      json.Number(restarts.LastTicks <= now ? static_cast<long long>((now - restarts.LastTicks) / kTicksPerSecond) : 0);
      json.Key(L"outcome");
      json.String(OutcomeJson(restarts.LastKind));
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
      Tally(json, restarts.Window);
      json.Key(L"last24h");
      Tally(json, restarts.Day);
      json.End(L'}');
    }
    json.End(L'}');
  }
  json.End(L']');

  json.Key(L"nextSteps");
  json.Begin(L'[');
  for (const std::wstring& step : report.NextSteps()) json.String(step);
  json.End(L']');

  json.Key(L"log");
  json.Begin(L'{');
  json.Key(L"folder");
  json.String(report.LogFolder);
  json.Key(L"folderFrom");
  json.String(report.LogFolderFrom == LogFolderSource::Option    ? L"option"
              : report.LogFolderFrom == LogFolderSource::Service ? L"service"
                                                                 : L"statusProgram");
  json.Key(L"readable");
  json.Bool(log.FolderReadable);
  json.Key(L"error");
  if (log.FolderReadable) json.Null(); else WriteJsonError(json, log.FolderError);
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
    SYSTEMTIME hour = log.Newest.Hour;
    json.String(IsoLocalTime(hour));
    json.Key(L"bytes");
    json.Number(static_cast<long long>(log.Newest.Size));
    json.Key(L"lastWritten");
    json.String(IsoLocalTime(TicksToTime(log.Newest.LastWriteLocal)));
    json.Key(L"ageSeconds");
    json.Number(static_cast<long long>(now - log.Newest.LastWriteLocal) / static_cast<long long>(kTicksPerSecond));
    json.End(L'}');
  }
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
    json.String(WidenAscii(MessageKindName(entry.Message.Kind)));
    json.Key(L"service");
    if (entry.Message.Service) json.String(WidenAscii(entry.Message.Service->ServiceName)); else json.Null();
    json.Key(L"meaning");
    json.String(MessageMeaning(entry.Message.Kind));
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

std::wstring RenderJsonArgumentError(const std::wstring& error, const std::wstring& usage) {
  JsonWriter json;
  json.Begin(L'{');
  json.Key(L"schemaVersion");
  json.Number(kJsonSchemaVersion);
  json.Key(L"status");
  json.String(CheckStateJsonName(CheckState::Unknown));
  json.Key(L"exitCode");
  json.Number(static_cast<int>(CheckState::Unknown));
  json.Key(L"summary");
  json.String(L"VESK_NURVOD UNKNOWN - bad arguments: " + error);
  json.Key(L"argumentError");
  json.String(error);
  json.Key(L"usage");
  json.String(usage);
  json.End(L'}');
  json.Out += L'\n';
  return json.Out;
}
