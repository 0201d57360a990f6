#include "status/JsonReport.h"

#include <winsock2.h>

#include <cstdio>
#include <vector>

#include "host/Guids.h"
#include "status/StatusReport.h"
#include "status/TextReport.h"

namespace {

// Writes one JSON value at a time, with the commas and indentation.
class JsonWriter {
 public:
  void Begin(wchar_t bracket) {
    Value();
    Out += bracket;
    Fresh.push_back(true);
  }
  void End(wchar_t bracket) {
    const bool empty = Fresh.back();
    Fresh.pop_back();
    if (!empty) NewLine();
    Out += bracket;
  }
  void Key(const wchar_t* name) {
    Separate();
    Quoted(name);
    Out += L": ";
    AfterKey = true;
  }
  void String(const std::wstring& text) {
    Value();
    Quoted(text);
  }
  void Number(long long value) {
    Value();
    Out += std::to_wstring(value);
  }
  void Bool(bool value) {
    Value();
    Out += value ? L"true" : L"false";
  }
  void Null() {
    Value();
    Out += L"null";
  }
  std::wstring Out;

 private:
  void Separate() {
    if (!Fresh.empty()) {
      if (!Fresh.back()) Out += L',';
      Fresh.back() = false;
      NewLine();
    }
  }
  void Value() {
    if (AfterKey) {
      AfterKey = false;
      return;
    }
    Separate();
  }
  void NewLine() {
    Out += L'\n';
    Out.append(Fresh.size() * 2, L' ');
  }
  void Quoted(const std::wstring& text) {
    Out += L'"';
    for (wchar_t c : text) {
      switch (c) {
        case L'"': Out += L"\\\""; break;
        case L'\\': Out += L"\\\\"; break;
        case L'\n': Out += L"\\n"; break;
        case L'\r': Out += L"\\r"; break;
        case L'\t': Out += L"\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            wchar_t escape[8];
            swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
            Out += escape;
          } else {
            Out += c;
          }
      }
    }
    Out += L'"';
  }
  std::vector<bool> Fresh;  // per open bracket: nothing written in it yet
  bool AfterKey = false;
};

void Service(JsonWriter& json, const ServiceFacts& service) {
  json.Key(L"installed");
  if (service.Answered) json.Bool(service.Installed); else json.Null();
  json.Key(L"state");
  if (service.Installed && service.State != 0) json.String(ServiceStateName(service.State)); else json.Null();
  json.Key(L"error");
  if (service.Error != 0 && !(service.Answered && !service.Installed)) json.Number(service.Error); else json.Null();
}

std::wstring IsoTime(const SYSTEMTIME& time) {
  std::wstring text = FormatLocalTime(time);
  text[10] = L'T';
  return text;
}

}  // namespace

std::wstring RenderJson(const StatusReport& report) {
  JsonWriter json;
  const WatchdogFacts& watchdog = report.Watchdog;
  json.Begin(L'{');
  json.Key(L"exitCode");
  json.Number(report.ExitCode());
  json.Key(L"summary");
  json.String(report.Summary());
  json.Key(L"time");
  json.String(IsoTime(report.Now));

  json.Key(L"watchdog");
  json.Begin(L'{');
  json.Key(L"service");
  json.String(watchdog.Name);
  Service(json, watchdog.Service);
  json.Key(L"processId");
  if (watchdog.Service.State == SERVICE_RUNNING) json.Number(watchdog.Service.ProcessId); else json.Null();
  json.Key(L"startType");
  if (watchdog.Service.Installed) json.String(StartTypeName(watchdog.Service.StartType)); else json.Null();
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
  json.End(L'}');

  const LogScanResult& log = report.Log;
  json.Key(L"siblings");
  json.Begin(L'[');
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const SiblingFacts& sibling = report.Siblings[i];
    json.Begin(L'{');
    json.Key(L"port");
    json.Number(sibling.Row->Port);
    json.Key(L"service");
    json.String(WidenAscii(sibling.Row->ServiceName));
    json.Key(L"label");
    json.String(WidenAscii(sibling.Row->Label));
    Service(json, sibling.Service);
    json.Key(L"portAccepting");
    json.Bool(sibling.Port.Accepting);
    json.Key(L"portError");
    if (sibling.Port.Accepting) json.Null(); else json.Number(sibling.Port.Error);
    const RestartCount& count = log.Restarts[i];
    json.Key(L"restarts24h");
    if (log.FolderReadable) json.Number(count.Attempts); else json.Null();
    json.Key(L"restartsStarted24h");
    if (log.FolderReadable) json.Number(count.Succeeded); else json.Null();
    json.Key(L"restartsLastHour");
    if (log.FolderReadable) json.Number(count.LastHour); else json.Null();
    json.End(L'}');
  }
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
  if (log.FolderReadable) json.Null(); else json.Number(log.FolderError);
  json.Key(L"countsComplete");
  json.Bool(log.FolderReadable && log.CountsComplete);
  json.Key(L"filesFound");
  json.Number(static_cast<long long>(log.FilesFound));
  json.Key(L"newestFile");
  if (!log.HasNewest) {
    json.Null();
  } else {
    ULONGLONG now = 0;
    TimeToTicks(report.Now, &now);
    json.Begin(L'{');
    json.Key(L"name");
    json.String(log.Newest.Name);
    json.Key(L"hour");
    SYSTEMTIME hour = log.Newest.Hour;
    json.String(IsoTime(hour).substr(0, 13));
    json.Key(L"bytes");
    json.Number(static_cast<long long>(log.Newest.Size));
    json.Key(L"lastWritten");
    json.String(IsoTime(TicksToTime(log.Newest.LastWriteLocal)));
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
    json.String(IsoTime(entry.Time));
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
