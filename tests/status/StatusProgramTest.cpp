// Halmo_Status.exe run as an operator would run it, against the watchdog
// installed as a service from a folder of the test's own and the four
// siblings of the sibling fixture, in the prefix's real Service Control
// Manager.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "host/Guids.h"
#include "host/RegistryKey.h"
#include "status/FileVersion.h"
#include "status/StatusVersion.h"
#include "tests/host/HostTestSupport.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/status/StatusTestSupport.h"
#include "tests/support/PortListener.h"
#include "watchdog/HeartbeatKey.h"
#include "tests/support/Program.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace statustest;
using testsupport::PortListener;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;
using testsupport::WaitFor;

// Widens each char by itself, which is right for ASCII alone; Korean text has to go through the
// code page conversion instead.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
// Failure messages are written to a narrow stream, so wide text is turned into bytes first.
std::string Shown(const std::wstring& text) { return Cp949(text); }

// Waits for the program to end, so an installation or removal has been carried out before the next
// step asks the service manager about it.
DWORD RunAndWait(const std::string& exe, const std::string& arguments) {
  return testsupport::RunToEnd(exe, arguments).ExitCode;
}

// Declared ahead of its definition because the destructor of InstalledWatchdog calls it.
void DeleteHeartbeat();

// The watchdog of this build, copied into a folder of its own and installed
// with -Service; removed with -UnregServer at the end.
class InstalledWatchdog {
 public:
  InstalledWatchdog() : exe_(dir_.path() + "Halmo_01.exe") {
    // The last argument, FALSE, lets the copy replace a file of the same name. If the copy fails,
    // -Service is not run and ok() returns false, so a test has to check ok() before it starts the
    // service.
    copied_ = CopyFileA((testsupport::ProgramDirectory() + "Halmo_01.exe").c_str(), exe_.c_str(), FALSE) != 0;
    installed_ = copied_ && RunAndWait(exe_, "-Service") == 0;
  }
  // The heartbeat key lies below the service's own key, so it goes first. The removal is run by
  // the copied program itself, and also when -Service failed, so that a registration made halfway
  // does not stay behind.
  ~InstalledWatchdog() {
    DeleteHeartbeat();
    if (copied_) RunAndWait(exe_, "-UnregServer");
  }
  bool ok() const { return installed_; }
  const std::string& exe() const { return exe_; }
  // Ends in a backslash, so callers append a file name or pattern directly.
  std::string logDirectory() const { return dir_.path() + "Log_Vesk_NurvoDServer\\"; }

 private:
  // Must stay ahead of exe_, whose initial value is built from this folder's path. Members are
  // destroyed after the destructor's body, so the folder still holds the program while
  // -UnregServer runs.
  testsupport::TempDirectory dir_;
  std::string exe_;
  bool copied_ = false;
  bool installed_ = false;
};

// The names of the files that match a pattern (no folder).
std::vector<std::string> ListFiles(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA(pattern.c_str(), &found);
  // No match is an ordinary answer and gives an empty list. There is no search handle to close in
  // that case.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return names;
}

// A table row's cells: the text between runs of two or more blanks.
std::vector<std::wstring> Cells(const std::wstring& line) {
  std::vector<std::wstring> cells;
  // For "55052  MarnD  not installed" the first cell ends at 5 and the next begins at 7; the
  // single blank in "not installed" does not split it. A column left blank would vanish and shift
  // the cells after it, so the expected rows have "-" where there is no start type.
  size_t at = line.find_first_not_of(L' ');
  while (at != std::wstring::npos && at < line.size()) {
    size_t end = line.find(L"  ", at);
    if (end == std::wstring::npos) end = line.size();
    cells.push_back(line.substr(at, end - at));
    at = line.find_first_not_of(L' ', end);
  }
  return cells;
}
using CellList = std::vector<std::wstring>;

// The table row of a sibling in the text output.
std::wstring SiblingLine(const StatusRun& run, int port) { return LineStartingWith(run, std::to_wstring(port) + L"  "); }

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

size_t Count(const std::wstring& text, const std::wstring& part) {
  size_t n = 0;
  // Goes on behind the match just found, so overlapping matches count once. The part must not be
  // empty, or the search would stay at the same place for ever.
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The watchdog sweeps just after each minute boundary; a step that counts
// connections to a port keeps clear of that.
void WaitClearOfTheSweep() {
  WaitFor(
      [] {
        SYSTEMTIME now;
        GetLocalTime(&now);
        // Seconds 3 to 45 leave the last sweep time to finish and at least 14 seconds before the
        // next one. The longest wait, from second 46 to second 3, is about 17 seconds, well within
        // the 60000 ms; the result is not checked.
        return now.wSecond >= 3 && now.wSecond <= 45;
      },
      60000, 200);
}

// The quotes keep a path with blanks in one argument. TempDirectory paths end in a backslash, so
// the closing quote is read as a literal character and arrives at the end of the path, the case
// the parser strips.
std::wstring LogDirArgument(const std::string& directory) { return L"--log-dir \"" + Wide(directory) + L"\""; }

// The heartbeat as the watchdog keeps it, written here into the real
// registry below the installed service's key (which must exist).
const char kHeartbeatKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vesk_NurvoD\\Heartbeat";

// What WriteHeartbeat is to store. The tests fill it by position, as in {process, -2000, 3, true,
// 0, true, 12, -1000, 0}, so a member put in the middle would silently shift the values behind it.
struct Beat {
  // Compared with the running service's process id: a heartbeat under another id does not count as
  // the watchdog's own.
  DWORD ProcessId;
  long long TickOffsetMs;  // added to this process's tick count now (negative: earlier)
  DWORD SweepCount = 3;
  // When false, the tick value is removed, which the status command reports as no heartbeat
  // although the other values are there.
  bool WithTick = true;
  ULONGLONG SweepTime = 0;  // when not 0, LastSweepTime as it stands
  // The log's values, as the watchdog's log writer keeps them; absent when
  // not WithLog (an older watchdog).
  bool WithLog = false;
  DWORD Dropped = 0;
  // Both offsets are in milliseconds from now, negative for the past. Since 0 stands for "none", a
  // write that has just happened needs a small value such as -1000.
  long long LastWriteOffsetMs = 0;   // 0: no write yet
  long long PendingOffsetMs = 0;     // 0: nothing waits
};

// A tick of this boot is never older than the boot. On a machine up for less
// than a case's oldest offset (a machine just started, as a new CI runner
// is), this tick less the offset lies before the boot and, unsigned, wraps to
// a tick far in the future, which the reader rightly takes for an earlier
// boot's. The case then waits until the machine has been up that long (a
// second more, so that the status run reads a tick of this boot too); on a
// machine up for a while it waits not at all.
void WaitUntilUpFor(const Beat& beat) {
  long long oldest = 0;
  for (long long offset : {beat.TickOffsetMs, beat.LastWriteOffsetMs, beat.PendingOffsetMs})
    oldest = std::max(oldest, -offset);
  if (oldest == 0) return;
  const ULONGLONG needed = static_cast<ULONGLONG>(oldest) + 1000;
  while (GetTickCount64() < needed) Sleep(static_cast<DWORD>(std::min<ULONGLONG>(needed - GetTickCount64(), 1000)));
}

bool WriteHeartbeat(const Beat& beat) {
  WaitUntilUpFor(beat);
  HKEY service = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Vesk_NurvoD", 0, KEY_CREATE_SUB_KEY,
                    &service) != ERROR_SUCCESS) {
    return false;
  }
  HKEY key = nullptr;
  const LONG created = RegCreateKeyExA(service, "Heartbeat", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  RegCloseKey(service);
  if (created != ERROR_SUCCESS) return false;
  const ULONGLONG tick = static_cast<ULONGLONG>(static_cast<long long>(GetTickCount64()) + beat.TickOffsetMs);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG seconds =
      ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 116444736000000000ULL) / 10000000ULL +
      static_cast<ULONGLONG>(beat.TickOffsetMs / 1000);
  bool ok = RegSetValueExA(key, "ProcessId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&beat.ProcessId), 4) == 0 &&
            RegSetValueExA(key, "SweepCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&beat.SweepCount), 4) == 0 &&
            RegSetValueExA(key, "LastSweepTime", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&seconds), 8) == 0;
  if (beat.SweepTime != 0) {
    ok = ok && RegSetValueExA(key, "LastSweepTime", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&beat.SweepTime), 8) == 0;
  }
  for (const char* name : {"LogEntriesDropped", "LogLastWriteTime", "LogLastWriteTick", "LogPendingSinceTick"}) {
    RegDeleteValueA(key, name);
  }
  if (beat.WithLog) {
    auto tickAt = [](long long offset) {
      return offset == 0 ? 0ULL : static_cast<ULONGLONG>(static_cast<long long>(GetTickCount64()) + offset);
    };
    const ULONGLONG lastWrite = tickAt(beat.LastWriteOffsetMs), pending = tickAt(beat.PendingOffsetMs);
    const ULONGLONG lastWriteTime = beat.LastWriteOffsetMs == 0 ? 0 : seconds;
    ok = ok && RegSetValueExA(key, "LogEntriesDropped", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&beat.Dropped), 4) == 0 &&
         RegSetValueExA(key, "LogLastWriteTime", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&lastWriteTime), 8) == 0 &&
         RegSetValueExA(key, "LogLastWriteTick", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&lastWrite), 8) == 0 &&
         RegSetValueExA(key, "LogPendingSinceTick", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&pending), 8) == 0;
  }
  if (beat.WithTick) {
    ok = ok && RegSetValueExA(key, "LastSweepTick", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&tick), 8) == 0;
  } else {
    RegDeleteValueA(key, "LastSweepTick");
  }
  RegCloseKey(key);
  return ok;
}

void DeleteHeartbeat() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kHeartbeatKey); }

// The first line's part before the performance data.
std::wstring Summary(const StatusRun& run) {
  const std::vector<std::wstring> lines = run.Lines();
  if (lines.empty()) return std::wstring();
  // Without performance data the search gives npos and the whole line is returned. "VESK_NURVOD OK
  // - watchdog sweeping | sweep_age=1" gives "VESK_NURVOD OK - watchdog sweeping".
  return lines[0].substr(0, lines[0].find(L" | "));
}

// The JSON object of one sibling (up to its "restarts" object's end).
std::wstring SiblingObject(const std::wstring& json, const wchar_t* name) {
  // The search starts at the siblings list because the same service name can also stand in the
  // findings. If the list or the name is missing, the result is an empty string, and the
  // expectations on it fail.
  const size_t at = json.find(std::wstring(L"\"service\": \"") + name + L"\",", json.find(L"\"siblings\": ["));
  if (at == std::wstring::npos) return std::wstring();
  // A line break and exactly four blanks before the brace: the closing braces of nested objects
  // are indented further and do not match.
  const size_t end = json.find(L"\n    }", at);
  return json.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

// Halmo_Status.exe against the watchdog installed as a service and the real
// siblings, each concern from a set-up of its own: everything well, the
// version, and each exit code. The heartbeat is written here with the
// service's process id (as the watchdog itself keeps it), so that these runs
// judge everything else.
class InstalledStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
    ASSERT_TRUE(siblings.StartAll());
    watchdog = std::make_unique<InstalledWatchdog>();
    ASSERT_TRUE(watchdog->ok());
    ASSERT_TRUE(hosttest::StartTestService());
    ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 15000));
    // The first file, opened at start beside the executable the service runs.
    ASSERT_TRUE(WaitFor(
        [&] { return testsupport::AnyFileMatches(watchdog->logDirectory() + "Vesk_NurvoD_Log_*.txt"); }, 10000));
    watchdogProcess = hosttest::ServiceProcessId();
    for (int i = 0; i < 4; ++i) siblingProcesses[i] = siblings.ProcessId(testsupport::kSiblingPorts[i]);
  }
  void Beat() { ASSERT_TRUE(WriteHeartbeat({watchdogProcess, -1000, 5})); }
  // The status command changed nothing.
  void ExpectNothingChanged() {
    EXPECT_EQ(watchdogProcess, hosttest::ServiceProcessId());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(siblingProcesses[i], siblings.ProcessId(testsupport::kSiblingPorts[i]));
  }

  SiblingFixture siblings;
  std::unique_ptr<InstalledWatchdog> watchdog;  // removed before the siblings
  DWORD watchdogProcess = 0;
  DWORD siblingProcesses[4] = {};
};

TEST_F(InstalledStatusTest, AllWellIsOkInTheTextAndTheJson) {
  Beat();
  const StatusRun run = RunStatus(L"");
  EXPECT_EQ(0u, run.ExitCode) << Shown(run.Output);
  ASSERT_FALSE(run.Lines().empty());
  EXPECT_EQ(0u, run.Lines()[0].find(L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up | restarts=0;;;0 "
                                    L"failed_restarts=0;;;0 not_installed=0;;;0 siblings_down=0;;;0;4 sweep_age="))
      << Shown(run.Lines()[0]);
  EXPECT_EQ(L"service       installed, running (process " + std::to_wstring(watchdogProcess) + L"), automatic start",
            LineStartingWith(run, L"service "));
  EXPECT_EQ(L"registration  AppID " + Wide(HALMO_APPID_TEXT) + L" registered; \"LocalService\" \"NurvoD\"",
            LineStartingWith(run, L"registration"));
  EXPECT_EQ(L"executable    " + Wide(watchdog->exe()), LineStartingWith(run, L"executable"));
  EXPECT_TRUE(Contains(LineStartingWith(run, L"heartbeat"), L"; 5 sweeps by process " + std::to_wstring(watchdogProcess)))
      << Shown(run.Output);
  std::string folder = watchdog->logDirectory();
  folder.pop_back();
  EXPECT_EQ(L"Log " + Wide(folder) + L" (beside the service's executable)", LineStartingWith(run, L"Log "));
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::wstring newest = LineStartingWith(run, L"newest file");
  EXPECT_TRUE(Contains(newest, Wide(watchdog->logDirectory() + LogFileName(now))) ||
              Contains(newest, Wide(watchdog->logDirectory() + LogFileName(Shifted(now, -60)))))
      << Shown(newest);
  EXPECT_TRUE(Contains(newest, L" 0 bytes")) << Shown(newest);
  EXPECT_EQ(L"no entries (an empty file is a healthy hour)", LineStartingWith(run, L"no entries"));
  EXPECT_FALSE(Contains(run.Output, L"What to do next")) << Shown(run.Output);
  for (int port : testsupport::kSiblingPorts) {
    const std::wstring line = SiblingLine(run, port);
    EXPECT_TRUE(Contains(line, L"  up  ")) << Shown(line);
    EXPECT_TRUE(Contains(line, L"  running  ")) << Shown(line);
    EXPECT_TRUE(Contains(line, L"  manual  ")) << Shown(line);
    EXPECT_TRUE(Contains(line, L"  accepting")) << Shown(line);
  }

  const StatusRun json = RunStatus(L"--json");
  EXPECT_EQ(0u, json.ExitCode);
  for (const wchar_t* field : {L"\"schemaVersion\": 2,", L"\"status\": \"ok\",", L"\"exitCode\": 0,",
                               L"\"state\": \"sweeping\",", L"\"serviceState\": \"running\",",
                               L"\"startType\": \"automatic\",", L"\"localService\": \"NurvoD\",",
                               L"\"state\": \"current\",", L"\"sweepCount\": 5,", L"\"folderFrom\": \"service\","}) {
    EXPECT_TRUE(Contains(json.Output, field)) << Shown(field) << "\n" << Shown(json.Output);
  }
  EXPECT_EQ(4u, Count(json.Output, L"\"portAccepting\": true,")) << Shown(json.Output);
  EXPECT_EQ(4u, Count(json.Output, L"\"state\": \"up\",")) << Shown(json.Output);

  ExpectNothingChanged();
}

// --version: this command's own, and the FileVersion in the resource of the
// Halmo_01.exe the service runs (host/Halmo_01.rc gives 4, 50, 1, 0).
TEST_F(InstalledStatusTest, VersionNamesThisCommandAndTheServicesProgram) {
  const StatusRun version = RunStatus(L"--version");
  EXPECT_EQ(0u, version.ExitCode);
  EXPECT_EQ(L"Halmo_Status.exe " + Wide(HALMO_STATUS_VERSION_TEXT) + L"\nHalmo_01.exe " + Wide(watchdog->exe()) +
                L": FileVersion 4, 50, 1, 0\n",
            version.Output);
  const StatusRun versionJson = RunStatus(L"--version --json");
  EXPECT_EQ(0u, versionJson.ExitCode);
  EXPECT_TRUE(Contains(versionJson.Output, L"\"fileVersion\": \"4, 50, 1, 0\",")) << Shown(versionJson.Output);
  EXPECT_TRUE(Contains(versionJson.Output, L"\"statusVersion\": \"" + Wide(HALMO_STATUS_VERSION_TEXT) + L"\",")) << Shown(versionJson.Output);
  // The status command carries its own version resource, as Explorer shows it.
  const FileVersionFacts own = ReadFileVersion(Wide(testsupport::ProgramDirectory() + "Halmo_Status.exe"));
  ASSERT_TRUE(own.Read) << own.Error;
  EXPECT_EQ(Wide(HALMO_STATUS_VERSION_TEXT), own.FileVersion);
  EXPECT_EQ(HALMO_STATUS_VERSION_MAJOR, own.Numbers[0]);

}

TEST_F(InstalledStatusTest, ALogFolderThatCannotBeReadIsUnknown) {
  Beat();
  testsupport::TempDirectory parent;
  const StatusRun missing = RunStatus(LogDirArgument(parent.path() + "gone"));
  EXPECT_EQ(3u, missing.ExitCode) << Shown(missing.Output);
  EXPECT_EQ(L"VESK_NURVOD UNKNOWN - log unreadable", Summary(missing));
  EXPECT_EQ(0u, LineStartingWith(missing, L"problem").find(L"problem       the folder does not exist (error 2 ("))
      << Shown(missing.Output);
}

// WARNING: recovered in the window; OK once it is past; WARNING after a
// failed restart, up now; flapping CRITICAL, and a recovery again with a
// higher flapping count.
TEST_F(InstalledStatusTest, RestartsInTheWindowWarnAndFlappingIsCritical) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  testsupport::TempDirectory recent, earlier, failed;
  WriteLog(recent.path(), {{Shifted(now, -10), Message(kStopFailed, L"MarnD")},
                           {Shifted(now, -10), Message(kStartSucceeded, L"MarnD")}});
  WriteLog(earlier.path(), {{Shifted(now, -120), Message(kStopFailed, L"MarnD")},
                            {Shifted(now, -120), Message(kStartSucceeded, L"MarnD")}});
  WriteLog(failed.path(), {{Shifted(now, -3), Message(kStopFailed, L"VeskD")},
                           {Shifted(now, -3), Message(kStartFailed, L"VeskD")}});
  Beat();
  const StatusRun hour = RunStatus(LogDirArgument(recent.path()));
  EXPECT_EQ(1u, hour.ExitCode) << Shown(hour.Output);
  EXPECT_EQ(L"VESK_NURVOD WARNING - MarnD recovered 10 min ago", Summary(hour));
  EXPECT_TRUE(Contains(hour.Lines()[0], L" | restarts=1;;;0 failed_restarts=0;;;0 ")) << Shown(hour.Lines()[0]);
  EXPECT_TRUE(Contains(LineStartingWith(hour, L"- MarnD was restarted at "), L": see its own logs")) << Shown(hour.Output);
  const StatusRun narrow = RunStatus(L"--window 5 " + LogDirArgument(recent.path()));
  EXPECT_EQ(0u, narrow.ExitCode) << Shown(narrow.Output);
  const StatusRun day = RunStatus(LogDirArgument(earlier.path()));
  EXPECT_EQ(0u, day.ExitCode) << Shown(day.Output);
  EXPECT_TRUE(Contains(LineStartingWith(day, L"MarnD "), L" ago), restarted  0 / 1  ")) << Shown(day.Output);
  const StatusRun bad = RunStatus(LogDirArgument(failed.path()));
  EXPECT_EQ(1u, bad.ExitCode) << Shown(bad.Output);
  EXPECT_EQ(L"VESK_NURVOD WARNING - VeskD restart failed 3 min ago (reason not recorded), up now", Summary(bad));
  // Flapping: three restarts in the window, each one that came up; a
  // count of four set with --flap-count makes it a recovery again.
  testsupport::TempDirectory flapping;
  WriteLog(flapping.path(), {{Shifted(now, -7), Message(kStartSucceeded, L"Vesk_VididE")},
                             {Shifted(now, -5), Message(kStartSucceeded, L"Vesk_VididE")},
                             {Shifted(now, -3), Message(kStartSucceeded, L"Vesk_VididE")}});
  const StatusRun flaps = RunStatus(L"--check Vesk_VididE " + LogDirArgument(flapping.path()));
  EXPECT_EQ(2u, flaps.ExitCode) << Shown(flaps.Output);
  EXPECT_EQ(L"VESK_NURVOD CRITICAL - Vesk_VididE flapping: restarted 3 times in 60 min", Summary(flaps));
  EXPECT_TRUE(Contains(flaps.Lines()[0], L" | port_accepting=1;;;0;1 restarts=3;;2;0 ")) << Shown(flaps.Lines()[0]);
  const StatusRun four = RunStatus(L"--check Vesk_VididE --flap-count 4 " + LogDirArgument(flapping.path()));
  EXPECT_EQ(1u, four.ExitCode) << Shown(four.Output);
  EXPECT_EQ(L"VESK_NURVOD WARNING - Vesk_VididE recovered 3 min ago", Summary(four));
  const StatusRun watchdogOnly = RunStatus(L"--check watchdog " + LogDirArgument(flapping.path()));
  EXPECT_EQ(0u, watchdogOnly.ExitCode) << Shown(watchdogOnly.Output);
  EXPECT_EQ(L"VESK_NURVOD OK - watchdog sweeping", Summary(watchdogOnly));
  ExpectNothingChanged();
}

// CRITICAL: a sibling that is gone, then something else listening on its port.
TEST_F(InstalledStatusTest, AGoneSiblingAndAPortHeldByAnotherAreCritical) {
  testsupport::TempDirectory quietLog;  // the watchdog's own log may meet a sweep's restart
  ASSERT_TRUE(siblings.Remove(55052));
  Beat();
  const StatusRun down = RunStatus(LogDirArgument(quietLog.path()));
  EXPECT_EQ(2u, down.ExitCode) << Shown(down.Output);
  EXPECT_EQ(L"VESK_NURVOD CRITICAL - MarnD down, not installed", Summary(down));
  const std::wstring row = SiblingLine(down, 55052);
  EXPECT_EQ(0u, row.find(L"55052  MarnD  ")) << Shown(row);
  EXPECT_EQ((CellList{L"55052", L"MarnD", L"not installed", L"not installed", L"-", L"refused"}), Cells(row)) << Shown(row);
  EXPECT_TRUE(Contains(LineStartingWith(down, L"- MarnD is not installed"), L"install the service MarnD"))
      << Shown(down.Output);

  WaitClearOfTheSweep();
  PortListener listener(55052, PortListener::Mode::Hold);
  ASSERT_TRUE(listener.ok());
  Beat();
  const StatusRun held = RunStatus(LogDirArgument(quietLog.path()));
  EXPECT_EQ(2u, held.ExitCode) << Shown(held.Output);
  EXPECT_EQ(L"VESK_NURVOD CRITICAL - MarnD not running, port 55052 held by another program", Summary(held));
  EXPECT_EQ((CellList{L"55052", L"MarnD", L"port held by another program", L"not installed", L"-", L"accepting"}),
            Cells(SiblingLine(held, 55052)))
      << Shown(SiblingLine(held, 55052));
  EXPECT_TRUE(Contains(held.Output, L"netstat -ano | findstr :55052")) << Shown(held.Output);
  // One connection, made and closed at once.
  EXPECT_TRUE(WaitFor([&] { return listener.Accepted() == 1 && listener.PeerClosed() == 1; }, 5000))
      << listener.Accepted() << " " << listener.PeerClosed();
}

// CRITICAL: the watchdog stopped, beside a sibling that is gone.
TEST_F(InstalledStatusTest, AStoppedWatchdogIsCritical) {
  testsupport::TempDirectory quietLog;
  ASSERT_TRUE(siblings.Remove(55052));
  ASSERT_EQ(0u, hosttest::SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_STOPPED, 15000));
  const StatusRun run = RunStatus(LogDirArgument(quietLog.path()));
  EXPECT_EQ(2u, run.ExitCode) << Shown(run.Output);
  EXPECT_EQ(0u, Summary(run).find(L"VESK_NURVOD CRITICAL - watchdog not running (stopped) / ")) << Shown(run.Output);
  EXPECT_EQ(L"- sc start Vesk_NurvoD", LineStartingWith(run, L"- sc start Vesk_NurvoD"));
  const std::wstring heading = LineStartingWith(run, L"Watchdog Vesk_NurvoD");
  EXPECT_EQ(heading.size() - 13, heading.find(L": not running")) << Shown(heading);
  const StatusRun json = RunStatus(L"--json " + LogDirArgument(quietLog.path()));
  EXPECT_TRUE(Contains(json.Output, L"\"state\": \"notRunning\",")) << Shown(json.Output);
  EXPECT_TRUE(Contains(json.Output, L"\"state\": \"notChecked\",")) << Shown(json.Output);
}

// CRITICAL: installed, but no "LocalService": it would not run as the service.
TEST_F(InstalledStatusTest, AWatchdogWithoutItsLocalServiceIsCritical) {
  testsupport::TempDirectory quietLog;
  RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CLASSES_ROOT, (std::string("AppID\\") + HALMO_APPID_TEXT).c_str(), KEY_SET_VALUE));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "LocalService"));
  const StatusRun run = RunStatus(LogDirArgument(quietLog.path()));
  EXPECT_EQ(2u, run.ExitCode) << Shown(run.Output);
  EXPECT_EQ(0u, Summary(run).find(L"VESK_NURVOD CRITICAL - watchdog not registered as a service")) << Shown(run.Output);
  EXPECT_TRUE(Contains(run.Output, L"- re-run \"" + Wide(watchdog->exe()) + L"\" -Service")) << Shown(run.Output);
  // A value too long for the watchdog's 260 bytes counts as none, as the
  // watchdog itself reads it.
  const std::string tooLong(300, 'N');
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                                          static_cast<DWORD>(tooLong.size() + 1)));
  ASSERT_EQ(ERROR_SUCCESS, key.Close());
  const StatusRun longValue = RunStatus(LogDirArgument(quietLog.path()));
  EXPECT_EQ(2u, longValue.ExitCode) << Shown(longValue.Output);
  EXPECT_TRUE(Contains(LineStartingWith(longValue, L"registration"), L"\"LocalService\" absent"))
      << Shown(longValue.Output);
}

// CRITICAL: removed (after MarnD, which is gone too, and the watchdog's stop).
TEST_F(InstalledStatusTest, ARemovedWatchdogIsCritical) {
  testsupport::TempDirectory quietLog;
  ASSERT_TRUE(siblings.Remove(55052));
  ASSERT_EQ(0u, hosttest::SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_STOPPED, 15000));
  DeleteHeartbeat();
  EXPECT_EQ(0u, RunAndWait(watchdog->exe(), "-UnregServer"));
  const StatusRun run = RunStatus(L"--json " + LogDirArgument(quietLog.path()));
  EXPECT_EQ(2u, run.ExitCode) << Shown(run.Output);
  EXPECT_TRUE(Contains(run.Output, L"\"summary\": \"VESK_NURVOD CRITICAL - watchdog not installed / MarnD down, not installed\","))
      << Shown(run.Output);
  EXPECT_TRUE(Contains(run.Output, L"\"appIdRegistered\": false,")) << Shown(run.Output);
  EXPECT_TRUE(Contains(run.Output, L"\"heartbeat\": null,\n")) << Shown(run.Output);
  const StatusRun version = RunStatus(L"--version");
  EXPECT_EQ(0u, version.ExitCode);
  EXPECT_EQ(L"Halmo_01.exe: unknown: the service Vesk_NurvoD is not installed", version.Lines().at(1));
}

// The watchdog's real sweeps meet a sibling that is not installed (its
// restart is an OpenService error) and one that is disabled (its start
// fails): neither is ever called restarted, and the disabled start type is
// shown.
TEST(StatusProgramTest, SiblingsTheWatchdogCannotStartAreNamedApart) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  // The siblings are started one by one, because one of the other two is to be missing and the
  // other must be stopped when it is disabled.
  ASSERT_TRUE(siblings.Start(55051));
  ASSERT_TRUE(siblings.Start(55054));
  ASSERT_TRUE(siblings.Remove(55052));
  ASSERT_TRUE(siblings.Disable(55053));
  InstalledWatchdog watchdog;
  ASSERT_TRUE(watchdog.ok());
  ASSERT_TRUE(hosttest::StartTestService());
  ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 15000));
  const DWORD watchdogProcess = hosttest::ServiceProcessId();
  // A sweep at the next minute boundary tries both and logs both outcomes.
  const std::string openFailed = Cp949(Message(kOpenFailed, L"MarnD"));
  const std::string startFailed = Cp949(Message(kStartFailed, L"VozurirErodevIzudeva40"));
  auto logged = [&] {
    std::string all;
    // Reads the log files afresh at each try, since an hour that turns during the wait would put
    // the two messages into different files.
    for (const std::string& name : ListFiles(watchdog.logDirectory() + "Vesk_NurvoD_Log_*.txt")) {
      all += testsupport::ReadFileBytes(watchdog.logDirectory() + name);
    }
    return all.find(openFailed) != std::string::npos && all.find(startFailed) != std::string::npos;
  };
  // The next minute boundary is at most 60 seconds away; the rest of the 80 is for the restart
  // attempts themselves.
  ASSERT_TRUE(WaitFor(logged, 80000, 500));
  // Refreshes the age of the sweep without touching the restart records in the same key. The error
  // numbers expected below come from those records.
  ASSERT_TRUE(WriteHeartbeat({watchdogProcess, -1000, 2}));

  const StatusRun run = RunStatus(L"");
  EXPECT_EQ(2u, run.ExitCode) << Shown(run.Output);
  const std::wstring summary = Summary(run);
  EXPECT_TRUE(Contains(summary, L"MarnD down, not installed")) << Shown(summary);
  // The reason the watchdog recorded: the start refused, the service disabled.
  EXPECT_TRUE(Contains(summary, L"VozurirErodevIzudeva40 down, restart failed ")) << Shown(summary);
  // 1058 is the Windows error for a disabled service.
  EXPECT_TRUE(Contains(summary, L" (start refused: error 1058 (")) << Shown(summary);
  EXPECT_FALSE(Contains(summary, L"recovered")) << Shown(summary);
  // Two attempts were made, but a restart counts here only when the start request was accepted.
  EXPECT_TRUE(Contains(run.Lines()[0], L" | restarts=0;;;0 ")) << Shown(run.Lines()[0]);
  EXPECT_EQ((CellList{L"55053", L"VozurirErodevIzudeva40", L"restart failed", L"stopped", L"disabled", L"refused"}),
            Cells(SiblingLine(run, 55053)))
      << Shown(run.Output);
  // Last restart, then restarted / restart failed / not installed, each in
  // the window and the day. The sweeps go on meanwhile: counts of at least 1.
  const CellList marndCells = Cells(LineStartingWith(run, L"MarnD "));
  // One cell for the name, one for the last restart and three for the counts. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(5u, marndCells.size()) << Shown(run.Output);
  EXPECT_TRUE(Contains(marndCells[1], L" ago), not installed")) << Shown(marndCells[1]);
  EXPECT_EQ(L"0 / 0", marndCells[2]);
  EXPECT_EQ(L"0 / 0", marndCells[3]);
  EXPECT_NE(L"0 / 0", marndCells[4]);
  const CellList boxCells = Cells(LineStartingWith(run, L"VozurirErodevIzudeva40 "));
  ASSERT_EQ(5u, boxCells.size()) << Shown(run.Output);
  EXPECT_TRUE(Contains(boxCells[1], L" ago), restart failed")) << Shown(boxCells[1]);
  EXPECT_EQ(L"0 / 0", boxCells[2]);
  EXPECT_NE(L"0 / 0", boxCells[3]);
  EXPECT_EQ(L"0 / 0", boxCells[4]);
  EXPECT_TRUE(Contains(run.Output, L"- VozurirErodevIzudeva40 is disabled, so the watchdog cannot start it")) << Shown(run.Output);
  EXPECT_TRUE(Contains(run.Output, L"- MarnD is not installed")) << Shown(run.Output);

  const StatusRun json = RunStatus(L"--json");
  EXPECT_EQ(2u, json.ExitCode);
  // Cuts out one sibling's object, so that a field of its neighbour cannot satisfy the checks.
  const std::wstring box = SiblingObject(json.Output, L"VozurirErodevIzudeva40");
  EXPECT_TRUE(Contains(box, L"\"state\": \"restartFailed\",")) << Shown(box);
  EXPECT_TRUE(Contains(box, L"\"startType\": \"disabled\",")) << Shown(box);
  EXPECT_TRUE(Contains(box, L"\"outcome\": \"startFailed\",")) << Shown(box);
  EXPECT_TRUE(Contains(box, L"\"recorded\": true,")) << Shown(box);
  EXPECT_TRUE(Contains(box, L"\"startError\": {\n          \"number\": 1058,")) << Shown(box);
  EXPECT_TRUE(Contains(box, L"\"restarted\": 0,")) << Shown(box);
  const std::wstring marnd = SiblingObject(json.Output, L"MarnD");
  EXPECT_TRUE(Contains(marnd, L"\"state\": \"notInstalled\",")) << Shown(marnd);
  EXPECT_TRUE(Contains(marnd, L"\"outcome\": \"openServiceFailed\",")) << Shown(marnd);
  // 1060 is the Windows error for a service that does not exist. Here it comes from opening the
  // service, since no start was ever reached.
  EXPECT_TRUE(Contains(marnd, L"\"startError\": {\n          \"number\": 1060,")) << Shown(marnd);
  EXPECT_TRUE(Contains(marnd, L"\"restarted\": 0,")) << Shown(marnd);
}

// The heartbeat read from the real registry, for Vesk_NurvoD played by a
// real running service that is not the watchdog (sibling.exe), so that no
// writer interferes: each case of the heartbeat against the service's
// process, and the tests' shorter threshold.
TEST(StatusProgramTest, HeartbeatDecidesWhetherARunningWatchdogSweeps) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  ASSERT_TRUE(siblings.StartAll());
  hosttest::RemoveServiceAndWait();
  hosttest::RemoveRegistration();
  ASSERT_TRUE(hosttest::CreateTestService("\"" + SiblingFixture::ProgramPath() + "\" --name Vesk_NurvoD --port 55059"));
  hosttest::WriteAppIdKey("NurvoD");
  struct Cleanup {
    ~Cleanup() {
      DeleteHeartbeat();
      hosttest::RemoveServiceAndWait();
      hosttest::RemoveRegistration();
    }
  } cleanup;
  ASSERT_TRUE(hosttest::StartTestService());
  ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 15000));
  const DWORD process = hosttest::ServiceProcessId();
  ASSERT_NE(0u, process);
  testsupport::TempDirectory log;

  struct Case {
    const char* Name;
    bool Write;
    Beat Heartbeat;
    bool TestBuild;         // the test build with its 70 s threshold
    DWORD ExitCode;
    const wchar_t* Summary; // how the plugin line's summary begins (an age goes on while it runs)
    const wchar_t* State;   // the heartbeat's JSON state
  } cases[] = {
      {"current", true, {process, -2000}, false, 0, L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L"current"},
      {"right after the start: no sweep yet", true, {process, -100, 0}, false, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L"current"},
      {"written by another process", true, {process + 4, -2000}, false, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (heartbeat of another process)", L"otherProcess"},
      {"a tick from an earlier boot", true, {process, 3600000}, false, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (heartbeat from an earlier boot)", L"earlierBoot"},
      {"a sweep time past the year 9999", true, {process, -2000, 3, true, 253402300800ULL}, false, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (malformed heartbeat: its last sweep time is no date)",
       L"malformed"},
      {"no tick value", true, {process, -2000, 3, false}, false, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (no heartbeat)", L"missing"},
      {"no key", false, {process, 0}, false, 2, L"VESK_NURVOD CRITICAL - watchdog not sweeping (no heartbeat)",
       L"missing"},
      // The log's health, from the values the log writer keeps.
      {"log healthy", true, {process, -2000, 3, true, 0, true, 0, -1000, 0}, false, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L"current"},
      {"log writes stalled", true, {process, -2000, 3, true, 0, true, 0, -60000, -45000}, false, 1,
       L"VESK_NURVOD WARNING - log writes stalled for 4", L"current"},
      {"log write pending, but not yet long", true, {process, -2000, 3, true, 0, true, 0, -60000, -10000}, false, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L"current"},
      {"log pending before the last write", true, {process, -2000, 3, true, 0, true, 0, -1000, -45000}, false, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L"current"},
      {"log entries dropped", true, {process, -2000, 3, true, 0, true, 12, -1000, 0}, false, 1,
       L"VESK_NURVOD WARNING - log entries dropped: 12 since the watchdog started", L"current"},
      // Last, the old heartbeats: on a machine just started, the wait for an
      // uptime that can hold them (WaitUntilUpFor) then overlaps the cases
      // above.
      {"80 s old: current for the product", true, {process, -80000}, false, 0,
       L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", L"current"},
      {"80 s old: stale for the test build's 70 s", true, {process, -80000}, true, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (last sweep ", L"stale"},
      {"older than two minutes", true, {process, -130000}, false, 2,
       L"VESK_NURVOD CRITICAL - watchdog not sweeping (last sweep ", L"stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DeleteHeartbeat();
    if (c.Write) {
      ASSERT_TRUE(WriteHeartbeat(c.Heartbeat));
    }
    const char* program = c.TestBuild ? kShortStaleStatus : "Halmo_Status.exe";
    const StatusRun run = RunStatus(LogDirArgument(log.path()), 30000, program);
    EXPECT_EQ(c.ExitCode, run.ExitCode) << Shown(run.Output);
    EXPECT_EQ(0u, Summary(run).find(c.Summary)) << Shown(run.Output);
    if (std::wstring(c.State) != L"stale" && std::string(c.Name).find("stalled") == std::string::npos) {
      EXPECT_EQ(c.Summary, Summary(run)) << Shown(run.Output);
    }
    const StatusRun json = RunStatus(L"--json " + LogDirArgument(log.path()), 30000, program);
    EXPECT_EQ(c.ExitCode, json.ExitCode);
    EXPECT_TRUE(Contains(json.Output, std::wstring(L"\"heartbeat\": {\n      \"state\": \"") + c.State + L"\",")) << Shown(json.Output);
    if (c.ExitCode == 2) {
      EXPECT_TRUE(Contains(json.Output, L"\"state\": \"notSweeping\",")) << Shown(json.Output);
      EXPECT_TRUE(Contains(run.Output, L"sc stop Vesk_NurvoD, then sc start Vesk_NurvoD")) << Shown(run.Output);
    }
    if (c.Write && c.Heartbeat.WithTick && c.Heartbeat.TickOffsetMs <= 0) {
      const long long age = -c.Heartbeat.TickOffsetMs / 1000;
      // Its age in seconds, a few more on a busy machine.
      const size_t at = json.Output.find(L"\"ageSeconds\": ", json.Output.find(L"\"heartbeat\": {"));
      ASSERT_NE(std::wstring::npos, at) << Shown(json.Output);
      const long long shown = std::stoll(json.Output.substr(at + 14));
      EXPECT_GE(shown, age);
      EXPECT_LE(shown, age + 30);
      EXPECT_TRUE(Contains(json.Output, L"\"sweepCount\": " + std::to_wstring(c.Heartbeat.SweepCount) + L",")) << Shown(json.Output);
      EXPECT_TRUE(Contains(json.Output, L"\"staleAfterFromTestBuild\": " + std::wstring(c.TestBuild ? L"true" : L"false")))
          << Shown(json.Output);
      // Absent log values are "not reported", never a finding.
      EXPECT_TRUE(Contains(json.Output, L"\"reported\": " + std::wstring(c.Heartbeat.WithLog ? L"true" : L"false")))
          << Shown(json.Output);
      if (c.Heartbeat.WithLog) {
        EXPECT_TRUE(Contains(json.Output, L"\"entriesDropped\": " + std::to_wstring(c.Heartbeat.Dropped) + L",")) << Shown(json.Output);
      } else {
        EXPECT_TRUE(Contains(json.Output, L"\"entriesDropped\": null,")) << Shown(json.Output);
      }
    }
  }
}

// Text and JSON of one prepared log, with the siblings in four different
// states: running, not installed but its port taken by another listener,
// installed and stopped, running and hung (it accepts and reads nothing).
// The log's last entry is torn; one entry holds characters that would steer
// a terminal.
TEST(StatusProgramTest, TextAndJsonShowThePreparedLogDecodedWithMeanings) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  // The port 55052 is left out on purpose of the case, and 55053 is installed but not started
  // further down.
  ASSERT_TRUE(siblings.Install(55051, SiblingMode::Normal));
  ASSERT_TRUE(siblings.Install(55053, SiblingMode::Normal));
  ASSERT_TRUE(siblings.Install(55054, SiblingMode::Hung));
  ASSERT_TRUE(siblings.Start(55051));
  ASSERT_TRUE(siblings.Start(55054));
  // Listens where MarnD would, so the port accepts although no service of that name exists.
  PortListener stranger(55052, PortListener::Mode::Hold);
  ASSERT_TRUE(stranger.ok());

  testsupport::TempDirectory dir;
  SYSTEMTIME now;
  GetLocalTime(&now);
  // One minute apart, so that the order of the entries and the "min ago" texts can be told apart
  // in the output.
  const SYSTEMTIME first = Shifted(now, -3), second = Shifted(now, -2), third = Shifted(now, -1);
  WriteLog(dir.path(), {{first, Message(kStopFailed, L"MarnD")},
                        {first, Message(kStartSucceeded, L"MarnD")},
                        {second, L"odd \"quoted\" \\ \x1b[31m text"},
                        {third, Message(kOpenFailed, L"VozurirErodevIzudeva40")}});
  // Torn inside its message.
  const std::string torn = Entry(third, 77, Message(kStartFailed, L"Vesk_VididE"));
  // Dropping the last ten bytes ends the message behind "시작되지 ". The entry goes into the file of
  // the last entry's hour, so it is the final one in the log.
  ASSERT_TRUE(AppendBytes(dir.path() + LogFileName(third), torn.substr(0, torn.size() - 10)));

  // The log holds five entries, four whole and one torn. With --entries 4 the first, MarnD's
  // failed stop, is left out of the list but still belongs to the log that is judged.
  const StatusRun text = RunStatus(L"--entries 4 " + LogDirArgument(dir.path()));
  EXPECT_EQ(2u, text.ExitCode) << Shown(text.Output);
  EXPECT_EQ(L"VESK_NURVOD CRITICAL - watchdog not installed / MarnD not running, port 55052 held by another program / "
            L"VozurirErodevIzudeva40 down, restart failed 1 min ago (reason not recorded)",
            Summary(text));
  EXPECT_EQ((CellList{L"55051", L"VeskD", L"up", L"running", L"manual", L"accepting"}), Cells(SiblingLine(text, 55051)));
  EXPECT_EQ((CellList{L"55052", L"MarnD", L"port held by another program", L"not installed", L"-", L"accepting"}),
            Cells(SiblingLine(text, 55052)));
  // This row shows the service as it is now, installed and stopped. The history further down shows
  // "not installed", since that is the outcome the log's message stands for.
  EXPECT_EQ((CellList{L"55053", L"VozurirErodevIzudeva40", L"restart failed", L"stopped", L"manual", L"refused"}),
            Cells(SiblingLine(text, 55053)));
  // The hung sibling still counts as up: the check makes a connection and does not wait for an
  // answer.
  EXPECT_EQ((CellList{L"55054", L"Vesk_VididE", L"up", L"running", L"manual", L"accepting"}), Cells(SiblingLine(text, 55054)));
  const CellList marnd = Cells(LineStartingWith(text, L"MarnD "));
  ASSERT_EQ(5u, marnd.size()) << Shown(text.Output);
  EXPECT_TRUE(Contains(marnd[1], L" (3 min ago), restarted")) << Shown(marnd[1]);
  EXPECT_EQ((CellList{L"1 / 1", L"0 / 0", L"0 / 0"}), CellList(marnd.begin() + 2, marnd.end()));
  const CellList box = Cells(LineStartingWith(text, L"VozurirErodevIzudeva40 "));
  ASSERT_EQ(5u, box.size()) << Shown(text.Output);
  EXPECT_TRUE(Contains(box[1], L" (1 min ago), not installed")) << Shown(box[1]);
  EXPECT_EQ((CellList{L"0 / 0", L"0 / 0", L"1 / 1"}), CellList(box.begin() + 2, box.end()));
  EXPECT_TRUE(Contains(LineStartingWith(text, L"note"), L"ends inside an entry: its last entry is cut off"))
      << Shown(text.Output);
  EXPECT_EQ(L"last 4 of the entries, decoded from code page 949:", LineStartingWith(text, L"last "));

  const std::vector<std::wstring> lines = text.Lines();
  size_t at = 0;
  while (at < lines.size() && !Contains(lines[at], L"last 4 of the entries")) ++at;
  // Four entries with two lines each follow the heading, so the last index used is at + 8. The
  // assertion keeps the lines below from reading past the end.
  ASSERT_LE(at + 8, lines.size() - 1) << Shown(text.Output);
  auto expectEntry = [&](size_t index, const std::wstring& message, const std::wstring& meaning) {
    // An entry and its meaning take two lines: entry 0 is at + 1 and at + 2, entry 3 is at + 7 and
    // at + 8.
    const std::wstring& line = lines[at + 1 + 2 * index];
    const std::wstring& below = lines[at + 2 + 2 * index];
    // Whole entries carry the thread id 1532 and the torn one 77, the number passed to Entry
    // above.
    EXPECT_TRUE(Contains(line, L"  (1532)  " + message) || Contains(line, L"  (77)  " + message)) << Shown(line);
    EXPECT_EQ(meaning, below.substr(below.find_first_not_of(L' '))) << Shown(below);
  };
  expectEntry(0, Message(kStartSucceeded, L"MarnD"), L"MarnD: the start request was accepted: the service was restarted");
  expectEntry(1, L"odd \"quoted\" \\ \xFFFD[31m text", L"not one of the watchdog's messages");
  expectEntry(2, Message(kOpenFailed, L"VozurirErodevIzudeva40"),
              L"VozurirErodevIzudeva40: the service could not be opened to start it (not installed, or access denied)");
  // Cut short, the message no longer matches a known one, so it gets no meaning and adds no
  // restart for Vesk_VididE.
  expectEntry(3, L"* ERROR : Vesk_VididE 서비스가 시작되지 ", L"not one of the watchdog's messages");
  EXPECT_TRUE(Contains(lines[at + 7], L"  [cut off]")) << Shown(lines[at + 7]);

  const StatusRun json = RunStatus(L"--json --entries 4 " + LogDirArgument(dir.path()));
  EXPECT_EQ(2u, json.ExitCode);
  EXPECT_EQ(4u, Count(json.Output, L"\"threadId\": ")) << Shown(json.Output);
  for (const std::wstring& field : {
           L"\"text\": \"" + Message(kStartSucceeded, L"MarnD") + L"\",",
           std::wstring(L"\"kind\": \"restarted\","),
           std::wstring(L"\"text\": \"odd \\\"quoted\\\" \\\\ \\u001b[31m text\",") ,
           std::wstring(L"\"kind\": \"openServiceFailed\","),
           std::wstring(L"\"service\": \"VozurirErodevIzudeva40\","),
           std::wstring(L"\"cut\": true,"),
           std::wstring(L"\"outcome\": \"openServiceFailed\""),
           std::wstring(L"\"folderFrom\": \"option\","),
       }) {
    EXPECT_TRUE(Contains(json.Output, field)) << Shown(field) << "\n" << Shown(json.Output);
  }
  // The torn entry alone is marked as cut; the four whole ones must not be.
  EXPECT_EQ(1u, Count(json.Output, L"\"cut\": true,"));
  // MarnD: the port is taken, but no service is installed under the name.
  const std::wstring marndObject = SiblingObject(json.Output, L"MarnD");
  EXPECT_TRUE(Contains(marndObject, L"\"state\": \"portHeldByOther\",")) << Shown(marndObject);
  EXPECT_TRUE(Contains(marndObject, L"\"installed\": false,")) << Shown(marndObject);
  EXPECT_TRUE(Contains(marndObject, L"\"portAccepting\": true,")) << Shown(marndObject);
  // The history from the log is kept even though the service is missing now: one accepted restart
  // in the window.
  EXPECT_TRUE(Contains(marndObject, L"\"window\": {\n          \"restarted\": 1,")) << Shown(marndObject);
}

// A sibling's value in the heartbeat, as the watchdog wrote it; false when
// absent.
bool ReadSiblingValue(const char* sibling, const char* value, void* data, DWORD size) {
  char name[128];
  if (!heartbeat::SiblingValueName(sibling, value, name)) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHeartbeatKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  // Holds the buffer's size on the way in and the stored size on the way out. A longer value makes
  // the query fail and a shorter one fails the comparison, so a value of the wrong width is
  // reported as absent.
  DWORD got = size;
  const bool read = RegQueryValueExA(key, name, nullptr, nullptr, static_cast<BYTE*>(data), &got) == ERROR_SUCCESS &&
                    got == size;
  RegCloseKey(key);
  return read;
}

// The real watchdog restarts a disabled sibling at its first sweep and
// records why that failed; the sibling's own check is CRITICAL while the
// watchdog's is OK; fixed by hand it is a WARNING with the reason; a second
// copy of the watchdog is seen; the watchdog stopped makes its check
// CRITICAL while a sibling's stays OK. All within the first sweep's minute.
TEST(StatusProgramTest, ChecksApartWithTheRecordedReasonAndASecondCopy) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  for (int port : {55051, 55052, 55054}) ASSERT_TRUE(siblings.Start(port));
  ASSERT_TRUE(siblings.Disable(55053));
  InstalledWatchdog watchdog;
  ASSERT_TRUE(watchdog.ok());
  WaitClearOfTheSweep();
  ASSERT_TRUE(hosttest::StartTestService());
  ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 15000));
  const char* box = "VozurirErodevIzudeva40";
  ULONGLONG tick = 0;
  // Whole once its tick is no longer the marker of a record being written.
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadSiblingValue(box, heartbeat::kLastRestartTick, &tick, sizeof tick) &&
               tick != heartbeat::kTickBeingWritten;
      },
      20000, 200))
      << "the first sweep's restart records its outcome";

  // The record as the watchdog wrote it: the stop met a stopped service, the
  // start a disabled one.
  DWORD outcome = 0, stopError = 0, startError = 0;
  ULONGLONG time = 0;
  ASSERT_TRUE(ReadSiblingValue(box, heartbeat::kLastRestartOutcome, &outcome, sizeof outcome));
  ASSERT_TRUE(ReadSiblingValue(box, heartbeat::kLastStopError, &stopError, sizeof stopError));
  ASSERT_TRUE(ReadSiblingValue(box, heartbeat::kLastStartError, &startError, sizeof startError));
  ASSERT_TRUE(ReadSiblingValue(box, heartbeat::kLastRestartTime, &time, sizeof time));
  EXPECT_EQ(static_cast<DWORD>(heartbeat::RestartOutcome::StartFailed), outcome);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), stopError);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DISABLED), startError);
  EXPECT_LE(tick, GetTickCount64());
  EXPECT_GT(time, 1700000000ULL);
  // The siblings that are up were not restarted: nothing recorded for them.
  DWORD none = 0;
  EXPECT_FALSE(ReadSiblingValue("VeskD", heartbeat::kLastRestartOutcome, &none, sizeof none));

  {
    SCOPED_TRACE("the sibling's check is CRITICAL with the reason, the watchdog's OK");
    const StatusRun sibling = RunStatus(L"--check VozurirErodevIzudeva40");
    EXPECT_EQ(2u, sibling.ExitCode) << Shown(sibling.Output);
    EXPECT_EQ(0u, Summary(sibling).find(L"VESK_NURVOD CRITICAL - VozurirErodevIzudeva40 down, restart failed 0 min ago "
                                        L"(start refused: error 1058 ("))
        << Shown(sibling.Output);
    EXPECT_TRUE(Contains(sibling.Lines()[0], L" | port_accepting=0;;;0;1 restarts=0;;2;0 ")) << Shown(sibling.Lines()[0]);
    EXPECT_TRUE(Contains(sibling.Output, L"VozurirErodevIzudeva40 last restart recorded by the watchdog: restart failed; "
                                         L"stop: error 1062 ("))
        << Shown(sibling.Output);
    const StatusRun self = RunStatus(L"--check watchdog");
    EXPECT_EQ(0u, self.ExitCode) << Shown(self.Output);
    EXPECT_EQ(L"VESK_NURVOD OK - watchdog sweeping", Summary(self));
    EXPECT_EQ(0u, self.Lines()[0].find(L"VESK_NURVOD OK - watchdog sweeping | sweep_age=")) << Shown(self.Lines()[0]);
    const StatusRun json = RunStatus(L"--json --check VeskBox");
    EXPECT_EQ(2u, json.ExitCode);
    for (const wchar_t* field : {L"\"check\": \"VozurirErodevIzudeva40\",", L"\"code\": \"siblingRestartFailed\",",
                                 L"\"service\": \"VozurirErodevIzudeva40\",\n      \"text\": "}) {
      EXPECT_TRUE(Contains(json.Output, field)) << Shown(field) << "\n" << Shown(json.Output);
    }
  }

  {
    SCOPED_TRACE("fixed by hand: a WARNING with the reason, up now");
    ASSERT_TRUE(siblings.Install(55053, SiblingMode::Normal));
    ASSERT_TRUE(siblings.Start(55053));
    const StatusRun fixed = RunStatus(L"--check 55053");
    EXPECT_EQ(1u, fixed.ExitCode) << Shown(fixed.Output);
    const std::wstring summary = Summary(fixed);
    EXPECT_EQ(0u, summary.find(L"VESK_NURVOD WARNING - VozurirErodevIzudeva40 restart failed 0 min ago (start refused: "
                               L"error 1058 ("))
        << Shown(summary);
    EXPECT_EQ(summary.size() - 8, summary.find(L", up now")) << Shown(summary);
    EXPECT_EQ(std::wstring::npos, summary.find(L';')) << "no ';' in the first line's text";
  }

  {
    SCOPED_TRACE("a second copy of the watchdog");
    testsupport::Program copy(watchdog.exe(), "\"" + watchdog.exe() + "\"");
    ASSERT_TRUE(copy.Started());
    const StatusRun seen = RunStatus(L"--check watchdog");
    EXPECT_EQ(1u, seen.ExitCode) << Shown(seen.Output);
    EXPECT_EQ(0u, Summary(seen).find(L"VESK_NURVOD WARNING - second watchdog running (process " +
                                     std::to_wstring(copy.ProcessId()) + L", " + Wide(watchdog.exe()) + L")"))
        << Shown(seen.Output);
    EXPECT_TRUE(Contains(seen.Output, L"taskkill /PID " + std::to_wstring(copy.ProcessId()) + L" /F")) << Shown(seen.Output);
    EXPECT_TRUE(Contains(seen.Lines()[0], L" other_watchdogs=1;0;;0")) << Shown(seen.Lines()[0]);
    const StatusRun json = RunStatus(L"--json --check watchdog");
    EXPECT_TRUE(Contains(json.Output, L"\"code\": \"secondWatchdog\",")) << Shown(json.Output);
    EXPECT_TRUE(Contains(json.Output, L"\"processId\": " + std::to_wstring(copy.ProcessId()) + L",")) << Shown(json.Output);
  }

  {
    SCOPED_TRACE("the watchdog stopped: its check CRITICAL, a sibling's OK");
    ASSERT_EQ(0u, hosttest::SendControl(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_STOPPED, 15000));
    const StatusRun self = RunStatus(L"--check watchdog");
    EXPECT_EQ(2u, self.ExitCode) << Shown(self.Output);
    EXPECT_EQ(L"VESK_NURVOD CRITICAL - watchdog not running (stopped)", Summary(self));
    const StatusRun sibling = RunStatus(L"--check VeskD");
    EXPECT_EQ(0u, sibling.ExitCode) << Shown(sibling.Output);
    EXPECT_EQ(L"VESK_NURVOD OK - VeskD up", Summary(sibling));
  }
}

// The watchdog's own process is never its second copy, in whatever state
// the manager reports it: a sibling program of the tests' own, copied as
// Halmo_01.exe and installed as the watchdog's service, held in
// START_PENDING (8 s) and in STOP_PENDING (3 s) while the command lists the
// processes. A run that did not meet the pending state says so and does not
// count; the long start must be met.
TEST(StatusProgramTest, TheServiceStartingOrStoppingIsNotItsOwnSecondCopy) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  hosttest::RemoveServiceAndWait();
  testsupport::TempDirectory folder;
  const std::string program = folder.path() + "Halmo_01.exe";
  ASSERT_TRUE(CopyFileA(SiblingFixture::ProgramPath().c_str(), program.c_str(), FALSE));
  struct Cleanup {
    ~Cleanup() { hosttest::RemoveServiceAndWait(); }
  } cleanup;
  int pendingSeen = 0;
  for (const char* mode : {"slowstart", "slowstop"}) {
    SCOPED_TRACE(mode);
    hosttest::RemoveServiceAndWait();
    ASSERT_TRUE(hosttest::CreateTestService("\"" + program + "\" --name Vesk_NurvoD --port 55059 --mode " + mode));
    ASSERT_TRUE(hosttest::StartTestService());
    const bool stopping = std::string(mode) == "slowstop";
    if (stopping) {
      ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 15000));
      ASSERT_EQ(0u, hosttest::SendControl(SERVICE_CONTROL_STOP));
    }
    const DWORD process = hosttest::ServiceProcessId();
    ASSERT_NE(0u, process);
    const StatusRun run = RunStatus(L"--check watchdog");
    // A start pending accepts no stop: it is removed once it runs.
    if (!stopping) {
      EXPECT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 30000));
    }
    if (!Contains(LineStartingWith(run, L"service"), stopping ? L"stop pending" : L"start pending")) {
      std::cout << "[ INFO ] the run did not meet the pending state: " << Shown(LineStartingWith(run, L"service"))
                << "\n";
      continue;
    }
    ++pendingSeen;
    EXPECT_FALSE(Contains(run.Output, L"second watchdog")) << Shown(run.Output);
    EXPECT_TRUE(Contains(run.Lines()[0], L" other_watchdogs=0;0;;0")) << Shown(run.Lines()[0]);
    EXPECT_FALSE(Contains(run.Output, L"taskkill /PID " + std::to_wstring(process))) << Shown(run.Output);
  }
  EXPECT_GE(pendingSeen, 1) << "no run met the service starting or stopping";
}

// The Service Control Manager stops answering (its process frozen): the
// command ends within about a second of its --timeout with UNKNOWN and what
// it was waiting for, not when the manager answers again.
TEST(StatusProgramTest, AManagerThatDoesNotAnswerEndsInUnknownAtTheTimeout) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  if (!testsupport::RunningUnderWine()) GTEST_SKIP() << "freezes Wine's own services.exe";
  std::wstring text, json;
  DWORD textExit = 0, jsonExit = 0;
  long long elapsedMs = 0;
  long long startCostMs = 0;
  {
    const FrozenProcess manager(ProcessIdOf(L"services.exe"));
    ASSERT_GT(manager.Count(), 0u);
    // What a start and an end of the program cost on this machine, which
    // asks nothing of the manager: the limit counts from the program's own
    // start, the measurement below from outside it.
    const auto helpStart = std::chrono::steady_clock::now();
    std::ignore = RunStatus(L"--help", 20000);
    startCostMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - helpStart).count();
    const auto start = std::chrono::steady_clock::now();
    const StatusRun run = RunStatus(L"--timeout 2", 20000);
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    text = run.Output;
    textExit = run.ExitCode;
    const StatusRun asJson = RunStatus(L"--json --timeout 1", 20000);
    json = asJson.Output;
    jsonExit = asJson.ExitCode;
  }
  EXPECT_EQ(3u, textExit) << Shown(text);
  EXPECT_EQ(L"VESK_NURVOD UNKNOWN - timed out after 2 s while asking the Service Control Manager\n", text);
  EXPECT_GE(elapsedMs, 2000);
  // The limit and its second, and a start's cost with room for a slower one
  // (at least 1.5 s: a start here takes a fraction of that).
  EXPECT_LE(elapsedMs, 2000 + 1000 + std::max<long long>(1500, 3 * startCostMs))
      << "not within about a second of the limit; a start and end of the program took " << startCostMs << " ms";
  EXPECT_EQ(3u, jsonExit) << Shown(json);
  EXPECT_TRUE(Contains(json, L"\"while\": \"asking the Service Control Manager\"")) << Shown(json);
  EXPECT_TRUE(Contains(json, L"\"afterSeconds\": 1")) << Shown(json);
  // The manager answers again once thawed.
  const StatusRun after = RunStatus(L"--check VeskD --timeout 20", 30000);
  EXPECT_NE(std::wstring::npos, after.Output.find(L"VESK_NURVOD ")) << Shown(after.Output);
}

// After a boot the first sweep runs while an automatic sibling is still
// starting: its restart meets a start pending (stop refused, start "already
// running"). Once it listens that is no alert at all, neither CRITICAL nor
// WARNING, and the record says what it was.
TEST(StatusProgramTest, ASiblingStillStartingAtTheFirstSweepIsNoAlert) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  ASSERT_TRUE(siblings.Install(55051, SiblingMode::SlowStart));
  for (int port : {55052, 55053, 55054}) ASSERT_TRUE(siblings.Start(port));
  InstalledWatchdog watchdog;
  ASSERT_TRUE(watchdog.ok());
  WaitClearOfTheSweep();
  ASSERT_TRUE(siblings.BeginStart(55051));
  ASSERT_TRUE(hosttest::StartTestService());
  ASSERT_TRUE(hosttest::WaitForServiceState(SERVICE_RUNNING, 15000));
  ULONGLONG tick = 0;
  ASSERT_TRUE(WaitFor([&] { return ReadSiblingValue("VeskD", heartbeat::kLastRestartTick, &tick, sizeof tick); }, 15000, 200))
      << "the first sweep restarts VeskD, whose port does not listen yet";
  DWORD outcome = 0, stopError = 0, startError = 0;
  ASSERT_TRUE(ReadSiblingValue("VeskD", heartbeat::kLastRestartOutcome, &outcome, sizeof outcome));
  ASSERT_TRUE(ReadSiblingValue("VeskD", heartbeat::kLastStopError, &stopError, sizeof stopError));
  ASSERT_TRUE(ReadSiblingValue("VeskD", heartbeat::kLastStartError, &startError, sizeof startError));
  EXPECT_EQ(static_cast<DWORD>(heartbeat::RestartOutcome::StartFailed), outcome);
  EXPECT_NE(0u, stopError) << "a start pending accepts no stop";
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), startError);
  ASSERT_TRUE(SiblingFixture::WaitListening(55051, true, 20000));

  const StatusRun run = RunStatus(L"");
  EXPECT_EQ(0u, run.ExitCode) << Shown(run.Output);
  EXPECT_EQ(L"VESK_NURVOD OK - watchdog sweeping, 4 siblings up", Summary(run));
  // The log says the start failed; the record says why that is none, and
  // the counts follow the record.
  EXPECT_TRUE(Contains(run.Lines()[0], L" failed_restarts=0;;;0 ")) << Shown(run.Lines()[0]);
  EXPECT_TRUE(std::regex_search(LineStartingWith(run, L"VeskD "),
                                std::wregex(L" ago\\), already starting or running +0 / 0 +0 / 0 +0 / 0")))
      << Shown(run.Output);
  const StatusRun check = RunStatus(L"--json --check VeskD");
  EXPECT_EQ(0u, check.ExitCode) << Shown(check.Output);
  EXPECT_TRUE(Contains(check.Output, L"\"findings\": [],")) << Shown(check.Output);
  EXPECT_TRUE(Contains(SiblingObject(check.Output, L"VeskD"), L"\"outcome\": \"alreadyRunning\",")) << Shown(check.Output);
}

}  // namespace
