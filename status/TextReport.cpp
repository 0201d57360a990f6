#include "status/TextReport.h"

#include <winsock2.h>

#include <cstdio>

#include "host/Guids.h"
#include "status/StatusReport.h"

namespace {

std::wstring Padded(const std::wstring& text, size_t width) {
  return text.size() >= width ? text + L" " : text + std::wstring(width - text.size(), L' ');
}

std::wstring Printable(const std::wstring& text) {
  std::wstring shown = text;
  for (wchar_t& c : shown) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = 0xFFFD;
  }
  return shown;
}

std::wstring ServiceText(const ServiceFacts& service) {
  if (!service.Answered) return L"unknown (error " + std::to_wstring(service.Error) + L")";
  if (!service.Installed) return L"not installed";
  return ServiceStateName(service.State);
}

std::wstring PortText(const PortResult& port) {
  if (port.Accepting) return L"accepting";
  if (port.Error == WSAECONNREFUSED) return L"refused";
  if (port.Error == WSAETIMEDOUT) return L"no answer in 3 s";
  return L"failed (error " + std::to_wstring(port.Error) + L")";
}

std::wstring FolderProblem(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return L"the folder does not exist";
    case ERROR_ACCESS_DENIED: return L"the folder cannot be read (access denied)";
    case ERROR_DIRECTORY: return L"this is not a folder";
  }
  return L"the folder cannot be read (error " + std::to_wstring(error) + L")";
}

const wchar_t* FolderSource(LogFolderSource source) {
  switch (source) {
    case LogFolderSource::Option: return L"given with --log-dir";
    case LogFolderSource::Service: return L"beside the service's executable";
    case LogFolderSource::StatusProgram: return L"beside Halmo_Status.exe: no service names an executable";
  }
  return L"";
}

}  // namespace

std::wstring DescribeAge(long long seconds) {
  if (seconds < 0) return L"in the future (the clock was set back)";
  if (seconds < 60) return std::to_wstring(seconds) + L" s";
  const long long minutes = seconds / 60;
  if (minutes < 60) return std::to_wstring(minutes) + L" min";
  if (minutes < 48 * 60) return std::to_wstring(minutes / 60) + L" h " + std::to_wstring(minutes % 60) + L" min";
  return std::to_wstring(minutes / (24 * 60)) + L" days";
}

std::wstring FormatLocalTime(const SYSTEMTIME& time) {
  wchar_t text[64];
  swprintf(text, 64, L"%04u-%02u-%02u %02u:%02u:%02u.%03u", time.wYear, time.wMonth, time.wDay, time.wHour,
           time.wMinute, time.wSecond, time.wMilliseconds);
  return text;
}

std::wstring RenderText(const StatusReport& report) {
  const wchar_t* end = L"\r\n";
  const WatchdogFacts& watchdog = report.Watchdog;
  std::wstring out = L"Halmo_Status: " + std::to_wstring(report.ExitCode()) + L", " + report.Summary() + end;

  out += end;
  out += L"Watchdog " + watchdog.Name + end;
  std::wstring service = ServiceText(watchdog.Service);
  if (watchdog.Service.Installed) {
    service = L"installed, " + service;
    if (watchdog.Service.State == SERVICE_RUNNING) service += L" (process " + std::to_wstring(watchdog.Service.ProcessId) + L")";
    service += std::wstring(L", ") + StartTypeName(watchdog.Service.StartType) + L" start";
  }
  out += L"  service       " + service + end;
  out += L"  registration  AppID " + WidenAscii(HALMO_APPID_TEXT) +
         (watchdog.AppIdRegistered ? L" registered" : L" not registered") + L"; \"LocalService\" " +
         (watchdog.LocalServiceRegistered ? L"\"" + Printable(watchdog.LocalService) + L"\"" : std::wstring(L"absent")) +
         end;
  if (watchdog.Service.Installed) {
    out += L"  executable    " + Printable(watchdog.Executable) +
           (watchdog.ExecutableExists ? L"" : L" (no such file)") + end;
  }

  out += end;
  out += L"Siblings" + std::wstring(report.Log.FolderReadable ? L"" : L" (restarts unknown: the log cannot be read)") + end;
  out += L"  port   Windows service          service         port now          restarts 24 h       last hour" +
         std::wstring(end);
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const SiblingFacts& sibling = report.Siblings[i];
    const RestartCount& count = report.Log.Restarts[i];
    std::wstring restarts = L"unknown", lastHour = L"unknown";
    if (report.Log.FolderReadable) {
      const std::wstring atLeast = report.Log.CountsComplete ? L"" : L"at least ";
      restarts = atLeast + std::to_wstring(count.Attempts);
      if (count.Attempts > 0) restarts += L" (" + std::to_wstring(count.Succeeded) + L" started)";
      lastHour = atLeast + std::to_wstring(count.LastHour);
    }
    out += L"  " + Padded(std::to_wstring(sibling.Row->Port), 7) + Padded(WidenAscii(sibling.Row->ServiceName), 25) +
           Padded(ServiceText(sibling.Service), 16) + Padded(PortText(sibling.Port), 18) + Padded(restarts, 20) +
           lastHour + end;
  }

  out += end;
  out += L"Log " + Printable(report.LogFolder) + L" (" + FolderSource(report.LogFolderFrom) + L")" + end;
  const LogScanResult& log = report.Log;
  if (!log.FolderReadable) {
    out += L"  problem       " + FolderProblem(log.FolderError) + end;
    return out;
  }
  ULONGLONG now = 0;
  TimeToTicks(report.Now, &now);
  if (!log.HasNewest) {
    out += L"  newest file   none: the folder holds no log file" + std::wstring(end);
  } else {
    const long long age = static_cast<long long>(now - log.Newest.LastWriteLocal) / static_cast<long long>(kTicksPerSecond);
    wchar_t hour[32];
    swprintf(hour, 32, L"%04u-%02u-%02u %02u:00", log.Newest.Hour.wYear, log.Newest.Hour.wMonth, log.Newest.Hour.wDay,
             log.Newest.Hour.wHour);
    out += L"  newest file   " + Printable(log.Newest.Name) + L": opened in the hour " + hour + L", " +
           std::to_wstring(log.Newest.Size) + L" bytes, last written " +
           (age < 0 ? DescribeAge(age) : DescribeAge(age) + L" ago") + end;
  }
  for (const std::wstring& note : log.Notes) out += L"  note          " + Printable(note) + end;
  if (report.EntriesAsked == 0) return out;
  if (log.Entries.empty()) {
    out += L"  no entries (an empty file is a healthy hour)" + std::wstring(end);
    return out;
  }
  out += L"  last " + std::to_wstring(log.Entries.size()) + L" of the entries, decoded from code page 949:" + end;
  for (const LogEntryView& entry : log.Entries) {
    std::wstring text = Printable(entry.Text);
    if (text.size() > 1000) text = text.substr(0, 1000) + L"...";
    const std::wstring stamp = L"    " + FormatLocalTime(entry.Time) + L"  (" + std::to_wstring(entry.ThreadId) + L")  ";
    out += stamp + text + (entry.Cut ? L"  [cut off]" : L"") + end;
    std::wstring meaning = MessageMeaning(entry.Message.Kind);
    if (entry.Message.Service) meaning = WidenAscii(entry.Message.Service->ServiceName) + L": " + meaning;
    out += std::wstring(stamp.size(), L' ') + meaning + end;
  }
  return out;
}
