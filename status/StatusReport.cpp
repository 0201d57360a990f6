#include "status/StatusReport.h"

#include "host/Resource.h"
#include "status/SystemMessage.h"
#include "status/TimeText.h"
#include "watchdog/HeartbeatKey.h"

namespace {

// Changes the letters a to z alone, so the result does not depend on the user's locale.
std::wstring Upper(const std::wstring& text) {
  std::wstring upper = text;
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return upper;
}

// The summary's text as plugin consumers keep it: no ';' (Nagios turns
// "; " into ": "), no '|' (it starts the performance data), no line breaks.
std::wstring PluginText(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L';') c = L',';
    if (c == L'|') c = L'/';
    // Covers the tab and the other control characters as well as line breaks. Each character is
    // replaced by one other, so the length stays the same.
    if (c < 0x20) c = L' ';
  }
  return text;
}

// An unknown value is written as "U", the plugin convention for a value that could not be
// determined, and then carries no unit. A 0 in its place would look like a real measurement.
std::wstring PerfValue(bool known, long long value, const wchar_t* unit = L"") {
  return known ? std::to_wstring(value) + unit : std::wstring(L"U");
}

}  // namespace

// Gives a phrase for people and a short fixed word for each source. StatusProgram leaves the
// switch and shares the last return with a value outside the enum.
StateName NameOf(LogFolderSource source) {
  switch (source) {
    case LogFolderSource::Option: return {L"given with --log-dir", L"option"};
    case LogFolderSource::Service: return {L"beside the service's executable", L"service"};
    case LogFolderSource::StatusProgram: break;
  }
  return {L"beside Halmo_Status.exe: no service names an executable", L"statusProgram"};
}

std::wstring PluginName() { return Upper(WidenAscii(HALMO_SERVICE_NAME)); }

std::wstring RestartReason(const LastRestartFacts& restart) {
  if (!restart.FromHeartbeat) return L"reason not recorded";
  switch (static_cast<heartbeat::RestartOutcome>(restart.Outcome)) {
    case heartbeat::RestartOutcome::Restarted: return L"started";
    case heartbeat::RestartOutcome::StartFailed:
      if (restart.Result == RestartResult::Failed && restart.StartError == ERROR_SERVICE_ALREADY_RUNNING) {
        return L"still stopping: start refused: " + ErrorWithText(restart.StartError);
      }
      return L"start refused: " + ErrorWithText(restart.StartError);
    case heartbeat::RestartOutcome::OpenFailed: return L"not opened for the start: " + ErrorWithText(restart.StartError);
    case heartbeat::RestartOutcome::ManagerUnavailable:
      return L"the Service Control Manager could not be opened: " + ErrorWithText(restart.StartError);
  }
  return L"reason not recorded";
}

std::wstring EntryMeaning(const StatusReport& report, const LogEntryView& entry) {
  const std::wstring meaning = MessageMeaning(entry.Message.Kind);
  if (entry.Message.Kind != MessageKind::StartFailed || !entry.Message.Service) return meaning;
  const LastRestartFacts& last = report.Siblings[entry.Message.Service - WatchedServices].LastRestart;
  // The record's time has whole seconds; the entry's stamp is taken a moment
  // after it.
  const ULONGLONG apart = entry.Ticks > last.LocalTicks ? entry.Ticks - last.LocalTicks : last.LocalTicks - entry.Ticks;
  if (!last.FromHeartbeat || last.Outcome != static_cast<DWORD>(heartbeat::RestartOutcome::StartFailed) ||
      apart > 2 * kTicksPerSecond) {
    return meaning;
  }
  return L"the start request failed: " + RestartReason(last);
}

// Empty for the whole summary. For a sibling CheckRow must be a valid table row, as it is used as
// an index unchecked.
std::wstring StatusReport::CheckName() const {
  switch (Check) {
    case CheckScope::All: break;
    case CheckScope::Watchdog: return L"watchdog";
    case CheckScope::Sibling: return WidenAscii(WatchedServices[CheckRow].ServiceName);
  }
  return L"";
}

// Joins the texts of the covered findings with " / ", the most severe first. Without any finding
// it says what is in order within that scope.
std::wstring StatusReport::PluginSummary() const {
  std::wstring text;
  for (const Finding* finding : CheckFindings()) text += (text.empty() ? L"" : L" / ") + finding->Text;
  if (text.empty()) {
    switch (Check) {
      case CheckScope::All:
        text = L"watchdog sweeping, " + std::to_wstring(WatchedServiceCount) + L" siblings up";
        break;
      case CheckScope::Watchdog: text = L"watchdog sweeping"; break;
      case CheckScope::Sibling: text = CheckName() + L" up"; break;
    }
  }
  // PluginText is applied to the joined text, since finding texts can contain paths and system
  // messages with characters the plugin format reserves.
  return PluginName() + L" " + NameOf(Overall).Text + L" - " + PluginText(text);
}

std::wstring StatusReport::PerformanceData() const {
  const HeartbeatFacts& beat = Watchdog.Heartbeat;
  const bool beatKnown = HeartbeatOfRunningService();
  const long long pending = beat.LogPendingSeconds();
  const std::wstring watchdog =
      L"sweep_age=" + PerfValue(beatKnown, static_cast<long long>(beat.AgeSeconds()), L"s") + L";;" +
      std::to_wstring(beat.StaleAfterSeconds) + L";0 sweeps=" + PerfValue(beatKnown, beat.SweepCount, L"c") +
      L";;;0 log_stall=" + PerfValue(beatKnown && beat.HasLogPendingSinceTick, pending < 0 ? 0 : pending, L"s") + L";" +
      std::to_wstring(HeartbeatReader::kLogStallAfterSeconds) + L";;0 log_dropped=" +
      PerfValue(beatKnown && beat.HasLogEntriesDropped, beat.LogEntriesDropped, L"c") + L";;;0 other_watchdogs=" +
      PerfValue(Watchdog.CopiesListed, static_cast<long long>(Watchdog.OtherCopies.size())) + L";0;;0";
  const bool known = RestartsKnown();
  auto restartCounts = [&](long long restarted, long long failed, long long notInstalled) {
    return L"restarts=" + PerfValue(known, restarted) + L";;;0 failed_restarts=" + PerfValue(known, failed) +
           L";;;0 not_installed=" + PerfValue(known, notInstalled) + L";;;0";
  };
  if (Check == CheckScope::Watchdog) return watchdog;
  if (Check == CheckScope::Sibling) {
    const SiblingFacts& sibling = Siblings[CheckRow];
    const RestartTally& tally = sibling.Window;
    // restarts is critical from the flapping count on (a range alerts above
    // its end).
    return L"port_accepting=" + PerfValue(sibling.Port.Checked, sibling.Port.Accepting ? 1 : 0) + L";;;0;1 restarts=" +
           PerfValue(known, tally.Restarted) + L";;" + std::to_wstring(FlapCount - 1) + L";0 failed_restarts=" +
           PerfValue(known, tally.RestartFailed) + L";;;0 not_installed=" + PerfValue(known, tally.NotInstalled) +
           L";;;0 last_restart_age=" + PerfValue(sibling.LastRestart.Has, sibling.LastRestart.AgeSeconds, L"s") + L";;;0";
  }
  long long restarted = 0, failed = 0, notInstalled = 0, down = 0;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    restarted += Siblings[i].Window.Restarted;
    failed += Siblings[i].Window.RestartFailed;
    notInstalled += Siblings[i].Window.NotInstalled;
    if (Siblings[i].Port.Checked && !Siblings[i].Port.Accepting) ++down;
  }
  return restartCounts(restarted, failed, notInstalled) + L" siblings_down=" + std::to_wstring(down) + L";;;0;" +
         std::to_wstring(WatchedServiceCount) + L" " + watchdog;
}

// The first "|" on the line has to be the one added here, as it starts the performance data;
// PluginText has replaced those in the summary's text.
std::wstring StatusReport::PluginLine() const { return PluginSummary() + L" | " + PerformanceData(); }
