// The whole watchdog as an installed service in the prefix's Service Control
// Manager, with the four sibling services of the tests' own: install, start
// as Windows would at boot, watch two siblings go down together and come
// back, stop, remove. Then rounds of siblings stopped together before the
// watchdog starts, in the foreground and as the installed service.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/sibling/RestartEntries.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/support/LogTail.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

using testsupport::LogTail;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;
using testsupport::WaitFor;

namespace {

constexpr char kService[] = "Vesk_NurvoD";

DWORD RunAndWait(const std::string& exe, const std::string& arguments, DWORD timeoutMs = 60000) {
  std::string command = "\"" + exe + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 0xFFFFFFFF;
  const base::KernelHandle thread(process.hThread);
  const base::KernelHandle child(process.hProcess);
  DWORD exitCode = 0xFFFFFFFE;
  if (WaitForSingleObject(child.get(), timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(child.get(), &exitCode);
  else TerminateProcess(child.get(), 0xFFFFFFFD);
  return exitCode;
}

// The watchdog's service (or another), opened with the access given; empty
// when the manager or the service cannot be opened. Declared in this order,
// the service closes before its manager.
struct OpenedService {
  base::ServiceHandle Manager;
  base::ServiceHandle Service;
  OpenedService(const char* name, DWORD access) : Manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (Manager) Service.reset(OpenServiceA(Manager.get(), name, access));
  }
};

SERVICE_STATUS_PROCESS QueryWatchdog() {
  SERVICE_STATUS_PROCESS status{};
  const OpenedService watchdog(kService, SERVICE_QUERY_STATUS);
  DWORD needed = 0;
  if (watchdog.Service) {
    QueryServiceStatusEx(watchdog.Service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
  }
  return status;
}

bool ControlWatchdog(bool start) {
  const OpenedService watchdog(kService, SERVICE_START | SERVICE_STOP);
  const SC_HANDLE service = watchdog.Service.get();
  SERVICE_STATUS status{};
  return service && (start ? StartServiceA(service, 0, nullptr) : ControlService(service, SERVICE_CONTROL_STOP, &status));
}

bool ServiceExists(const char* name) {
  return OpenedService(name, SERVICE_QUERY_STATUS).Service.valid();
}

// Established loopback connections whose remote end is the port: the
// watchdog's side of its probe connections.
int ConnectionsTo(int port) {
  // The table holds every connection of the machine (here: the test
  // namespace), TIME_WAIT ones included, and after a soak there are
  // thousands: grow the buffer to what the table says it needs, a few times
  // over, since it may grow again between two calls.
  std::vector<char> buffer(1 << 16);
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
    if (rc == ERROR_INSUFFICIENT_BUFFER) buffer.resize(static_cast<size_t>(size) + (1 << 16));
  }
  if (rc != NO_ERROR) return -1;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  int n = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    if (row.dwState == MIB_TCP_STATE_ESTAB && ntohs(static_cast<u_short>(row.dwRemotePort)) == port) ++n;
  }
  return n;
}

// Removes the watchdog's service and registration when the test ends, also
// after a failed assertion.
struct UnregisterAtEnd {
  std::string Exe;
  ~UnregisterAtEnd() { RunAndWait(Exe, "-UnregServer"); }
};

// Whether the Application log holds an entry of the source whose first
// insertion string is the text, written at or after `since` (seconds since
// 1970, as the log stamps its entries). Reads from the newest entry back and
// stops at the first older one.
bool ApplicationLogHas(const char* source, const char* text, DWORD since) {
  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (!log) return false;
  std::vector<BYTE> buffer(1 << 16);
  bool found = false;
  bool older = false;
  while (!found && !older) {
    DWORD read = 0;
    DWORD needed = 0;
    if (!ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;  // ERROR_HANDLE_EOF: the oldest entry has been read
    }
    for (DWORD at = 0; !found && read - at >= sizeof(EVENTLOGRECORD);) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      if (record->Length < sizeof(EVENTLOGRECORD) || record->Length > read - at) break;
      if (record->TimeGenerated < since) {
        older = true;
        break;
      }
      // The source name follows the fixed part; the strings lie at
      // StringOffset. Both are read within the record only.
      const char* base = reinterpret_cast<const char*>(record);
      const char* recordSource = base + sizeof(EVENTLOGRECORD);
      const std::string name(recordSource, strnlen(recordSource, record->Length - sizeof(EVENTLOGRECORD)));
      if (name == source && record->NumStrings >= 1 && record->StringOffset < record->Length) {
        const char* first = base + record->StringOffset;
        found = std::string(first, strnlen(first, record->Length - record->StringOffset)) == text;
      }
      at += record->Length;
    }
  }
  CloseEventLog(log);
  return found;
}

// The heartbeat below the installed service's key, as any reader sees it.
struct HeartbeatValues {
  bool Present = false;  // the key and all four values, of their types
  DWORD ProcessId = 0;
  DWORD SweepCount = 0;
  ULONGLONG LastSweepTime = 0;
  ULONGLONG LastSweepTick = 0;
};

constexpr char kHeartbeatKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vesk_NurvoD\\Heartbeat";

HeartbeatValues ReadHeartbeat() {
  HeartbeatValues beat;
  DWORD size = sizeof beat.ProcessId;
  bool ok = RegGetValueA(HKEY_LOCAL_MACHINE, kHeartbeatKey, "ProcessId", RRF_RT_REG_DWORD, nullptr, &beat.ProcessId,
                         &size) == ERROR_SUCCESS;
  size = sizeof beat.SweepCount;
  ok = ok && RegGetValueA(HKEY_LOCAL_MACHINE, kHeartbeatKey, "SweepCount", RRF_RT_REG_DWORD, nullptr, &beat.SweepCount,
                          &size) == ERROR_SUCCESS;
  size = sizeof beat.LastSweepTime;
  ok = ok && RegGetValueA(HKEY_LOCAL_MACHINE, kHeartbeatKey, "LastSweepTime", RRF_RT_REG_QWORD, nullptr,
                          &beat.LastSweepTime, &size) == ERROR_SUCCESS;
  size = sizeof beat.LastSweepTick;
  ok = ok && RegGetValueA(HKEY_LOCAL_MACHINE, kHeartbeatKey, "LastSweepTick", RRF_RT_REG_QWORD, nullptr,
                          &beat.LastSweepTick, &size) == ERROR_SUCCESS;
  beat.Present = ok;
  return beat;
}

bool HeartbeatKeyExists() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHeartbeatKey, 0, KEY_READ, &key);
  if (key) RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool AppIdKeyExists() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID\\Halmo_01.EXE", 0, KEY_READ, &key);
  if (key) RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// The product copied into a directory of the test's own and registered with
// a switch; unregistered again at the end.
class RegisteredCopy {
 public:
  RegisteredCopy(const testsupport::TempDirectory& dir, const char* registration)
      : exe_(dir.path() + "Halmo_01.exe") {
    registered_ = CopyFileA((testsupport::ProgramDirectory() + "Halmo_01.exe").c_str(), exe_.c_str(), FALSE) &&
                  RunAndWait(exe_, registration) == 0;
  }
  ~RegisteredCopy() {
    if (registered_) RunAndWait(exe_, "-UnregServer");
  }
  RegisteredCopy(const RegisteredCopy&) = delete;
  RegisteredCopy& operator=(const RegisteredCopy&) = delete;
  bool ok() const { return registered_; }
  const std::string& exe() const { return exe_; }

 private:
  std::string exe_;
  bool registered_ = false;
};

TEST(EndToEndTest, InstalledWatchdogRestartsTwoSiblingsStoppedTogetherAtTheNextMinute) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  ASSERT_TRUE(siblings.StartAll());

  testsupport::TempDirectory dir;
  const RegisteredCopy copy(dir, "-Service");
  ASSERT_TRUE(copy.ok());
  const std::string& exe = copy.exe();

  const std::string logDir = dir.path() + "Log_Vesk_NurvoDServer\\";

  // Run from a console, the installed executable runs in the foreground and
  // writes no heartbeat: it must never pass for the service.
  {
    std::string command = "\"" + exe + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &started));
    const base::KernelHandle thread(started.hThread);
    const base::KernelHandle foreground(started.hProcess);
    // Its first sweep runs at once; its connections show it has swept. The
    // bound covers a new process's start under Wine on a loaded machine and
    // the start's own wait (at most 5 s) for the first log file.
    EXPECT_TRUE(WaitFor(
        [&] {
          for (int port : testsupport::kSiblingPorts)
            if (ConnectionsTo(port) < 1) return false;
          return true;
        },
        30000));
    EXPECT_FALSE(HeartbeatKeyExists());
    EXPECT_TRUE(WaitFor([&] { return PostThreadMessageA(started.dwThreadId, WM_QUIT, 0, 0) != FALSE; }, 5000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(foreground.get(), 20000));
    DWORD exitCode = 1;
    GetExitCodeProcess(foreground.get(), &exitCode);
    EXPECT_EQ(0u, exitCode);
    for (int port : testsupport::kSiblingPorts)
      EXPECT_TRUE(WaitFor([&] { return ConnectionsTo(port) == 0; }, 10000)) << "port " << port;
  }

  LogTail log(logDir);
  const ULONGLONG startedAt = static_cast<ULONGLONG>(time(nullptr));
  ASSERT_TRUE(ControlWatchdog(true));
  ASSERT_TRUE(WaitFor([] { return QueryWatchdog().dwCurrentState == SERVICE_RUNNING; }, 15000));
  const DWORD watchdogPid = QueryWatchdog().dwProcessId;
  EXPECT_NE(0u, watchdogPid);

  // The heartbeat of the running service: its process, and the first sweep
  // (at once) counted, begun just now by both clocks.
  ASSERT_TRUE(WaitFor([] { return ReadHeartbeat().Present && ReadHeartbeat().SweepCount >= 1; }, 10000));
  const HeartbeatValues first = ReadHeartbeat();
  EXPECT_EQ(watchdogPid, first.ProcessId);
  EXPECT_GE(2u, first.SweepCount) << "the first sweep, or a minute boundary right after it";
  EXPECT_GE(first.LastSweepTime + 1, startedAt);
  EXPECT_LE(first.LastSweepTime, static_cast<ULONGLONG>(time(nullptr)) + 1);
  EXPECT_LE(first.LastSweepTick, GetTickCount64());
  EXPECT_LT(GetTickCount64() - first.LastSweepTick, 15000u);

  // The log directory and the current hour's file, beside the executable.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (!testsupport::AnyFileMatches(logDir + "Vesk_NurvoD_Log_*.txt")) return false;
        SYSTEMTIME now;
        GetLocalTime(&now);
        char expected[64];
        wsprintfA(expected, "Vesk_NurvoD_Log_%04u%02u%02u%02u.txt", now.wYear, now.wMonth, now.wDay, now.wHour);
        return GetFileAttributesA((logDir + expected).c_str()) != INVALID_FILE_ATTRIBUTES;
      },
      10000));
  // The first sweep, at once: one connection to each sibling.
  for (int port : testsupport::kSiblingPorts)
    EXPECT_TRUE(WaitFor([&] { return ConnectionsTo(port) >= 1; }, 10000)) << "port " << port;

  // Two siblings go down together.
  const std::vector<int> down = {55052, 55054};
  DWORD others[4];
  for (int i = 0; i < 4; ++i) others[i] = siblings.ProcessId(testsupport::kSiblingPorts[i]);
  for (int port : down) ASSERT_TRUE(siblings.Stop(port)) << port;
  const DWORD stopped = GetTickCount();

  // Within 65 s of the stops, the next sweep's probes are refused and both
  // are restarted, at once: each one's stop entry (already stopped) and its
  // start entry, from a thread of its own. The stop entries follow the
  // refusals at once; the start entries come after the pause and the
  // services' own start, which a loaded machine may take a while for.
  ASSERT_TRUE(log.WaitForEntries(2, 65000)) << "no restarts within 65 s";
  EXPECT_LE(GetTickCount() - stopped, 65000u);
  ASSERT_TRUE(log.WaitForEntries(4, 30000)) << "restarts begun but not ended within 30 s";
  Sleep(500);
  const std::vector<testsupport::LogEntry> entries = log.Entries();
  EXPECT_EQ("", testsupport::RestartProblems(entries, down));
  SYSTEMTIME now;
  GetLocalTime(&now);
  for (const auto& entry : entries) {
    // [hh:mm:ss:ms] of this hour (or the one just before, at a turn). The
    // stop entries follow the sweep just after the minute boundary at once;
    // the start entries follow the one-second pause and the sibling's own
    // start, which the wait above gives 30 s on a loaded machine.
    int hour = -1, minute = -1, second = -1, ms = -1;
    ASSERT_EQ(4, sscanf(entry.Stamp.c_str(), "[%d:%d:%d:%d]", &hour, &minute, &second, &ms)) << entry.Stamp;
    EXPECT_TRUE(hour == now.wHour || (hour + 1) % 24 == now.wHour) << entry.Stamp;
    const bool stopEntry = entry.Message == testsupport::StopRefusedMessage(down[0]) ||
                           entry.Message == testsupport::StopRefusedMessage(down[1]);
    EXPECT_LE(second, stopEntry ? 10 : 45) << entry.Stamp;
    EXPECT_LE(ms, 999);
    EXPECT_NE(0u, entry.ThreadId);
    EXPECT_EQ("\r\n\r\n", entry.Raw.substr(entry.Raw.size() - 4));
  }
  for (int port : down) {
    EXPECT_TRUE(siblings.WaitForState(port, SERVICE_RUNNING)) << port;
    EXPECT_TRUE(SiblingFixture::WaitListening(port, true)) << port;
  }
  for (int i = 0; i < 4; ++i) {
    const int port = testsupport::kSiblingPorts[i];
    if (port == down[0] || port == down[1]) continue;
    EXPECT_EQ(others[i], siblings.ProcessId(port)) << "port " << port;
  }

  // The sweep that restarted them is counted, with its own time (one more,
  // or two when a boundary fell between the start and the siblings' stop).
  const HeartbeatValues later = ReadHeartbeat();
  EXPECT_EQ(watchdogPid, later.ProcessId);
  EXPECT_GE(later.SweepCount, first.SweepCount + 1);
  EXPECT_LE(later.SweepCount, first.SweepCount + 2);
  EXPECT_GT(later.LastSweepTick, first.LastSweepTick);
  EXPECT_GT(later.LastSweepTime, first.LastSweepTime);
  EXPECT_LT(later.LastSweepTick - first.LastSweepTick, 130000u);

  // Stopping the watchdog: STOPPED within seconds, the process gone, every
  // entry still in the file.
  ASSERT_TRUE(ControlWatchdog(false));
  EXPECT_TRUE(WaitFor([] { return QueryWatchdog().dwCurrentState == SERVICE_STOPPED; }, 10000));
  const base::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, watchdogPid));
  if (process) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 10000));
  }
  const std::vector<testsupport::LogEntry> after = log.Entries();
  ASSERT_GE(after.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].Raw, after[i].Raw);

  // Removal takes it all away.
  EXPECT_EQ(0u, RunAndWait(exe, "-UnregServer"));
  EXPECT_FALSE(ServiceExists(kService));
  EXPECT_FALSE(AppIdKeyExists());
  EXPECT_FALSE(HeartbeatKeyExists());
}

// Siblings that went down together before the watchdog starts: its first
// sweep, at once, restarts every one of them. Four rounds in a row, each with
// a watchdog process of its own; all four stopped in even rounds, a pair in
// odd ones (two pairs, which between them hold every sibling). Every pair,
// and rounds by the dozen, are the installed siblings' soak's
// (tests/soak/SweepSoakTest.cpp).
enum class RunAs { Foreground, Service };

void PrintTo(RunAs runAs, std::ostream* out) { *out << (runAs == RunAs::Service ? "Service" : "Foreground"); }

class EndToEndRoundsTest : public testing::TestWithParam<RunAs> {};

constexpr int kRounds = 4;

std::vector<int> StoppedInRound(int round) {
  static const std::vector<int> kPairs[] = {{55051, 55052}, {55053, 55054}, {55051, 55053},
                                            {55052, 55054}, {55051, 55054}, {55052, 55053}};
  if (round % 2 == 0) return std::vector<int>(std::begin(testsupport::kSiblingPorts), std::end(testsupport::kSiblingPorts));
  return kPairs[(round / 2) % 6];
}

TEST_P(EndToEndRoundsTest, EveryRoundsFirstSweepRestartsAllSiblingsStoppedTogether) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  const bool asService = GetParam() == RunAs::Service;
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  ASSERT_TRUE(siblings.StartAll());

  testsupport::TempDirectory dir;
  // Registered without the service, the executable runs in the foreground.
  const RegisteredCopy copy(dir, asService ? "-Service" : "-RegServer");
  ASSERT_TRUE(copy.ok());
  const std::string& exe = copy.exe();
  const std::string logDir = dir.path() + "Log_Vesk_NurvoDServer\\";

  int failed = 0;
  std::string report;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<int> stopped = StoppedInRound(round);
    for (int port : stopped) ASSERT_TRUE(siblings.Stop(port)) << "round " << round << " port " << port;
    LogTail log(logDir);

    base::KernelHandle process;
    DWORD mainThread = 0;
    if (asService) {
      ASSERT_TRUE(ControlWatchdog(true)) << "round " << round;
      ASSERT_TRUE(WaitFor([] { return QueryWatchdog().dwCurrentState == SERVICE_RUNNING; }, 15000));
      process.reset(OpenProcess(SYNCHRONIZE, FALSE, QueryWatchdog().dwProcessId));
    } else {
      std::string command = "\"" + exe + "\"";
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION started{};
      ASSERT_TRUE(CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &started));
      CloseHandle(started.hThread);
      process.reset(started.hProcess);
      mainThread = started.dwThreadId;
    }
    ASSERT_TRUE(process.valid());
    std::ignore = log.WaitForEntries(2 * stopped.size(), 8000);

    // The orderly end waits for restarts still running.
    if (asService) {
      EXPECT_TRUE(ControlWatchdog(false)) << "round " << round;
    } else {
      EXPECT_TRUE(WaitFor([&] { return PostThreadMessageA(mainThread, WM_QUIT, 0, 0) != FALSE; }, 5000));
    }
    const DWORD ended = WaitForSingleObject(process.get(), 20000);
    if (ended != WAIT_OBJECT_0) TerminateProcess(process.get(), 99);
    process.reset();
    ASSERT_EQ(WAIT_OBJECT_0, ended) << "round " << round << ": the watchdog did not end";
    if (asService) {
      ASSERT_TRUE(WaitFor([] { return QueryWatchdog().dwCurrentState == SERVICE_STOPPED; }, 10000));
    }

    std::string problems = testsupport::RestartProblems(log.Entries(), stopped);
    for (int port : stopped) {
      if (siblings.WaitForState(port, SERVICE_RUNNING, 3000)) continue;
      problems += std::to_string(port) + " not running afterwards\n";
      ASSERT_TRUE(siblings.Start(port)) << "round " << round << " port " << port;
    }
    if (!problems.empty()) {
      ++failed;
      report += "round " + std::to_string(round) + " (" + testsupport::PortList(stopped) + " stopped):\n" + problems;
    }
  }
  RecordProperty("FailedRounds", failed);
  std::printf("%s: %d of %d rounds failed\n", asService ? "service" : "foreground", failed, kRounds);
  EXPECT_EQ(0, failed) << report;
}

INSTANTIATE_TEST_SUITE_P(RunAs, EndToEndRoundsTest, testing::Values(RunAs::Foreground, RunAs::Service));

// The service host reports to the Application log. Wine keeps no event log
// (host.EventLogTrace reads the reports from Wine's trace instead), so the
// entry can be read back on Windows only.
TEST(EndToEndTest, StartedServiceLeavesServiceStartedInTheApplicationLog) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  if (testsupport::RunningUnderWine()) {
    GTEST_SKIP() << "Wine keeps no event log, so what the service reports cannot be read back here";
  }
  testsupport::TempDirectory dir;
  const std::string exe = dir.path() + "Halmo_01.exe";
  ASSERT_TRUE(CopyFileA((testsupport::ProgramDirectory() + "Halmo_01.exe").c_str(), exe.c_str(), FALSE));
  // The log stamps whole seconds; a second of slack for the clock's turn.
  const DWORD since = static_cast<DWORD>(time(nullptr)) - 1;
  ASSERT_EQ(0u, RunAndWait(exe, "-Service"));
  UnregisterAtEnd unregisterAtEnd{exe};

  ASSERT_TRUE(ControlWatchdog(true));
  ASSERT_TRUE(WaitFor([] { return QueryWatchdog().dwCurrentState == SERVICE_RUNNING; }, 15000));
  EXPECT_TRUE(WaitFor([&] { return ApplicationLogHas(kService, "Service started", since); }, 15000, 200));

  ASSERT_TRUE(ControlWatchdog(false));
  EXPECT_TRUE(WaitFor([] { return QueryWatchdog().dwCurrentState == SERVICE_STOPPED; }, 15000));
  EXPECT_TRUE(WaitFor([&] { return ApplicationLogHas(kService, "Service stopped", since); }, 15000, 200));
}

}  // namespace
