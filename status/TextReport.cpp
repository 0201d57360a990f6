/*
 * Turns a finished StatusReport into the text of the report and changes nothing in it. RenderText
 * at the end joins the blocks. The small helpers near the top word a single fact each (a service,
 * a port, a heartbeat), and the block functions arrange those phrases into labelled lines or,
 * through Table, into columns. A fact that could not be found out is worded as such, usually with
 * its error, so that "unknown" is not mistaken for "none". Each block brings its own leading blank
 * line, so one that has nothing to say can vanish whole.
 */
#include "status/TextReport.h"

#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/AppIdKey.h"
#include "status/StatusReport.h"
#include "status/SystemMessage.h"
#include "status/TimeText.h"

namespace {

// This is an array, not a std::wstring, and C++ cannot add a literal to an array. That is why one
// operand is wrapped in std::wstring wherever a bare literal meets it below.
const wchar_t kEnd[] = L"\r\n";

// Replaces the C0 controls, DEL and the C1 controls one for one, so the length stays the same. CR,
// LF and tab are among them, so a text from outside cannot start a line of its own or shift what
// follows it.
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
    // Rows may differ in length: the list of widths grows to the longest row, and new columns
    // start at 0.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::wstring out;
  for (const auto& row : rows) {
    std::wstring line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The width is the column's maximum, so the unsigned subtraction cannot wrap. A cell of 4
      // characters in a column of 10 gets 10 - 4 + 2 = 8 blanks. The last cell of a row needs no
      // padding.
      if (i + 1 < row.size()) line += std::wstring(widths[i] - row[i].size() + 2, L' ');
    }
    while (!line.empty() && line.back() == L' ') line.pop_back();
    out += line + kEnd;
  }
  return out;
}

// The order of the tests matters: without an answer, Installed and State tell nothing, and a state
// has a meaning only for an installed service.
std::wstring ServiceText(const ServiceFacts& service) {
  if (!service.Answered) return L"unknown (" + ErrorWithText(service.Error) + L")";
  if (!service.Installed) return L"not installed";
  return ServiceStateName(service.State);
}

// Error has two readings: for a port that was not checked it tells why no probe was made,
// otherwise how the probe failed. The 3 s below is fixed text, not taken from the result, so it
// has to agree with the limit that the probe uses.
std::wstring PortText(const PortResult& port) {
  if (!port.Checked) return L"not checked (" + ErrorWithText(static_cast<DWORD>(port.Error)) + L")";
  if (port.Accepting) return L"accepting";
  if (port.Error == WSAECONNREFUSED) return L"refused";
  if (port.Error == WSAETIMEDOUT) return L"no answer in 3 s";
  return L"failed (" + ErrorWithText(static_cast<DWORD>(port.Error)) + L")";
}

// There is no default label, so a compiler can warn when a new result is not handled here. None,
// and a value outside the enumeration, end at "none".
std::wstring ResultText(RestartResult result) {
  switch (result) {
    case RestartResult::Restarted: return L"restarted";
    case RestartResult::Failed: return L"restart failed";
    case RestartResult::NotInstalled: return L"not installed";
    case RestartResult::AlreadyRunning: return L"already starting or running";
    case RestartResult::None: break;
  }
  return L"none";
}

// Both "not found" codes mean the same to the reader: the last part of the path or an earlier one
// is missing. Another code, such as 5, gives "the folder cannot be read (error 5 (Access is
// denied.))".
std::wstring FolderProblem(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return L"the folder does not exist (" + ErrorWithText(error) + L")";
    case ERROR_DIRECTORY: return L"this is not a folder (" + ErrorWithText(error) + L")";
  }
  return L"the folder cannot be read (" + ErrorWithText(error) + L")";
}

// The values are worded only when the key was found and the set is complete; the two early returns
// keep half-read values out of the text.
std::wstring HeartbeatText(const HeartbeatFacts& beat) {
  if (!beat.KeyFound) return L"none (" + ErrorWithText(static_cast<DWORD>(beat.KeyError)) + L")";
  if (!beat.Complete()) return L"incomplete: a value is missing or of another type";
  std::wstring time;
  // A time that cannot be shown as a date does not end the line: the raw number takes its place,
  // and the tick, count and process still follow.
  if (!IsoFromUnixSeconds(beat.LastSweepTime, &time)) {
    time = L"(malformed: " + std::to_wstring(beat.LastSweepTime) + L" s since 1970 is no date)";
  }
  std::wstring text = L"last sweep began " + time;
  // Ticks count from the machine's start, so one from an earlier boot cannot be subtracted from
  // the reader's tick. The age is left out then, instead of showing a meaningless number.
  if (!TickFromThisBoot(beat.LastSweepTick, beat.ReaderTick)) {
    text += L" (its tick is from an earlier boot)";
  } else {
    text += L", " + DescribeAge(static_cast<long long>(beat.AgeSeconds())) + L" ago";
  }
  text += L"; " + std::to_wstring(beat.SweepCount) + L" sweeps by process " + std::to_wstring(beat.ProcessId);
  if (beat.State == HeartbeatState::OtherProcess) text += L", not the service's";
  if (beat.HasPortsProbed) {
    text += L"; " + std::to_wstring(beat.PortsProbed) + L" of " + std::to_wstring(WatchedServiceCount) +
            L" ports probed in the last finished sweep";
  }
  text += L"; stale after " + std::to_wstring(beat.StaleAfterSeconds) + L" s" +
          (beat.StaleFromTestBuild ? L" (test build)" : L"");
  return text;
}

std::wstring LogWriterText(const HeartbeatFacts& beat) {
  // Malformed values are named first and do not hide the others: the prefix ends in "; " so that
  // whatever else was reported can follow it.
  const std::wstring malformed =
      beat.MalformedLogValues.empty() ? std::wstring() : L"malformed values (" + beat.MalformedLogValues + L"); ";
  if (!beat.HasLogEntriesDropped && !beat.HasLogLastWriteTick && !beat.HasLogPendingSinceTick) {
    return malformed.empty() ? L"not reported by this watchdog" : malformed + L"nothing else reported";
  }
  std::wstring text = malformed;
  if (beat.HasLogLastWriteTick) {
    // A tick of 0 means that no write has finished, so it is tested before the boot comparison,
    // which would take it for a real tick. For a real one, a reader's tick of 185000 and a last
    // write at 5000 give 180000 / 1000 = 180 s.
    if (beat.LogLastWriteTick == 0) {
      text += L"no write finished yet";
    } else if (TickFromThisBoot(beat.LogLastWriteTick, beat.ReaderTick)) {
      text += L"last write " + DescribeAge(static_cast<long long>((beat.ReaderTick - beat.LogLastWriteTick) / 1000)) + L" ago";
    } else {
      text += L"last write before this boot";
    }
  } else {
    text += L"last write not reported";
  }
  const long long pending = beat.LogPendingSeconds();
  // Only a negative count means that nothing waits; 0 is still shown as an entry that waits for 0
  // s.
  text += pending < 0 ? L"; nothing waits" : L"; an entry waits for " + std::to_wstring(pending) + L" s";
  if (beat.HasLogEntriesDropped) text += L"; " + std::to_wstring(beat.LogEntriesDropped) + L" entries dropped";
  return text;
}

// The watchdog's part: its service, registration, executable, heartbeat, log
// writer and other copies.
std::wstring WatchdogText(const StatusReport& report) {
  const WatchdogFacts& watchdog = report.Watchdog;
  std::wstring out;
  out += kEnd;
  out += L"Watchdog " + watchdog.Name + (report.Host.empty() ? L"" : L" on " + report.Host) + L": " +
         NameOf(watchdog.State).Text + kEnd;
  std::wstring service = ServiceText(watchdog.Service);
  // ServiceText gives the state alone; the rest is put around it here, as in "installed, <state>
  // (process 1234), <start type> start". The process ID is shown only in the running state.
  if (watchdog.Service.Installed) {
    service = L"installed, " + service;
    if (watchdog.Service.State == SERVICE_RUNNING) service += L" (process " + std::to_wstring(watchdog.Service.ProcessId) + L")";
    service += std::wstring(L", ") + StartTypeName(watchdog.Service.StartType) + L" start";
  }
  out += L"  service       " + service + kEnd;
  out += L"  registration  AppID " + WidenAscii(kAppIdKey) +
         (watchdog.AppIdRegistered ? L" registered" : L" not registered") + L"; \"" + WidenAscii(kLocalServiceValue) +
         L"\" " + (watchdog.LocalServiceRegistered ? L"\"" + Printable(watchdog.LocalService) + L"\"" : std::wstring(L"absent")) +
         kEnd;
  // These three lines describe the installed service, so without one they are left out rather than
  // shown empty.
  if (watchdog.Service.Installed) {
    // Three outcomes are kept apart: the file system did not answer, the file is there (nothing
    // added), and the file is missing. ExecutableExists is looked at only after ExecutableChecked.
    out += L"  executable    " + Printable(watchdog.Executable) +
           (!watchdog.ExecutableChecked ? L" (not checked: the file system did not answer)"
            : watchdog.ExecutableExists  ? L""
                                         : L" (no such file)") +
           kEnd;
    out += L"  heartbeat     " + HeartbeatText(watchdog.Heartbeat) + kEnd;
    out += L"  log writer    " + LogWriterText(watchdog.Heartbeat) + kEnd;
  }
  std::wstring copies;
  if (!watchdog.CopiesListed) {
    copies = L"not checked (" + ErrorWithText(watchdog.CopiesError) + L")";
  } else if (watchdog.OtherCopies.empty()) {
    copies = L"none";
  }
  for (const ProgramCopy& copy : watchdog.OtherCopies) {
    // An empty string so far marks the first copy, which takes no "; " before it. A copy whose
    // path could not be read is still listed, by its process ID and the reason.
    copies += (copies.empty() ? L"" : L"; ") + std::wstring(L"process ") + std::to_wstring(copy.ProcessId) + L" " +
              (copy.Path.empty() ? L"(path unknown: " + ErrorWithText(copy.PathError) + L")" : Printable(copy.Path));
  }
  out += L"  other copies  " + copies + kEnd;
  return out;
}

// Each sibling's state now.
std::wstring SiblingsText(const StatusReport& report) {
  std::wstring out;
  out += kEnd;
  out += std::wstring(L"Siblings") + kEnd;
  // The headings are the table's first row, so they count towards the column widths. Rows added
  // below must keep the same six cells in the same order.
  std::vector<std::vector<std::wstring>> rows = {
      {L"port", L"Windows service", L"state", L"service", L"start type", L"port now"}};
  for (const SiblingFacts& sibling : report.Siblings) {
    rows.push_back({std::to_wstring(sibling.Row->Port), WidenAscii(sibling.Row->ServiceName),
                    NameOf(sibling.State).Text, ServiceText(sibling.Service),
                    sibling.Service.Installed ? StartTypeName(sibling.Service.StartType) : L"-", PortText(sibling.Port)});
  }
  out += Table(rows, L"  ");
  return out;
}

// Each sibling's restarts, and the reasons that the watchdog recorded.
std::wstring RestartsText(const StatusReport& report) {
  const LogScanResult& log = report.Log;
  std::wstring out;
  out += kEnd;
  const std::wstring window = std::to_wstring(report.WindowMinutes) + L" min";
  out += L"Restarts, in the last " + window + L" / in 24 h" +
         std::wstring(!report.RestartsKnown()  ? L" (counts unknown: the log cannot be read)"
                      : log.CountsComplete     ? L""
                                               : L" (lower bounds: some of the day's log was not read whole)") +
         kEnd;
  std::vector<std::vector<std::wstring>> rows = {{L"Windows service", L"last restart", L"restarted", L"restart failed", L"not installed"}};
  // The loop goes by index up to WatchedServiceCount, so report.Siblings must hold at least that
  // many entries.
  for (int i = 0; i < WatchedServiceCount; ++i) {
    const SiblingFacts& restarts = report.Siblings[i];
    const LastRestartFacts& last = report.Siblings[i].LastRestart;
    std::vector<std::wstring> row = {WidenAscii(report.Siblings[i].Row->ServiceName)};
    if (last.Has) {
      // The first 19 characters end at the seconds: "2026-12-18 16:01:00.045" becomes "2026-12-18
      // 16:01:00".
      row.push_back(FormatLocalTime(TicksToTime(last.LocalTicks)).substr(0, 19) + L" (" + DescribeAge(last.AgeSeconds) +
                    L" ago" + (last.EarlierBoot ? L", before the machine last started" : L"") + L"), " +
                    ResultText(last.Result));
    } else {
      // "none" is claimed only when the log could be read; otherwise a restart may have happened
      // unseen.
      row.push_back(report.RestartsKnown() ? L"none in 24 h" : L"unknown");
    }
    if (!report.RestartsKnown()) {
      // One cell for each of the three count columns, so that the row keeps the five cells of the
      // headings.
      row.insert(row.end(), {L"unknown", L"unknown", L"unknown"});
    } else {
      // With incomplete counts both numbers of a cell are lower bounds and both say so: 1 and 3
      // become "at least 1 / at least 3".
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
  // The reasons, as the watchdog recorded them with its last restart of each.
  for (const SiblingFacts& sibling : report.Siblings) {
    const LastRestartFacts& last = sibling.LastRestart;
    if (!last.FromHeartbeat) continue;
    // An error of 0 is worded as "accepted" because it speaks of the request alone; how the
    // restart ended is what ResultText says before it.
    out += L"  " + WidenAscii(sibling.Row->ServiceName) + L" last restart recorded by the watchdog: " +
           ResultText(last.Result) + L"; stop: " +
           (last.StopError == 0 ? std::wstring(L"accepted") : ErrorWithText(last.StopError)) + L"; start: " +
           (last.StartError == 0 ? std::wstring(L"accepted") : ErrorWithText(last.StartError)) + kEnd;
  }
  return out;
}

// The next steps of the findings of the check in force.
std::wstring NextStepsText(const StatusReport& report) {
  std::wstring out;
  std::vector<std::wstring> steps;
  for (const Finding* finding : report.CheckFindings()) {
    steps.insert(steps.end(), finding->NextSteps.begin(), finding->NextSteps.end());
  }
  // Without steps the result stays empty, blank line and heading included, so the section
  // disappears from the report.
  if (!steps.empty()) {
    out += kEnd;
    out += L"What to do next" + std::wstring(kEnd);
    for (const std::wstring& step : steps) out += L"  - " + Printable(step) + kEnd;
  }
  return out;
}

// Why the log was not read at all: its helper did not answer, or the folder
// cannot be read; false when it was read.
bool LogProblem(const StatusReport& report, std::wstring* problem) {
  // Asked first, because without the helper's answer report.Log holds no result to judge. The
  // limit is rounded up to whole seconds: 2500 ms gives (2500 + 999) / 1000 = 3 s, while 2000 ms
  // stays 2 s. *problem is written only when the function returns true.
  if (!report.LogAnswered) {
    *problem = report.LogTimedOut ? L"its file system did not answer within " +
                                        std::to_wstring((report.LogTimeoutMs + 999) / 1000) + L" s"
                                  : L"not read: " + ErrorWithText(report.LogHelperError);
    return true;
  }
  if (!report.Log.FolderReadable) {
    *problem = FolderProblem(report.Log.FolderError);
    return true;
  }
  return false;
}

// The folder's newest file, the files left out as from the future, and the
// notes on what was read.
std::wstring LogFilesText(const StatusReport& report) {
  const LogScanResult& log = report.Log;
  // Adds the separator only where it is missing: "C:\Logs" gets one, "C:\" keeps its own, and an
  // empty folder leaves the bare file name.
  const std::wstring folder =
      report.LogFolder.empty() || report.LogFolder.back() == L'\\' ? report.LogFolder : report.LogFolder + L"\\";
  std::wstring out;
  if (!log.HasNewest) {
    out += L"  newest file   none: the folder holds no log file" + std::wstring(kEnd);
  } else {
    const long long age = report.NewestFileAgeSeconds;
    wchar_t hour[32];
    // The minutes are a fixed ":00", since only the hour is known here. The buffer is ample: even
    // four 16-bit fields of five digits make 26 characters, below the limit of 32.
    swprintf(hour, 32, L"%04u-%02u-%02u %02u:00", log.Newest.Hour.wYear, log.Newest.Hour.wMonth, log.Newest.Hour.wDay,
             log.Newest.Hour.wHour);
    out += L"  newest file   " + Printable(folder + log.Newest.Name) + L": opened in the hour " + hour + L", " +
           std::to_wstring(log.Newest.Size) + L" bytes, last written " +
           (age < 0 ? DescribeAge(age) : DescribeAge(age) + L" ago") + kEnd;
  }
  for (const std::wstring& name : log.FutureFiles) {
    out += L"  future file   " + Printable(folder + name) + L": named for an hour after the next one, left out" + kEnd;
  }
  for (const std::wstring& note : log.Notes) out += L"  note          " + Printable(note) + kEnd;
  return out;
}

// The last entries, each with what it means, or why there are none.
std::wstring EntriesText(const StatusReport& report) {
  const LogScanResult& log = report.Log;
  if (log.Entries.empty()) {
    // Files that were read and held no bytes are a normal result. In the other cases, no file read
    // or bytes without a usable entry, the reader is sent to the notes, which LogFilesText has
    // already put above.
    if (log.FilesRead > 0 && log.BytesRead == 0) {
      return L"  no entries (an empty file is a healthy hour)" + std::wstring(kEnd);
    }
    return L"  no entries could be read (see the notes)" + std::wstring(kEnd);
  }
  std::wstring out =
      L"  last " + std::to_wstring(log.Entries.size()) + L" of the entries, decoded from code page 949:" + kEnd;
  for (const LogEntryView& entry : log.Entries) {
    std::wstring text = Printable(entry.Text);
    // This shortens only what is shown, and "..." marks it. The "[cut off]" below comes from
    // entry.Cut instead, so both marks can appear on one entry.
    if (text.size() > 1000) text = text.substr(0, 1000) + L"...";
    const std::wstring stamp = L"    " + FormatLocalTime(entry.Time) + L"  (" + std::to_wstring(entry.ThreadId) + L")  ";
    out += stamp + text + (entry.Cut ? L"  [cut off]" : L"") + kEnd;
    std::wstring meaning = EntryMeaning(report, entry);
    if (entry.Message.Service) meaning = WidenAscii(entry.Message.Service->ServiceName) + L": " + meaning;
    // Indents the meaning by the length of the stamp, so that it starts right below the entry's
    // text: for thread 1234 that is 4 + 23 + 3 + 4 + 3 = 37 blanks.
    out += std::wstring(stamp.size(), L' ') + meaning + kEnd;
  }
  return out;
}

// The log folder, its newest file, its notes and its last entries.
std::wstring LogText(const StatusReport& report) {
  std::wstring out;
  out += kEnd;
  out += L"Log " + Printable(report.LogFolder) + L" (" + NameOf(report.LogFolderFrom).Text + L")" + kEnd;
  std::wstring problem;
  if (LogProblem(report, &problem)) return out + L"  problem       " + problem + kEnd;
  out += LogFilesText(report);
  // With no newest file, LogFilesText has already said that the folder holds no log, so a line
  // about missing entries would only repeat it.
  if (report.EntriesAsked == 0 || !report.Log.HasNewest) return out;
  return out + EntriesText(report);
}

}  // namespace

// The plugin line gets its line end here; the blocks end their own lines. A new block should
// follow the same pattern of a leading blank line and complete lines, or it will run into its
// neighbours.
std::wstring RenderText(const StatusReport& report) {
  return report.PluginLine() + kEnd + WatchdogText(report) + SiblingsText(report) + RestartsText(report) +
         NextStepsText(report) + LogText(report);
}
