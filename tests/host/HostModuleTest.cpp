// The service host's logic in this process: the command-line scan, the
// control handler's table, the run loop's handling of an early stop and the
// report buffer's limit. The executable itself is driven in ServiceHostTest.
#include "host/HostModule.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/host/HostTestSupport.h"

namespace {

struct SwitchCase {
  const char* CommandLine;
  HostTask Expected;
};

// Names of the cases for the test list: the command line, with what a test
// name cannot carry made visible.
void PrintTo(const SwitchCase& c, std::ostream* out) {
  *out << '[';
  for (const char* p = c.CommandLine; *p; ++p) {
    *out << (*p == '"' ? '\'' : *p == ' ' ? '_' : *p == '\t' ? '~' : *p);
  }
  *out << ']';
}

class FindHostTaskTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(FindHostTaskTest, RecognisesOnlyTheWholeRestOfTheLine) {
  EXPECT_EQ(GetParam().Expected, FindHostTask(GetParam().CommandLine)) << GetParam().CommandLine;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, FindHostTaskTest,
    testing::Values(
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -UnregServer", HostTask::UnregisterServer},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" /unregserver", HostTask::UnregisterServer},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -REGSERVER", HostTask::RegisterServer},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" /rEgSeRvEr", HostTask::RegisterServer},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -sErViCe", HostTask::RegisterService},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" /Service", HostTask::RegisterService},
        SwitchCase{"Halmo_01.exe/Service", HostTask::RegisterService},
        // Anything after the switch, even a blank, and it is no switch.
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -Service ", HostTask::None},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" /RegServer x", HostTask::None},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -UnregServer\t", HostTask::None},
        // Only the last switch is a whole rest of the line.
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -Service /RegServer", HostTask::RegisterServer},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" /RegServer -UnregServer", HostTask::UnregisterServer},
        // A separator inside the program path runs on to the end of the line.
        SwitchCase{"\"C:/x-RegServer/a-Service/Halmo_01.exe\"", HostTask::None},
        SwitchCase{"\"C:\\x-UnregServer\\Halmo_01.exe\" ", HostTask::None},
        // No separator directly before the name, or none at all; of a doubled
        // separator the second one counts.
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" RegServer", HostTask::None},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" --RegServer", HostTask::RegisterServer},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -Service-", HostTask::None},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -", HostTask::None},
        SwitchCase{"\"C:\\p\\Halmo_01.exe\" -Reg", HostTask::None},
        SwitchCase{"", HostTask::None}));

TEST(FindSwitchTest, StepsPastTheSeparatorOrGivesNone) {
  const char text[] = "ab-cd/ef";
  EXPECT_EQ(text + 3, FindSwitch(text, "-/"));
  EXPECT_EQ(text + 6, FindSwitch(text + 3, "-/"));
  EXPECT_EQ(nullptr, FindSwitch(text + 6, "-/"));
  EXPECT_EQ(nullptr, FindSwitch("", "-/"));
  EXPECT_EQ(nullptr, FindSwitch("abc", ""));
}

// The handler and the run loop report through the recording event log of
// the test build; these fixtures point it at a file of their own.
class HostModuleFixture : public testing::Test {
 protected:
  void SetUp() override {
    records_ = temp_.path() + "records.txt";
    SetEnvironmentVariableA("HALMO_RECORD_FILE", records_.c_str());
    ini_ = temp_.path() + "watchdog.ini";
    SetEnvironmentVariableA("HALMO_WATCHDOG_INI", ini_.c_str());
    HostModule& m = TheHostModule();
    m.InitModule(ClassTable, GetModuleHandleA(nullptr), nullptr);
    strcpy(m.ServiceName, "Vesk_NurvoD");
    m.IsService = TRUE;
    m.StatusHandle = nullptr;
    m.Status.dwCurrentState = SERVICE_RUNNING;
    m.StopRequested = false;
    m.MainThreadId = 0;
  }
  void TearDown() override {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    SetEnvironmentVariableA("HALMO_RECORD_FILE", nullptr);
    SetEnvironmentVariableA("HALMO_WATCHDOG_INI", nullptr);
  }
  // The lines recorded so far. The test watchdog ends its lines with the
  // service's state in the SCM, which belongs to whatever test of the SCM
  // may run beside this one; it is cut off here.
  std::vector<std::string> Records() const {
    std::string bytes = testsupport::ReadFileBytes(records_);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      std::string line = bytes.substr(start, end - start);
      if (line.rfind("watchdog ", 0) == 0) line = line.substr(0, line.rfind(' '));
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }
  void WriteIni(const char* text) {
    base::FileHandle file(CreateFileA(ini_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    WriteFile(file.get(), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  }

  testsupport::TempDirectory temp_;
  std::string records_;
  std::string ini_;
};

struct ControlCase {
  DWORD Control;
  DWORD StateAfter;
  bool Reported;    // "Bad service request"
  bool Quit;        // WM_QUIT posted to the run loop
  const char* Why;  // what the row shows
};

void PrintTo(const ControlCase& c, std::ostream* out) { *out << "control " << c.Control; }

class ControlHandlerTest : public HostModuleFixture, public testing::WithParamInterface<ControlCase> {};

TEST_P(ControlHandlerTest, ReportsTheStatusAndQuitsOnlyWhereTheControlAsks) {
  MSG message;
  PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  TheHostModule().MainThreadId = GetCurrentThreadId();

  HostModule::ControlHandler(GetParam().Control);

  const char* why = GetParam().Why;
  EXPECT_EQ(GetParam().StateAfter, TheHostModule().Status.dwCurrentState) << why;
  std::vector<std::string> expected;
  if (GetParam().Reported) expected.push_back("event Vesk_NurvoD: Bad service request");
  EXPECT_EQ(expected, Records()) << why;
  bool quit = PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
  EXPECT_EQ(GetParam().Quit, quit) << why;
  EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) << "one message at most";
}

INSTANTIATE_TEST_SUITE_P(Codes, ControlHandlerTest,
    testing::Values(
        ControlCase{SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, false, true,
                    "the one control acted on: pending at once, the loop told to end"},
        ControlCase{SERVICE_CONTROL_PAUSE, SERVICE_RUNNING, false, false, "known, not accepted: ignored"},
        ControlCase{SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, false, false, "known, not accepted: ignored"},
        ControlCase{SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING, false, false, "known: no status report, nothing written"},
        ControlCase{SERVICE_CONTROL_SHUTDOWN, SERVICE_RUNNING, false, false, "known, not accepted: ignored"},
        ControlCase{0, SERVICE_RUNNING, true, false, "below the known codes"},
        ControlCase{6, SERVICE_RUNNING, true, false, "the first code above the known ones"},
        ControlCase{128, SERVICE_RUNNING, true, false, "the first user-defined code"},
        ControlCase{200, SERVICE_RUNNING, true, false, "a user-defined code inside the range"},
        ControlCase{255, SERVICE_RUNNING, true, false, "the last user-defined code"}));

// Runs Run on a thread of its own; gives false (after ending it with a quit
// message) when it has not returned in time.
bool RunReturns(DWORD timeoutMs, DWORD* runThreadId = nullptr) {
  base::KernelHandle thread(CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        TheHostModule().Run();
        return 0;
      },
      nullptr, 0, runThreadId));
  bool returned = WaitForSingleObject(thread.get(), timeoutMs) == WAIT_OBJECT_0;
  if (!returned) {
    DWORD id = TheHostModule().MainThreadId;
    PostThreadMessageA(id, WM_QUIT, 0, 0);
    WaitForSingleObject(thread.get(), 10000);
  }
  return returned;
}

// A helper thread of the test that is waited for (bounded) and closed when
// the test ends, also when an assertion ends it early.
class TestThread {
 public:
  explicit TestThread(LPTHREAD_START_ROUTINE body) : handle_(CreateThread(nullptr, 0, body, nullptr, 0, nullptr)) {}
  ~TestThread() {
    if (handle_) WaitForSingleObject(handle_.get(), 10000);
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

 private:
  base::KernelHandle handle_;
};

using RunTest = HostModuleFixture;

TEST_F(RunTest, StopBeforeTheRunLoopStartedEndsTheRun) {
  TheHostModule().Status.dwCurrentState = SERVICE_START_PENDING;
  HostModule::ControlHandler(SERVICE_CONTROL_STOP);  // no run loop thread yet
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), TheHostModule().Status.dwCurrentState);

  ASSERT_TRUE(RunReturns(10000)) << "the stop request was lost";
  // It never claimed to run, and the watchdog was ended in order.
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), TheHostModule().Status.dwCurrentState);
  std::vector<std::string> expected = {"watchdog start Vesk_NurvoD", "event Vesk_NurvoD: Service started",
                                       "watchdog stop Vesk_NurvoD"};
  EXPECT_EQ(expected, Records());
}

TEST_F(RunTest, StopWhileTheWatchdogStartsEndsTheRun) {
  WriteIni("[watchdog]\r\nstartDelay=1000\r\n");
  TheHostModule().Status.dwCurrentState = SERVICE_START_PENDING;
  {
    TestThread stopper([](LPVOID) -> DWORD {
      // Once the run loop's thread is known, the watchdog is still starting.
      testsupport::WaitFor([] { return TheHostModule().MainThreadId != 0; }, 10000, 1);
      Sleep(200);
      HostModule::ControlHandler(SERVICE_CONTROL_STOP);
      return 0;
    });
    ASSERT_TRUE(RunReturns(10000)) << "the stop request was lost";
  }
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), TheHostModule().Status.dwCurrentState);
  std::vector<std::string> records = Records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("watchdog stop Vesk_NurvoD", records[2]);
}

TEST_F(RunTest, QuitMessageEndsTheLoopAndTheWatchdogInOrder) {
  TheHostModule().IsService = FALSE;
  {
    TestThread quitter([](LPVOID) -> DWORD {
      testsupport::WaitFor([] { return TheHostModule().MainThreadId != 0; }, 10000, 1);
      Sleep(300);
      PostThreadMessageA(TheHostModule().MainThreadId, WM_QUIT, 0, 0);
      return 0;
    });
    ASSERT_TRUE(RunReturns(10000));
  }
  // Foreground: the report went to standard output, not to the event log.
  std::vector<std::string> expected = {"watchdog start Vesk_NurvoD", "watchdog stop Vesk_NurvoD"};
  EXPECT_EQ(expected, Records());
}

// The states that the host reported, in order, through its report hook, and
// when RUNNING was reported (QueryPerformanceCounter).
struct StatusReports {
  std::vector<DWORD> States;
  LONGLONG RunningAt = 0;
  // The stop comes while RUNNING is being reported: the report waits (for a
  // while at most) for a stop sent from another thread, as a stop that lands
  // between the run's check and its report would.
  bool StopInsideRunningReport = false;
  static void Record(void* context, SERVICE_STATUS_HANDLE, const SERVICE_STATUS& status) {
    auto* self = static_cast<StatusReports*>(context);
    const DWORD state = status.dwCurrentState;  // as SetServiceStatus would take it
    if (state == SERVICE_RUNNING && self->StopInsideRunningReport) {
      self->StopInsideRunningReport = false;
      const base::KernelHandle stopper(CreateThread(
          nullptr, 0,
          [](LPVOID) -> DWORD {
            HostModule::ControlHandler(SERVICE_CONTROL_STOP);
            return 0;
          },
          nullptr, 0, nullptr));
      // Under the host's lock the stop waits for this report to end; the
      // bound only gives a host without one the chance to show its fault.
      WaitForSingleObject(stopper.get(), 500);
    }
    self->States.push_back(state);
    if (state == SERVICE_RUNNING) {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      self->RunningAt = now.QuadPart;
    }
  }
};

LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// A stop that lands anywhere in the start (before the run loop's thread is
// known, between the run's check for a stop and its RUNNING report, after
// it): the host reports STOP_PENDING, and never RUNNING after it. A first
// round without a stop measures how long the start takes to report RUNNING;
// the rounds after it send the stop at moments that sweep across that time
// and a little beyond, each from a thread released together with the run.
// The last round sends it from inside the RUNNING report itself.
TEST_F(RunTest, StopDuringTheStartIsNeverFollowedByRunning) {
  constexpr int kRounds = 200;
  HostModule& module = TheHostModule();
  StatusReports reports;
  struct Restore {
    ~Restore() { TheHostModule().InjectedCalls = HostModule::RealHooks(); }
  } restore;
  module.InjectedCalls = HostModule::Hooks{&StatusReports::Record, &reports};
  struct Shared {
    base::KernelHandle Go{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    LONGLONG ReleasedAt = 0;
    LONGLONG Delay = 0;  // counter units after the release; -1: once RUNNING was reported
    StatusReports* Reports = nullptr;
  };
  LONGLONG startTakes = 0;
  int runningFirst = 0;
  for (int round = -1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    module.Status.dwCurrentState = SERVICE_START_PENDING;
    module.StopRequested = false;
    module.GaveUpCause = 0;
    module.MainThreadId = 0;
    reports.States.clear();
    reports.RunningAt = 0;
    reports.StopInsideRunningReport = round == kRounds;
    Shared shared;
    shared.Reports = &reports;
    shared.Delay = round < 0 || round == kRounds ? -1 : startTakes * 3 / 2 * round / kRounds;
    base::KernelHandle stopper(CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
          auto* s = static_cast<Shared*>(context);
          WaitForSingleObject(s->Go.get(), INFINITE);
          if (s->Delay < 0) {
            testsupport::WaitFor([s] { return TheHostModule().Status.dwCurrentState == SERVICE_RUNNING; }, 10000, 1);
          } else {
            while (Now() - s->ReleasedAt < s->Delay) {
            }
          }
          HostModule::ControlHandler(SERVICE_CONTROL_STOP);
          return 0;
        },
        &shared, 0, nullptr));
    ASSERT_TRUE(stopper.valid());
    shared.ReleasedAt = Now();
    SetEvent(shared.Go.get());
    const bool returned = RunReturns(10000);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(stopper.get(), 10000));
    ASSERT_TRUE(returned) << "the stop request was lost";
    const auto stopPending = std::find(reports.States.begin(), reports.States.end(), DWORD{SERVICE_STOP_PENDING});
    ASSERT_NE(reports.States.end(), stopPending);
    EXPECT_EQ(reports.States.end(), std::find(stopPending, reports.States.end(), DWORD{SERVICE_RUNNING}));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), module.Status.dwCurrentState);
    if (round < 0) {
      ASSERT_NE(0, reports.RunningAt) << "the start reported RUNNING before the stop";
      startTakes = reports.RunningAt - shared.ReleasedAt;
    } else if (std::find(reports.States.begin(), stopPending, DWORD{SERVICE_RUNNING}) != stopPending) {
      ++runningFirst;
    }
  }
  // For the reader of a failure: how many rounds stopped a service that ran.
  RecordProperty("RunningBeforeTheStop", runningFirst);
}

TEST_F(RunTest, WatchdogThatDoesNotStartEndsTheRunAtOnce) {
  WriteIni("[watchdog]\r\nstart=0\r\n");
  TheHostModule().Status.dwCurrentState = SERVICE_START_PENDING;
  ASSERT_TRUE(RunReturns(10000));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), TheHostModule().Status.dwCurrentState);
  std::vector<std::string> expected = {"watchdog start Vesk_NurvoD", "event Vesk_NurvoD: Failed To Start Service",
                                       "watchdog stop Vesk_NurvoD"};
  EXPECT_EQ(expected, Records());
}

using WriteEventLogTest = HostModuleFixture;

TEST_F(WriteEventLogTest, FormatsAndCutsTheTextAtTheBufferLimit) {
  TheHostModule().WriteEventLog("%s %d", "code", 42);
  std::string longText(300, 'x');
  TheHostModule().WriteEventLog("%s", longText.c_str());
  std::string exact(255, 'y');
  TheHostModule().WriteEventLog("%s", exact.c_str());
  std::vector<std::string> expected = {"event Vesk_NurvoD: code 42", "event Vesk_NurvoD: " + std::string(255, 'x'),
                                       "event Vesk_NurvoD: " + exact};
  EXPECT_EQ(expected, Records());
}

}  // namespace
