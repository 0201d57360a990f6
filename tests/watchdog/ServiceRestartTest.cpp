// The restart of a sibling against Wine's real Service Control Manager, with
// the tests' own sibling services installed under the siblings' real names.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/UniqueHandle.h"
#include "log/LogWriter.h"
#include "tests/support/LogWriterEnvironment.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/support/LogTail.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"
#include "watchdog/Heartbeat.h"
#include "watchdog/HeartbeatKey.h"
#include "watchdog/ServiceRestart.h"

namespace {

using testsupport::FromCp949;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;

// What reached the log since the object was made, as the logging thread's id
// and the message decoded from code page 949, without the entry's stamp.
class LogCapture {
 public:
  struct Entry {
    DWORD ThreadId;
    std::wstring Message;
  };

  // The restart hands its entries to the process-wide writer and returns;
  // they are read once that writer's thread has written them.
  std::vector<Entry> Entries() const {
    std::ignore = TheLogWriter().WaitUntilWritten(10000);
    std::vector<Entry> entries;
    for (const testsupport::LogEntry& e : tail_.Entries()) entries.push_back({e.ThreadId, e.Message});
    return entries;
  }

 private:
  testsupport::LogTail tail_;
};

enum class Said { StopSucceeded, StopFailed, OpenFailed, StartSucceeded, StartFailed };

std::wstring Expected(Said said, const std::wstring& name) {
  switch (said) {
    case Said::StopSucceeded: return L"* SUCCESS : " + name + L" 서비스가 정상적으로 중단되었습니다.\r\n";
    case Said::StopFailed: return L"* ERROR : " + name + L" 서비스가 이미 중단되었거나 중단에 실패하였습니다.\r\n";
    case Said::OpenFailed: return L"* ERROR : " + name + L"서비스의 OpenService 에러입니다.\r\n";
    case Said::StartSucceeded: return L"* SUCCESS : " + name + L" 서비스가 정상적으로 재시작되었습니다.\r\n";
    case Said::StartFailed: return L"* ERROR : " + name + L" 서비스가 시작되지 못했습니다.\r\n";
  }
  return std::wstring();
}

std::vector<std::wstring> Messages(const std::vector<LogCapture::Entry>& entries) {
  std::vector<std::wstring> messages;
  for (const auto& e : entries) messages.push_back(e.Message);
  return messages;
}

std::vector<std::wstring> MessagesOf(const std::vector<LogCapture::Entry>& entries, DWORD threadId) {
  std::vector<std::wstring> messages;
  for (const auto& e : entries) {
    if (e.ThreadId == threadId) messages.push_back(e.Message);
  }
  return messages;
}

std::wstring Wide(const char* ascii) { return std::wstring(ascii, ascii + strlen(ascii)); }

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A service of the tests' own, never started, whose key holds a heartbeat
// for the restarts to record into, as the installed watchdog's does.
class RecordingHeartbeat {
 public:
  static constexpr char kName[] = "HalmoRestartRecords";
  RecordingHeartbeat() {
    Remove();
    const base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    const std::string path = "\"" + SiblingFixture::ProgramPath() + "\" --name " + kName + " --port 55059";
    const base::ServiceHandle service(manager ? CreateServiceA(manager.get(), kName, kName, SERVICE_ALL_ACCESS,
                                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                               SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                                               nullptr, nullptr, nullptr)
                                              : nullptr);
    ok_ = service.valid() && Beat.Start(kName);
  }
  ~RecordingHeartbeat() {
    Beat.Stop();
    Remove();
  }
  bool ok() const { return ok_; }
  // A sibling's value as the restart wrote it; false when absent.
  bool Read(const char* sibling, const char* value, void* data, DWORD size) const {
    char name[128], path[320];
    if (!heartbeat::SiblingValueName(sibling, value, name) || !heartbeat::KeyPath(kName, path)) return false;
    DWORD got = size;
    return RegGetValueA(HKEY_LOCAL_MACHINE, path, name, RRF_RT_ANY, nullptr, data, &got) == ERROR_SUCCESS && got == size;
  }
  Heartbeat Beat;

 private:
  static void Remove() {
    char path[320];
    if (heartbeat::KeyPath(kName, path)) RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
    const base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    const base::ServiceHandle service(manager ? OpenServiceA(manager.get(), kName, DELETE) : nullptr);
    if (service) DeleteService(service.get());
  }
  bool ok_ = false;
};

class ServiceRestartTest : public testing::Test {
 protected:
  void SetUp() override { HALMO_REQUIRE_DISPOSABLE_SERVICES(); }
  SiblingFixture siblings;
  LogCapture log;
};

// How a sibling stands when its probe fails, and what the restart makes of it.
struct Outcome {
  const char* Case;
  int Port;
  bool (*Prepare)(SiblingFixture&, int port);
  std::vector<Said> Entries;
  DWORD StateAfter;  // 0: not installed
  bool ListeningAfter;
  // What the restart records in the heartbeat: its outcome and errors
  // (kAnyError: some error, whichever the manager gives).
  heartbeat::RestartOutcome Recorded;
  DWORD StopError;
  DWORD StartError;
};

constexpr DWORD kAnyError = 0xFFFFFFFF;

// Test lists name each case by what this prints.
void PrintTo(const Outcome& c, std::ostream* out) { *out << c.Case; }

class RestartOutcomeTest : public ServiceRestartTest, public testing::WithParamInterface<Outcome> {};

TEST_P(RestartOutcomeTest, LogsTheStopAndStartOutcomesUnderTheServiceName) {
  const Outcome& c = GetParam();
  ASSERT_TRUE(c.Prepare(siblings, c.Port));
  DWORD processBefore = siblings.ProcessId(c.Port);

  RecordingHeartbeat records;
  ASSERT_TRUE(records.ok());
  RestartService(c.Port, &records.Beat);

  // The record, beside the log's entries, which it leaves as they are.
  const char* name = testsupport::SiblingServiceName(c.Port);
  DWORD outcome = 0, stopError = 0, startError = 0;
  ULONGLONG time = 0, tick = 0;
  ASSERT_TRUE(records.Read(name, heartbeat::kLastRestartOutcome, &outcome, sizeof outcome));
  ASSERT_TRUE(records.Read(name, heartbeat::kLastStopError, &stopError, sizeof stopError));
  ASSERT_TRUE(records.Read(name, heartbeat::kLastStartError, &startError, sizeof startError));
  ASSERT_TRUE(records.Read(name, heartbeat::kLastRestartTime, &time, sizeof time));
  ASSERT_TRUE(records.Read(name, heartbeat::kLastRestartTick, &tick, sizeof tick));
  EXPECT_EQ(static_cast<DWORD>(c.Recorded), outcome);
  if (c.StopError == kAnyError) EXPECT_NE(0u, stopError); else EXPECT_EQ(c.StopError, stopError);
  if (c.StartError == kAnyError) EXPECT_NE(0u, startError); else EXPECT_EQ(c.StartError, startError);
  EXPECT_LE(tick, GetTickCount64());
  EXPECT_GT(tick + 10000, GetTickCount64());
  EXPECT_GT(time, 1700000000ULL);

  std::vector<std::wstring> expected;
  for (Said said : c.Entries) expected.push_back(Expected(said, Wide(testsupport::SiblingServiceName(c.Port))));
  std::vector<LogCapture::Entry> entries = log.Entries();
  EXPECT_EQ(expected, Messages(entries));
  for (const auto& e : entries) EXPECT_EQ(GetCurrentThreadId(), e.ThreadId);

  if (c.StateAfter == 0) {
    EXPECT_FALSE(SiblingFixture::IsInstalled(c.Port));
  } else {
    EXPECT_TRUE(siblings.WaitForState(c.Port, c.StateAfter)) << "state " << siblings.State(c.Port);
  }
  EXPECT_TRUE(SiblingFixture::WaitListening(c.Port, c.ListeningAfter));
  if (c.StateAfter == SERVICE_RUNNING) {
    // A fresh process, not the one (if any) that ran before the restart.
    EXPECT_NE(0u, siblings.ProcessId(c.Port));
    EXPECT_NE(processBefore, siblings.ProcessId(c.Port));
  }
}

bool Running(SiblingFixture& s, int port) { return s.Install(port, SiblingMode::Normal) && s.Start(port); }
bool StoppedByAdministrator(SiblingFixture& s, int port) { return Running(s, port) && s.Stop(port); }
// On Windows (and Wine 10) the SCM sees the process end and records
// STOPPED. Wine 8's SCM keeps reporting RUNNING with the dead process id
// until a control to it fails (ERROR_NO_DATA) and then starts a new process
// on request. The restart's entries are the same either way.
bool ProcessEnded(SiblingFixture& s, int port) { return Running(s, port) && s.Kill(port); }
bool SlowToStop(SiblingFixture& s, int port) { return s.Install(port, SiblingMode::SlowStop) && s.Start(port); }
bool NotInstalled(SiblingFixture&, int port) { return !SiblingFixture::IsInstalled(port); }
bool Disabled(SiblingFixture& s, int port) { return s.Install(port, SiblingMode::Normal) && s.Disable(port); }

INSTANTIATE_TEST_SUITE_P(
    Siblings, RestartOutcomeTest,
    testing::Values(
        Outcome{"Running", 55051, Running, {Said::StopSucceeded, Said::StartSucceeded}, SERVICE_RUNNING, true,
                heartbeat::RestartOutcome::Restarted, 0, 0},
        Outcome{"StoppedByAdministrator", 55052, StoppedByAdministrator, {Said::StopFailed, Said::StartSucceeded},
                SERVICE_RUNNING, true, heartbeat::RestartOutcome::Restarted, ERROR_SERVICE_NOT_ACTIVE, 0},
        Outcome{"ProcessEnded", 55053, ProcessEnded, {Said::StopFailed, Said::StartSucceeded}, SERVICE_RUNNING,
                true, heartbeat::RestartOutcome::Restarted, kAnyError, 0},
        // Still stopping when the start comes; nothing starts it afterwards.
        Outcome{"SlowToStop", 55054, SlowToStop, {Said::StopSucceeded, Said::StartFailed}, SERVICE_STOPPED, false,
                heartbeat::RestartOutcome::StartFailed, 0, kAnyError},
        Outcome{"NotInstalled", 55052, NotInstalled, {Said::OpenFailed}, 0, false, heartbeat::RestartOutcome::OpenFailed,
                ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DOES_NOT_EXIST},
        Outcome{"Disabled", 55051, Disabled, {Said::StopFailed, Said::StartFailed}, SERVICE_STOPPED, false,
                heartbeat::RestartOutcome::StartFailed, ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_DISABLED}));


// Each port's entries name its Windows service; 55053's label VeskBox never
// appears in the restart's messages.
struct NamedPort {
  int Port;
  const wchar_t* ServiceName;
};

void PrintTo(const NamedPort& p, std::ostream* out) { *out << p.Port; }

class RestartNameTest : public ServiceRestartTest, public testing::WithParamInterface<NamedPort> {};

TEST_P(RestartNameTest, EntriesNameTheWindowsServiceOfThePort) {
  int port = GetParam().Port;
  std::wstring name = GetParam().ServiceName;
  ASSERT_TRUE(StoppedByAdministrator(siblings, port));

  RestartService(port);

  std::vector<std::wstring> expected = {Expected(Said::StopFailed, name), Expected(Said::StartSucceeded, name)};
  EXPECT_EQ(expected, Messages(log.Entries()));
  EXPECT_TRUE(siblings.WaitForState(port, SERVICE_RUNNING));
  EXPECT_TRUE(SiblingFixture::WaitListening(port, true));
}

INSTANTIATE_TEST_SUITE_P(Ports, RestartNameTest,
                         testing::Values(NamedPort{55051, L"VeskD"}, NamedPort{55052, L"MarnD"},
                                         NamedPort{55053, L"VozurirErodevIzudeva40"},
                                         NamedPort{55054, L"Vesk_VididE"}));

TEST_F(ServiceRestartTest, PausesAtLeastOneSecondBetweenStopAndStart) {
  ASSERT_TRUE(Running(siblings, 55051));
  auto start = std::chrono::steady_clock::now();
  RestartService(55051);
  EXPECT_GE(MillisecondsSince(start), 1000);
  ASSERT_EQ(2u, log.Entries().size());
}

TEST_F(ServiceRestartTest, PausesAtLeastOneSecondEvenWhenNothingWasStopped) {
  ASSERT_FALSE(SiblingFixture::IsInstalled(55054));
  auto start = std::chrono::steady_clock::now();
  RestartService(55054);
  EXPECT_GE(MillisecondsSince(start), 1000);
  ASSERT_EQ(1u, log.Entries().size());
}

TEST_F(ServiceRestartTest, UnknownPortsTouchNoServiceAndLogNothing) {
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  ASSERT_TRUE(siblings.StartAll());
  std::vector<DWORD> processes;
  for (int port : testsupport::kSiblingPorts) processes.push_back(siblings.ProcessId(port));

  for (int port : {0, -1, 55050, 55055, 80, 65536 + 55051}) {
    auto start = std::chrono::steady_clock::now();
    RestartService(port);
    // Far below the restart's own one-second pause, which a known port takes.
    EXPECT_LT(MillisecondsSince(start), 1000) << "port " << port;
  }

  EXPECT_TRUE(log.Entries().empty());
  for (size_t i = 0; i < 4; ++i) {
    int port = testsupport::kSiblingPorts[i];
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), siblings.State(port)) << port;
    EXPECT_EQ(processes[i], siblings.ProcessId(port)) << port;
    EXPECT_TRUE(SiblingFixture::IsListening(port)) << port;
  }
}

TEST_F(ServiceRestartTest, TwoRestartsAtOnceEachLogTheirOwnWholeEntries) {
  ASSERT_TRUE(Running(siblings, 55051));
  ASSERT_TRUE(Running(siblings, 55054));
  base::KernelHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(go.valid());
  DWORD ids[2] = {};
  auto restart = [&](int slot, int port) {
    ids[slot] = GetCurrentThreadId();
    WaitForSingleObject(go.get(), INFINITE);
    RestartService(port);
  };
  auto start = std::chrono::steady_clock::now();
  std::thread first(restart, 0, 55051);
  std::thread second(restart, 1, 55054);
  Sleep(50);
  SetEvent(go.get());
  first.join();
  second.join();
  long long elapsed = MillisecondsSince(start);

  std::vector<LogCapture::Entry> entries = log.Entries();
  ASSERT_EQ(4u, entries.size());
  std::vector<std::wstring> veskD = {Expected(Said::StopSucceeded, L"VeskD"),
                                     Expected(Said::StartSucceeded, L"VeskD")};
  std::vector<std::wstring> vididE = {Expected(Said::StopSucceeded, L"Vesk_VididE"),
                                      Expected(Said::StartSucceeded, L"Vesk_VididE")};
  EXPECT_EQ(veskD, MessagesOf(entries, ids[0]));
  EXPECT_EQ(vididE, MessagesOf(entries, ids[1]));
  EXPECT_TRUE(SiblingFixture::WaitListening(55051, true));
  EXPECT_TRUE(SiblingFixture::WaitListening(55054, true));
  // Informative only: the two pauses overlap, so this is about one second.
  RecordProperty("ElapsedMs", std::to_string(elapsed));
}

// Three restarts at once record into one heartbeat while the schedule's
// side writes it as fast as it can: every record is whole and right, and the
// sweep's values stay the process's.
TEST_F(ServiceRestartTest, RestartsRecordIntoTheHeartbeatBesideASweepWritingIt) {
  ASSERT_TRUE(StoppedByAdministrator(siblings, 55051));
  ASSERT_TRUE(NotInstalled(siblings, 55052));
  ASSERT_TRUE(Disabled(siblings, 55053));
  RecordingHeartbeat records;
  ASSERT_TRUE(records.ok());
  std::atomic<bool> restarting{true};
  int sweeps = 0;
  std::thread sweep([&] {
    while (restarting.load()) {
      records.Beat.SweepBegins();
      ++sweeps;
    }
  });
  std::vector<std::thread> restarts;
  for (int port : {55051, 55052, 55053}) {
    restarts.emplace_back([&records, port] { RestartService(port, &records.Beat); });
  }
  for (std::thread& restart : restarts) restart.join();
  restarting.store(false);
  sweep.join();
  EXPECT_GT(sweeps, 10);

  struct Expected {
    const char* Name;
    heartbeat::RestartOutcome Outcome;
    DWORD StopError, StartError;
  } expected[] = {
      {"VeskD", heartbeat::RestartOutcome::Restarted, ERROR_SERVICE_NOT_ACTIVE, 0},
      {"MarnD", heartbeat::RestartOutcome::OpenFailed, ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DOES_NOT_EXIST},
      {"VozurirErodevIzudeva40", heartbeat::RestartOutcome::StartFailed, ERROR_SERVICE_NOT_ACTIVE,
       ERROR_SERVICE_DISABLED},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.Name);
    DWORD outcome = 0, stopError = 0, startError = 0;
    ASSERT_TRUE(records.Read(e.Name, heartbeat::kLastRestartOutcome, &outcome, sizeof outcome));
    ASSERT_TRUE(records.Read(e.Name, heartbeat::kLastStopError, &stopError, sizeof stopError));
    ASSERT_TRUE(records.Read(e.Name, heartbeat::kLastStartError, &startError, sizeof startError));
    EXPECT_EQ(static_cast<DWORD>(e.Outcome), outcome);
    EXPECT_EQ(e.StopError, stopError);
    EXPECT_EQ(e.StartError, startError);
  }
  char path[320];
  ASSERT_TRUE(heartbeat::KeyPath(RecordingHeartbeat::kName, path));
  DWORD processId = 0, size = sizeof processId;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, path, heartbeat::kProcessId, RRF_RT_REG_DWORD, nullptr,
                                        &processId, &size));
  EXPECT_EQ(GetCurrentProcessId(), processId);
  DWORD sweepCount = 0;
  size = sizeof sweepCount;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, path, heartbeat::kSweepCount, RRF_RT_REG_DWORD, nullptr,
                                        &sweepCount, &size));
  EXPECT_EQ(static_cast<DWORD>(sweeps), sweepCount);
  // Without a heartbeat (a copy run from a console) nothing is recorded.
  ASSERT_TRUE(StoppedByAdministrator(siblings, 55054));
  RestartService(55054);
  DWORD none = 0;
  EXPECT_FALSE(records.Read("Vesk_VididE", heartbeat::kLastRestartOutcome, &none, sizeof none));
}

// Wine's SCM grants full access to every caller, so a refused
// SC_MANAGER_ALL_ACCESS can only be seen on Windows under an ordinary user.
// Its own fixture, without the siblings: with the manager refused it can
// change no service, so it runs on any machine.
class ServiceRestartAccessTest : public testing::Test {
 protected:
  LogCapture log;
};

TEST_F(ServiceRestartAccessTest, WithoutFullAccessToTheManagerNothingHappens) {
  base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager) {
    GTEST_SKIP() << "this process may open the Service Control Manager with full access "
                    "(always so under Wine); the refused case needs an ordinary Windows user";
  }
  auto start = std::chrono::steady_clock::now();
  RestartService(55051);
  EXPECT_LT(MillisecondsSince(start), 1000);
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
