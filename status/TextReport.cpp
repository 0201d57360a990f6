#include "status/TextReport.h"

#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/Guids.h"
#include "status/StatusReport.h"
#include "status/SystemMessage.h"

namespace {

const wchar_t kEnd[] = L"\r\n";

std::wstring Printable(const std::wstring& text) {
  std::wstring shown = text;
  for (wchar_t& c : shown) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = 0xFFFD;
  }
  return shown;
}

// Rows of cells, each column as wide as its widest cell and two blanks
// apart, so that "at least 3" keeps the columns aligned.
std::wstring Table(const std::vector<std::vector<std::wstring>>& rows, const std::wstring& indent) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::wstring out;
  for (const auto& row : rows) {
    std::wstring line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::wstring(widths[i] - row[i].size() + 2, L' ');
    }
    while (!line.empty() && line.back() == L' ') line.pop_back();
    out += line + kEnd;
  }
  return out;
}

std::wstring ServiceText(const ServiceFacts& service) {
  if (!service.Answered) return L"unknown (" + ErrorWithText(service.Error) + L")";
  if (!service.Installed) return L"not installed";
  return ServiceStateName(service.State);
}

std::wstring PortText(const PortResult& port) {
  if (!port.Checked) return L"not checked (" + ErrorWithText(static_cast<DWORD>(port.Error)) + L")";
  if (port.Accepting) return L"accepting";
  if (port.Error == WSAECONNREFUSED) return L"refused";
  if (port.Error == WSAETIMEDOUT) return L"no answer in 3 s";
  return L"failed (" + ErrorWithText(static_cast<DWORD>(port.Error)) + L")";
}

std::wstring SiblingStateText(SiblingState state) {
  switch (state) {
    case SiblingState::Up: return L"up";
    case SiblingState::Recovered: return L"recovered";
    case SiblingState::RestartFailed: return L"restart failed";
    case SiblingState::NotInstalled: return L"not installed";
    case SiblingState::Down: return L"down";
    case SiblingState::PortHeldByOther: return L"port held by another program";
    case SiblingState::Unknown: break;
  }
  return L"unknown";
}

std::wstring WatchdogStateText(WatchdogState state) {
  switch (state) {
    case WatchdogState::Sweeping: return L"sweeping";
    case WatchdogState::NotSweeping: return L"not sweeping";
    case WatchdogState::NotRunning: return L"not running";
    case WatchdogState::NotRegistered: return L"not registered as a service";
    case WatchdogState::NotInstalled: return L"not installed";
    case WatchdogState::Unknown: break;
  }
  return L"unknown";
}

std::wstring OutcomeText(MessageKind kind) {
  switch (kind) {
    case MessageKind::StartSucceeded: return L"restarted";
    case MessageKind::StartFailed: return L"restart failed";
    case MessageKind::OpenFailed: return L"not installed";
    default: break;
  }
  return L"unknown";
}

std::wstring FolderProblem(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return L"the folder does not exist (" + ErrorWithText(error) + L")";
    case ERROR_DIRECTORY: return L"this is not a folder (" + ErrorWithText(error) + L")";
  }
  return L"the folder cannot be read (" + ErrorWithText(error) + L")";
}

const wchar_t* FolderSource(LogFolderSource source) {
  switch (source) {
    case LogFolderSource::Option: return L"given with --log-dir";
    case LogFolderSource::Service: return L"beside the service's executable";
    case LogFolderSource::StatusProgram: return L"beside Halmo_Status.exe: no service names an executable";
  }
  return L"";
}

std::wstring HeartbeatText(const StatusReport& report) {
  const HeartbeatFacts& beat = report.Watchdog.Heartbeat;
  if (!beat.KeyFound) return L"none (" + ErrorWithText(static_cast<DWORD>(beat.KeyError)) + L")";
  if (!beat.Complete()) return L"incomplete: a value is missing or of another type";
  std::wstring text = L"last sweep began " + IsoFromUnixSeconds(beat.LastSweepTime);
  if (beat.LastSweepTick > beat.ReaderTick) {
    text += L" (its tick is from an earlier boot)";
  } else {
    text += L", " + DescribeAge(static_cast<long long>(beat.AgeSeconds())) + L" ago";
  }
  text += L"; " + std::to_wstring(beat.SweepCount) + L" sweeps by process " + std::to_wstring(beat.ProcessId);
  if (beat.State == HeartbeatState::OtherProcess) text += L", not the service's";
  text += L"; stale after " + std::to_wstring(beat.StaleAfterSeconds) + L" s" +
          (beat.StaleFromEnvironment ? L" (test setting)" : L"");
  return text;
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

std::wstring IsoLocalTime(const SYSTEMTIME& local) {
  std::wstring text = FormatLocalTime(local);
  text[10] = L'T';
  SYSTEMTIME utc{};
  ULONGLONG localTicks = 0, utcTicks = 0;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !TimeToTicks(local, &localTicks) ||
      !TimeToTicks(utc, &utcTicks)) {
    return text;  // no offset known: a local time without one
  }
  const long long minutes = (static_cast<long long>(localTicks) - static_cast<long long>(utcTicks)) /
                            static_cast<long long>(60 * kTicksPerSecond);
  if (minutes == 0) return text + L"Z";
  wchar_t offset[16];
  const long long magnitude = minutes < 0 ? -minutes : minutes;
  swprintf(offset, 16, L"%c%02lld:%02lld", minutes < 0 ? L'-' : L'+', magnitude / 60, magnitude % 60);
  return text + offset;
}

std::wstring IsoFromUnixSeconds(unsigned long long seconds) {
  constexpr ULONGLONG kUnixEpochTicks = 116444736000000000ULL;  // 1970-01-01 in ticks since 1601
  const ULONGLONG limit = (0x7FFFFFFFFFFFFFFFULL - kUnixEpochTicks) / kTicksPerSecond;
  FILETIME utc;
  const ULONGLONG ticks = kUnixEpochTicks + std::min<ULONGLONG>(seconds, limit) * kTicksPerSecond;
  utc.dwLowDateTime = static_cast<DWORD>(ticks);
  utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME utcTime{}, localTime{};
  if (!FileTimeToSystemTime(&utc, &utcTime) || !SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &localTime)) {
    return FormatLocalTime(TicksToTime(ticks)).replace(10, 1, L"T") + L"Z";
  }
  return IsoLocalTime(localTime);
}

std::wstring RenderText(const StatusReport& report) {
  const WatchdogFacts& watchdog = report.Watchdog;
  std::wstring out = report.PluginLine() + kEnd;

  out += kEnd;
  out += L"Watchdog " + watchdog.Name + L": " + WatchdogStateText(watchdog.State) + kEnd;
  std::wstring service = ServiceText(watchdog.Service);
  if (watchdog.Service.Installed) {
    service = L"installed, " + service;
    if (watchdog.Service.State == SERVICE_RUNNING) service += L" (process " + std::to_wstring(watchdog.Service.ProcessId) + L")";
    service += std::wstring(L", ") + StartTypeName(watchdog.Service.StartType) + L" start";
  }
  out += L"  service       " + service + kEnd;
  out += L"  registration  AppID " + WidenAscii(HALMO_APPID_TEXT) +
         (watchdog.AppIdRegistered ? L" registered" : L" not registered") + L"; \"LocalService\" " +
         (watchdog.LocalServiceRegistered ? L"\"" + Printable(watchdog.LocalService) + L"\"" : std::wstring(L"absent")) +
         kEnd;
  if (watchdog.Service.Installed) {
    out += L"  executable    " + Printable(watchdog.Executable) +
           (watchdog.ExecutableExists ? L"" : L" (no such file)") + kEnd;
    out += L"  heartbeat     " + HeartbeatText(report) + kEnd;
  }

  const LogScanResult& log = report.Log;
  ULONGLONG now = 0;
  TimeToTicks(report.Now, &now);
  out += kEnd;
  out += std::wstring(L"Siblings") + kEnd;
  std::vector<std::vector<std::wstring>> rows = {
      {L"port", L"Windows service", L"state", L"service", L"start type", L"port now"}};
  for (const SiblingFacts& sibling : report.Siblings) {
    rows.push_back({std::to_wstring(sibling.Row->Port), WidenAscii(sibling.Row->ServiceName),
                    SiblingStateText(sibling.State), ServiceText(sibling.Service),
                    sibling.Service.Installed ? StartTypeName(sibling.Service.StartType) : L"-", PortText(sibling.Port)});
  }
  out += Table(rows, L"  ");

  out += kEnd;
  const std::wstring window = std::to_wstring(report.WindowMinutes) + L" min";
  out += L"Restarts from the log, in the last " + window + L" / in 24 h" +
         std::wstring(!report.RestartsKnown()  ? L" (unknown: the log cannot be read)"
                      : log.CountsComplete     ? L""
                                               : L" (lower bounds: some of the day's log was not read whole)") +
         kEnd;
  rows = {{L"Windows service", L"last restart", L"restarted", L"restart failed", L"not installed"}};
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const SiblingRestarts& restarts = log.Restarts[i];
    std::vector<std::wstring> row = {WidenAscii(report.Siblings[i].Row->ServiceName)};
    if (!report.RestartsKnown()) {
      row.insert(row.end(), {L"unknown", L"unknown", L"unknown", L"unknown"});
    } else {
      if (restarts.HasLast) {
        const long long age = restarts.LastTicks <= now
                                  ? static_cast<long long>((now - restarts.LastTicks) / kTicksPerSecond)
                                  : 0;
        row.push_back(FormatLocalTime(TicksToTime(restarts.LastTicks)).substr(0, 19) + L" (" + DescribeAge(age) +
                      L" ago), " + OutcomeText(restarts.LastKind));
      } else {
        row.push_back(L"none in 24 h");
      }
      const std::wstring atLeast = log.CountsComplete ? L"" : L"at least ";
      auto pair = [&](int inWindow, int inDay) {
        return atLeast + std::to_wstring(inWindow) + L" / " + atLeast + std::to_wstring(inDay);
      };
      row.push_back(pair(restarts.Window.Restarted, restarts.Day.Restarted));
      row.push_back(pair(restarts.Window.RestartFailed, restarts.Day.RestartFailed));
      row.push_back(pair(restarts.Window.NotInstalled, restarts.Day.NotInstalled));
    }
    rows.push_back(row);
  }
  out += Table(rows, L"  ");

  const std::vector<std::wstring> steps = report.NextSteps();
  if (!steps.empty()) {
    out += kEnd;
    out += L"What to do next" + std::wstring(kEnd);
    for (const std::wstring& step : steps) out += L"  - " + Printable(step) + kEnd;
  }

  out += kEnd;
  out += L"Log " + Printable(report.LogFolder) + L" (" + FolderSource(report.LogFolderFrom) + L")" + kEnd;
  if (!log.FolderReadable) {
    out += L"  problem       " + FolderProblem(log.FolderError) + kEnd;
    return out;
  }
  const std::wstring folder =
      report.LogFolder.empty() || report.LogFolder.back() == L'\\' ? report.LogFolder : report.LogFolder + L"\\";
  if (!log.HasNewest) {
    out += L"  newest file   none: the folder holds no log file" + std::wstring(kEnd);
  } else {
    const long long age = static_cast<long long>(now - log.Newest.LastWriteLocal) / static_cast<long long>(kTicksPerSecond);
    wchar_t hour[32];
    swprintf(hour, 32, L"%04u-%02u-%02u %02u:00", log.Newest.Hour.wYear, log.Newest.Hour.wMonth, log.Newest.Hour.wDay,
             log.Newest.Hour.wHour);
    out += L"  newest file   " + Printable(folder + log.Newest.Name) + L": opened in the hour " + hour + L", " +
           std::to_wstring(log.Newest.Size) + L" bytes, last written " +
           (age < 0 ? DescribeAge(age) : DescribeAge(age) + L" ago") + kEnd;
  }
  for (const std::wstring& note : log.Notes) out += L"  note          " + Printable(note) + kEnd;
  if (report.EntriesAsked == 0 || !log.HasNewest) return out;
  if (log.Entries.empty()) {
    if (log.FilesRead > 0 && log.BytesRead == 0) {
      out += L"  no entries (an empty file is a healthy hour)" + std::wstring(kEnd);
    } else {
      out += L"  no entries could be read (see the notes)" + std::wstring(kEnd);
    }
    return out;
  }
  out += L"  last " + std::to_wstring(log.Entries.size()) + L" of the entries, decoded from code page 949:" + kEnd;
  for (const LogEntryView& entry : log.Entries) {
    std::wstring text = Printable(entry.Text);
    if (text.size() > 1000) text = text.substr(0, 1000) + L"...";
    const std::wstring stamp = L"    " + FormatLocalTime(entry.Time) + L"  (" + std::to_wstring(entry.ThreadId) + L")  ";
    out += stamp + text + (entry.Cut ? L"  [cut off]" : L"") + kEnd;
    std::wstring meaning = MessageMeaning(entry.Message.Kind);
    if (entry.Message.Service) meaning = WidenAscii(entry.Message.Service->ServiceName) + L": " + meaning;
    out += std::wstring(stamp.size(), L' ') + meaning + kEnd;
  }
  return out;
}
