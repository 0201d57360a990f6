// The status command's judgement and its text and JSON, from facts set here:
// every state the exit code, the plugin line and the next steps follow.
// (The same states against the real services: StatusProgramTest.)

#include "status/StatusReport.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "status/JsonReport.h"
#include "status/TextReport.h"
#include "tests/status/StatusTestSupport.h"

namespace {

using namespace statustest;

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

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
  StatusReport report;
  report.Now = Time(2026, 3, 15, 14, 30);
  report.Watchdog.Name = L"Vesk_NurvoD";
  ServiceFacts& service = report.Watchdog.Service;
  service.Answered = service.Installed = true;
  service.State = SERVICE_RUNNING;
  service.ProcessId = 100;
  service.StartType = SERVICE_AUTO_START;
  report.Watchdog.AppIdRegistered = report.Watchdog.LocalServiceRegistered = true;
  report.Watchdog.LocalService = L"NurvoD";
  report.Watchdog.Executable = L"C:\\Halmo\\Halmo_01.exe";
  report.Watchdog.ExecutableExists = true;
  HeartbeatFacts& beat = report.Watchdog.Heartbeat;
  beat.KeyFound = beat.HasProcessId = beat.HasSweepCount = beat.HasSweepTime = beat.HasSweepTick = true;
  beat.ProcessId = 100;
  beat.SweepCount = 7;
  beat.LastSweepTime = 1773581400;
  beat.ReaderTick = 50000000;
  beat.LastSweepTick = beat.ReaderTick - 5000;
  for (int i = 0; i < WatchedServiceCount; ++i) {
    SiblingFacts& sibling = report.Siblings[i];
    sibling.Row = &WatchedServices[i];
    sibling.Service.Answered = sibling.Service.Installed = true;
    sibling.Service.State = SERVICE_RUNNING;
    sibling.Service.ProcessId = 200 + static_cast<DWORD>(i);
    sibling.Service.StartType = SERVICE_DEMAND_START;
    sibling.Port.Checked = sibling.Port.Accepting = true;
  }
  report.LogFolder = L"C:\\Halmo\\Log_Vesk_NurvoDServer";
  report.Log.FolderReadable = true;
  report.Log.HasNewest = true;
  report.Log.Newest.Name = L"Vesk_NurvoD_Log_2026031514.txt";
  report.Log.Newest.Hour = Time(2026, 3, 15, 14, 0);
  report.Log.Newest.LastWriteLocal = TicksOf(Time(2026, 3, 15, 14, 0));
  report.Log.FilesFound = report.Log.FilesRead = 1;
  return report;
}

void Restart(StatusReport& report, const char* name, MessageKind kind, long long minutesAgo, int count = 1) {
  SiblingRestarts& restarts = report.Log.Restarts[Row(name)];
  RestartTally* tallies[] = {&restarts.Day, minutesAgo < 60 ? &restarts.Window : nullptr};
  for (RestartTally* tally : tallies) {
    if (!tally) continue;
    if (kind == MessageKind::StartSucceeded) tally->Restarted += count;
    if (kind == MessageKind::StartFailed) tally->RestartFailed += count;
    if (kind == MessageKind::OpenFailed) tally->NotInstalled += count;
  }
  restarts.HasLast = true;
  restarts.LastKind = kind;
  restarts.LastTicks = TicksOf(Shifted(report.Now, -minutesAgo));
}

void PortRefused(StatusReport& report, const char* name) {
  PortResult& port = report.Siblings[Row(name)].Port;
  port.Accepting = false;
  port.Error = WSAECONNREFUSED;
}

struct Case {
  const char* Name;
  std::function<void(StatusReport&)> Change;
  int ExitCode;
  std::wstring Summary;   // the plugin line before " | "
  std::wstring NextStep;  // a part of one of the next steps; empty: none
};

TEST(StatusReportTest, ExitCodeSummaryAndNextStepFollowEachState) {
  const Case cases[] = {
      {"all well", [](StatusReport&) {}, 0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"restarted 12 min ago", [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartSucceeded, 12); }, 1,
       L"VESK_NURVOD WARNING - VeskD recovered 12 min ago", L"VeskD was restarted at 2026-03-15 14:18:00"},
      {"restarted two hours ago", [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartSucceeded, 120); }, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L""},
      {"not installed: only OpenService errors",
       [](StatusReport& r) {
         PortRefused(r, "MarnD");
         r.Siblings[Row("MarnD")].Service.Installed = false;
         Restart(r, "MarnD", MessageKind::OpenFailed, 1, 30);
       },
       2, L"VESK_NURVOD CRITICAL - MarnD down, not installed", L"MarnD is not installed: install the service MarnD"},
      {"disabled: its start fails every minute",
       [](StatusReport& r) {
         PortRefused(r, "VozurirErodevIzudeva40");
         r.Siblings[Row("VozurirErodevIzudeva40")].Service.State = SERVICE_STOPPED;
         r.Siblings[Row("VozurirErodevIzudeva40")].Service.StartType = SERVICE_DISABLED;
         Restart(r, "VozurirErodevIzudeva40", MessageKind::StartFailed, 0, 45);
       },
       2, L"VESK_NURVOD CRITICAL - VozurirErodevIzudeva40 down, restart failed (disabled)",
       L"sc config VozurirErodevIzudeva40 start= demand"},
      {"up again after a failed restart",
       [](StatusReport& r) { Restart(r, "VeskD", MessageKind::StartFailed, 5); }, 2,
       L"VESK_NURVOD CRITICAL - VeskD restart failed", L"is up again, but the watchdog's last restart of it failed"},
      {"stopped, not yet restarted",
       [](StatusReport& r) {
         PortRefused(r, "MarnD");
         r.Siblings[Row("MarnD")].Service.State = SERVICE_STOPPED;
       },
       2, L"VESK_NURVOD CRITICAL - MarnD down", L"sc start MarnD"},
      {"port held by something that is not the sibling",
       [](StatusReport& r) { r.Siblings[Row("MarnD")].Service.State = SERVICE_STOPPED; }, 2,
       L"VESK_NURVOD CRITICAL - MarnD not running, port 55052 held by another program", L"netstat -ano | findstr :55052"},
      {"port not checked",
       [](StatusReport& r) {
         r.Siblings[Row("MarnD")].Port = PortResult{};
         r.Siblings[Row("MarnD")].Port.Error = WSAEMFILE;
       },
       3, L"VESK_NURVOD UNKNOWN - MarnD port 55052 not checked", L"port 55052 of MarnD could not be checked (error 10024"},
      {"watchdog stopped", [](StatusReport& r) { r.Watchdog.Service.State = SERVICE_STOPPED; }, 2,
       L"VESK_NURVOD CRITICAL - watchdog not running (stopped)", L"sc start Vesk_NurvoD"},
      {"watchdog stopped and disabled",
       [](StatusReport& r) {
         r.Watchdog.Service.State = SERVICE_STOPPED;
         r.Watchdog.Service.StartType = SERVICE_DISABLED;
       },
       2, L"VESK_NURVOD CRITICAL - watchdog not running (stopped)", L"sc config Vesk_NurvoD start= auto"},
      {"watchdog stopped, its program gone",
       [](StatusReport& r) {
         r.Watchdog.Service.State = SERVICE_STOPPED;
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
         r.Watchdog.Service.Answered = r.Watchdog.Service.Installed = false;
         r.Watchdog.Service.Error = ERROR_ACCESS_DENIED;
       },
       3, L"VESK_NURVOD UNKNOWN - watchdog state unknown (error 5", L"a user who may query services"},
      {"log unreadable",
       [](StatusReport& r) {
         r.Log.FolderReadable = false;
         r.Log.FolderError = ERROR_ACCESS_DENIED;
       },
       3, L"VESK_NURVOD UNKNOWN - log unreadable", L"cannot be read (error 5"},
      {"log unreadable, a sibling down: CRITICAL first",
       [](StatusReport& r) {
         r.Log.FolderReadable = false;
         r.Log.FolderError = ERROR_PATH_NOT_FOUND;
         PortRefused(r, "Vesk_VididE");
       },
       2, L"VESK_NURVOD CRITICAL - Vesk_VididE down; log unreadable",
       L"Vesk_VididE runs (process 203) but port 55054 does not accept"},
      {"one down, one recovered",
       [](StatusReport& r) {
         Restart(r, "VeskD", MessageKind::StartSucceeded, 12);
         PortRefused(r, "MarnD");
       },
       2, L"VESK_NURVOD CRITICAL - MarnD down; VeskD recovered 12 min ago", L"VeskD was restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StatusReport report = Healthy();
    c.Change(report);
    report.Judge();
    EXPECT_EQ(c.ExitCode, report.ExitCode());
    const std::wstring summary = report.PluginSummary();
    EXPECT_EQ(0u, summary.find(c.Summary)) << Cp949(summary);
    const std::vector<std::wstring> steps = report.NextSteps();
    if (c.NextStep.empty()) {
      EXPECT_TRUE(steps.empty()) << Cp949(steps.empty() ? L"" : steps[0]);
    } else {
      bool found = false;
      for (const std::wstring& step : steps) found = found || Contains(step, c.NextStep);
      EXPECT_TRUE(found) << Cp949(RenderText(report));
      // One line for each state that is not OK.
      EXPECT_LE(steps.size(), 2u);
    }
    // Never "restarted" for a sibling the watchdog could not start.
    if (c.ExitCode == 2 && !Contains(c.Summary, L"recovered")) {
      EXPECT_FALSE(Contains(summary, L"recovered"));
    }
    const std::wstring text = RenderText(report);
    EXPECT_EQ(0u, text.find(summary + L" | restarts=")) << Cp949(text);
  }
}

TEST(StatusReportTest, PerformanceDataCountsTheWindowAndSaysUnknown) {
  StatusReport report = Healthy();
  Restart(report, "VeskD", MessageKind::StartSucceeded, 12);
  Restart(report, "MarnD", MessageKind::OpenFailed, 1, 3);
  Restart(report, "Vesk_VididE", MessageKind::StartFailed, 2, 2);
  PortRefused(report, "MarnD");
  PortRefused(report, "Vesk_VididE");
  report.Judge();
  EXPECT_EQ(L"restarts=1;;;0 failed_restarts=2;;;0 not_installed=3;;;0 siblings_down=2;;;0;4 sweep_age=5s;;120;0 sweeps=7c;;;0",
            report.PerformanceData());

  report.Log.FolderReadable = false;
  report.Watchdog.Service.State = SERVICE_STOPPED;
  report.Judge();
  EXPECT_EQ(L"restarts=U;;;0 failed_restarts=U;;;0 not_installed=U;;;0 siblings_down=2;;;0;4 sweep_age=U;;120;0 sweeps=U;;;0",
            report.PerformanceData());
}

// The per-sibling table: start type (disabled included), last restart with
// its outcome, the three counts in the window and the day; columns aligned
// also when the counts are lower bounds.
TEST(StatusReportTest, TextShowsEachSiblingAlignedEvenWithAtLeast) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "lower bounds");
    StatusReport report = Healthy();
    report.Log.CountsComplete = complete;
    Restart(report, "VozurirErodevIzudeva40", MessageKind::StartFailed, 3, 20);
    report.Siblings[Row("VozurirErodevIzudeva40")].Service.StartType = SERVICE_DISABLED;
    report.Siblings[Row("VozurirErodevIzudeva40")].Service.State = SERVICE_STOPPED;
    PortRefused(report, "VozurirErodevIzudeva40");
    report.Judge();
    StatusRun run{0, RenderText(report), L""};
    const std::vector<std::wstring> lines = run.Lines();
    size_t header = 0;
    while (header < lines.size() && lines[header].find(L"  Windows service  ") != 0) ++header;
    ASSERT_LT(header + 4, lines.size()) << Cp949(run.Output);
    const std::wstring& head = lines[header];
    const size_t lastColumn = head.find(L"last restart"), restartedColumn = head.find(L"restarted"),
                 failedColumn = head.find(L"restart failed"), notInstalledColumn = head.find(L"not installed");
    ASSERT_NE(std::wstring::npos, notInstalledColumn);
    for (size_t i = header + 1; i <= header + 4; ++i) {
      const std::wstring& line = lines[i];
      for (size_t column : {lastColumn, restartedColumn, failedColumn, notInstalledColumn}) {
        ASSERT_LT(column, line.size()) << Cp949(line);
        EXPECT_NE(L' ', line[column]) << Cp949(head) << "\n" << Cp949(line);
        EXPECT_EQ(L"  ", line.substr(column - 2, 2)) << Cp949(head) << "\n" << Cp949(line);
      }
    }
    const std::wstring box = LineStartingWith(run, L"VozurirErodevIzudeva40 ");
    const std::wstring atLeast = complete ? L"" : L"at least ";
    EXPECT_TRUE(Contains(box, L"2026-03-15 14:27:00 (3 min ago), restart failed")) << Cp949(box);
    EXPECT_TRUE(Contains(box, atLeast + L"20 / " + atLeast + L"20")) << Cp949(box);
    const std::wstring state = LineStartingWith(run, L"55053 ");
    EXPECT_TRUE(Contains(state, L"  restart failed  ")) << Cp949(state);
    EXPECT_TRUE(Contains(state, L"  stopped  ")) << Cp949(state);
    EXPECT_TRUE(Contains(state, L"  disabled  ")) << Cp949(state);
    EXPECT_TRUE(Contains(LineStartingWith(run, L"55051 "), L"  manual  "));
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
    report.Log.FilesFound = report.Log.FilesRead = c.HasFile ? 1 : 0;
    report.Log.BytesRead = c.BytesRead;
    report.Judge();
    const StatusRun run{0, RenderText(report), L""};
    EXPECT_EQ(c.Line, LineStartingWith(run, L"no entries")) << Cp949(run.Output);
    if (!c.HasFile) {
      EXPECT_EQ(L"newest file   none: the folder holds no log file", LineStartingWith(run, L"newest file"));
    }
  }
}

TEST(StatusReportTest, JsonHasItsSchemaVersionEnumerationsIsoTimesAndErrorTexts) {
  StatusReport report = Healthy();
  Restart(report, "MarnD", MessageKind::OpenFailed, 1, 3);
  report.Siblings[Row("MarnD")].Service.Installed = false;
  PortRefused(report, "MarnD");
  report.Log.CountsComplete = false;
  report.Judge();
  const std::wstring json = RenderJson(report);
  for (const wchar_t* field : {
           L"\"schemaVersion\": 1,", L"\"status\": \"critical\",", L"\"exitCode\": 2,",
           L"\"summary\": \"VESK_NURVOD CRITICAL - MarnD down, not installed\",", L"\"windowMinutes\": 60,",
           L"\"state\": \"sweeping\",", L"\"serviceState\": \"running\",", L"\"startType\": \"automatic\",",
           L"\"state\": \"notInstalled\",", L"\"state\": \"current\",", L"\"sweepCount\": 7,", L"\"ageSeconds\": 5,",
           L"\"staleAfterSeconds\": 120,", L"\"countsAreLowerBounds\": true,", L"\"outcome\": \"notInstalled\"",
           L"\"notInstalled\": 3", L"\"portError\": {", L"\"number\": 10061,",
       }) {
    EXPECT_TRUE(Contains(json, field)) << Cp949(field) << "\n" << Cp949(json);
  }
  // Every time with its UTC offset (or Z).
  const std::wregex time(L"\"(time|lastSweepTime|hour|lastWritten)\": \"([^\"]*)\"");
  const std::wregex iso(L"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}(Z|[+-]\\d{2}:\\d{2})");
  size_t times = 0;
  for (auto it = std::wsregex_iterator(json.begin(), json.end(), time); it != std::wsregex_iterator(); ++it, ++times) {
    EXPECT_TRUE(std::regex_match((*it)[2].str(), iso)) << Cp949((*it)[0].str());
  }
  EXPECT_GE(times, 5u);
  // The refused port's error with the system's text beside its number.
  EXPECT_TRUE(std::regex_search(json, std::wregex(L"\"number\": 10061,\\s*\"message\": \""))) << Cp949(json);
}

}  // namespace
