// The executable itself, under Wine: its command line, the choice between
// service and foreground mode, the foreground run and the service run under
// the prefix's real Service Control Manager. Most cases run the test build
// (Halmo_01_test.exe: the real host with a recording watchdog and event log,
// see TestWatchdogApp.cpp and RecordingEventLog.cpp); some run the product.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "host/HostModule.h"
#include "watchdog/Watchdog.h"
#include "log/LogWriter.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/PortListener.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace hosttest;

const char kProduct[] = "Halmo_01.exe";
const char kTestBuild[] = "Halmo_01_test.exe";

class ServiceHostTest : public testing::Test {
 protected:
  void SetUp() override {
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    RemoveServiceAndWait();
    RemoveRegistration();
  }
  void TearDown() override {
    if (!testsupport::MayChangeRealServices()) return;
    RemoveServiceAndWait();
    RemoveRegistration();
  }

  ExecutableCopy& Copy(const char* program, const std::string& subdirectory = "") {
    copies_.push_back(std::make_unique<ExecutableCopy>(program, subdirectory));
    return *copies_.back();
  }

  // Installs the copy as the service (on demand start) with the AppID key
  // that marks service mode, as registration would.
  void InstallAsService(const ExecutableCopy& copy) {
    WriteAppIdKey("NurvoD");
    ASSERT_TRUE(CreateTestService(copy.Quoted()));
  }

  // Starts the service and keeps a handle on its process, so that the test
  // can wait for the process to end before it reads what was recorded.
  void StartService() {
    ASSERT_TRUE(StartTestService()) << GetLastError();
    DWORD id = 0;
    testsupport::WaitFor([&] { return (id = ServiceProcessId()) != 0; }, 10000);
    process_.reset(id ? OpenProcess(SYNCHRONIZE, FALSE, id) : nullptr);
    ASSERT_TRUE(process_);
  }
  bool ProcessEnds() {
    bool ended = process_ && WaitForSingleObject(process_.get(), 20000) == WAIT_OBJECT_0;
    process_.reset();
    return ended;
  }
  DWORD ExitCodeReported() { return StatusReported().dwWin32ExitCode; }
  // The whole status, as QueryServiceStatusEx gives it (exit codes 0xDEAD
  // when it cannot be read).
  SERVICE_STATUS_PROCESS StatusReported() {
    base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    base::ServiceHandle service(manager ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS_PROCESS status = {};
    status.dwWin32ExitCode = 0xDEAD;
    status.dwServiceSpecificExitCode = 0xDEAD;
    DWORD needed = 0;
    if (service) {
      QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                           &needed);
    }
    return status;
  }

  std::vector<std::unique_ptr<ExecutableCopy>> copies_;  // outlive TearDown's stop of the service
  base::KernelHandle process_;
};

TEST_F(ServiceHostTest, NeverRegisteredExitsWithTwoAndWritesNothing) {
  for (const char* program : {kProduct, kTestBuild}) {
    ExecutableCopy& copy = Copy(program);
    RunResult run = RunToEnd(copy.Path(), "");
    EXPECT_EQ(2u, run.ExitCode) << program;
    EXPECT_EQ("", run.Output) << program;
    EXPECT_TRUE(run.MessageBoxes.empty()) << program;
    // No log directory, no record of an event report or of a watchdog start.
    EXPECT_EQ(std::vector<std::string>{"Halmo_01.exe"}, copy.Files()) << program;
  }
}

TEST_F(ServiceHostTest, WhatIsNotASwitchRunsAsNoSwitch) {
  ExecutableCopy& copy = Copy(kTestBuild, "x-RegServer");
  // The same path with forward slashes: both separators inside the path.
  std::string forward = copy.Path();
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  struct Line {
    std::string Text;
    const char* Why;
  };
  const Line lines[] = {
      {copy.Quoted() + " -Service ", "a blank after the switch"},
      {copy.Quoted() + " /RegServer x", "an argument after the switch"},
      {copy.Quoted() + " RegServer", "no separator before the name"},
      {copy.Quoted() + " -UnregServer-", "a separator after the switch"},
      {"\"" + forward + "\"", "separators inside the quoted path only"},
      {forward + " /Service\t", "a tab after the switch, the path unquoted"},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.Text + " (" + line.Why + ")");
    Program program(copy.Path(), line.Text);
    ASSERT_TRUE(program.Wait(30000));
    EXPECT_EQ(2u, program.ExitCode()) << "never registered, so no switch means exit 2";
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, AppIdKeyPath()));
  }
}

TEST_F(ServiceHostTest, SwitchesInAnyCaseAfterEitherSeparator) {
  ExecutableCopy& copy = Copy(kProduct);
  struct Step {
    const char* Arguments;
    bool Registered;
    const char* LocalService;
    bool ServiceInstalled;
  };
  const Step steps[] = {
      {"/REGSERVER", true, "<absent>", false},
      {"-unregserver", false, "<absent>", false},
      {"/sErViCe", true, "NurvoD", true},
      {"-Service /RegServer", true, "<absent>", false},
      {"/UnRegServer", false, "<absent>", false},
      {"-service", true, "NurvoD", true},
      {"-rEgSeRvEr", true, "<absent>", false},
  };
  for (const Step& step : steps) {
    RunResult run = RunToEnd(copy.Path(), step.Arguments);
    EXPECT_EQ(0u, run.ExitCode) << step.Arguments;
    EXPECT_TRUE(run.MessageBoxes.empty()) << step.Arguments;
    EXPECT_EQ(step.Registered, KeyExists(HKEY_CLASSES_ROOT, AppIdKeyPath())) << step.Arguments;
    EXPECT_EQ(step.LocalService, ReadString(HKEY_CLASSES_ROOT, AppIdKeyPath(), "LocalService")) << step.Arguments;
    EXPECT_EQ(step.ServiceInstalled, ServiceState() != 0) << step.Arguments;
  }
}

// The mode the entry reads from the registry, in this process.
TEST_F(ServiceHostTest, LocalServiceDecidesTheModeWhenItFits) {
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, TheHostModule().ReadServiceMode()) << "never registered";

  struct Case {
    std::string Value;  // written as REG_SZ; empty: no value
    BOOL IsService;
    const char* Why;
  };
  const Case cases[] = {
      {"", FALSE, "no value: the foreground"},
      {"NurvoD", TRUE, "the value that registration writes"},
      {std::string(259, 'n'), TRUE, "260 bytes with the terminator: fits"},
      {std::string(260, 'n'), FALSE, "261 bytes: too long, counts as absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Why);
    RemoveRegistration();
    WriteAppIdKey(c.Value);
    TheHostModule().IsService = !c.IsService;
    EXPECT_EQ(ERROR_SUCCESS, TheHostModule().ReadServiceMode());
    EXPECT_EQ(c.IsService, TheHostModule().IsService);
  }
}

// Foreground: registered without "LocalService", or with it but started from
// a console (the dispatcher fails), or with one too long to count.
TEST_F(ServiceHostTest, ForegroundRunReportsOnStandardOutputAndEndsOnQuit) {
  const std::string values[] = {"", "NurvoD", std::string(300, 'n')};
  for (const std::string& value : values) {
    for (const char* program : {kTestBuild, kProduct}) {
      SCOPED_TRACE(std::string(program) + ", LocalService of " + std::to_string(value.size()) + " bytes");
      RemoveRegistration();
      WriteAppIdKey(value);
      // Stand-ins for the four siblings: the product's watchdog sweeps them.
      std::vector<std::unique_ptr<testsupport::PortListener>> siblings;
      for (int port : {55051, 55052, 55053, 55054})
        siblings.push_back(std::make_unique<testsupport::PortListener>(port, testsupport::PortListener::Mode::Hold));
      ExecutableCopy& copy = Copy(program);
      Program run(copy.Path(), copy.Quoted());
      ASSERT_TRUE(run.WaitForOutputLine(30000));
      EXPECT_EQ("Service started\r\n", run.Output());
      EXPECT_FALSE(run.Wait(200)) << "runs until it is told to end";
      if (program == kProduct) {
        for (const auto& sibling : siblings) {
          ASSERT_TRUE(sibling->ok());
          EXPECT_TRUE(testsupport::WaitFor([&] { return sibling->Accepted() >= 1; }, 10000)) << "the first sweep";
        }
      }

      ASSERT_TRUE(PostThreadMessageA(run.MainThreadId(), WM_QUIT, 0, 0));
      ASSERT_TRUE(run.Wait(30000));
      EXPECT_EQ(0u, run.ExitCode());
      EXPECT_EQ("Service started\r\n", run.Output());
      EXPECT_TRUE(run.MessageBoxes().empty());
      if (program == kTestBuild) {
        // The watchdog was ended in order; nothing went to the event log.
        // (-1: there is no such service in the SCM.)
        std::vector<std::string> expected = {"watchdog start Vesk_NurvoD -1", "watchdog stop Vesk_NurvoD -1"};
        EXPECT_EQ(expected, copy.Records());
      }
    }
  }
}

TEST_F(ServiceHostTest, ServiceStartsRunsAndStopsThroughTheScm) {
  ExecutableCopy& copy = Copy(kTestBuild);
  copy.WriteWatchdogIni("startDelay=1000\r\nstopDelay=1000\r\n");
  InstallAsService(copy);
  StartService();
  EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), ServiceState()) << "while the watchdog starts";
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));

  SERVICE_STATUS status = {};
  ASSERT_EQ(0u, SendControl(SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), status.dwCurrentState) << "at once";
  EXPECT_EQ(kWatchdogStopWaitHintMs, status.dwWaitHint) << "the bound of the watchdog's end, announced";
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), ServiceState()) << "while the watchdog ends";
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
  EXPECT_EQ(0u, ExitCodeReported());
  ASSERT_TRUE(ProcessEnds());

  std::vector<std::string> expected = {
      "watchdog start Vesk_NurvoD 2",          // started while START_PENDING was reported
      "event Vesk_NurvoD: Service started",
      "watchdog stop Vesk_NurvoD 3",           // ended while STOP_PENDING was reported
      "event Vesk_NurvoD: Service stopped",
  };
  EXPECT_EQ(expected, copy.Records());
}

TEST_F(ServiceHostTest, RequestsOtherThanStopChangeNothing) {
  ExecutableCopy& copy = Copy(kTestBuild);
  InstallAsService(copy);
  StartService();
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));

  // Pause and continue are refused by the SCM itself (the service accepts
  // only stop) and shutdown cannot be sent; ControlHandlerTest covers them
  // in the handler. Interrogate and a user-defined code reach the handler.
  SendControl(SERVICE_CONTROL_PAUSE);
  SendControl(SERVICE_CONTROL_CONTINUE);
  SendControl(SERVICE_CONTROL_SHUTDOWN);
  SERVICE_STATUS status = {};
  EXPECT_EQ(0u, SendControl(SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
  EXPECT_EQ(0u, SendControl(128, &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState());

  std::vector<std::string> expected = {"watchdog start Vesk_NurvoD 2", "event Vesk_NurvoD: Service started",
                                       "event Vesk_NurvoD: Bad service request"};
  EXPECT_TRUE(testsupport::WaitFor([&] { return copy.Records().size() >= expected.size(); }, 5000));
  EXPECT_EQ(expected, copy.Records());

  ASSERT_EQ(0u, SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
  ASSERT_TRUE(ProcessEnds());
  EXPECT_EQ(5u, copy.Records().size());
}

// A watchdog that cannot watch stops the service with a code of its cause,
// where the Service Control Manager (and its recovery actions) see it, and
// ends a foreground run with that code. The event-log texts stay the usual.
struct GaveUpCase {
  const char* Name;
  const char* Ini;
  DWORD Cause;
  std::vector<std::string> Records;  // after "watchdog start Vesk_NurvoD 2"
};

void PrintTo(const GaveUpCase& loss, std::ostream* out) { *out << loss.Name; }

class WatchdogGaveUpTest : public ServiceHostTest, public testing::WithParamInterface<GaveUpCase> {};

TEST_P(WatchdogGaveUpTest, StopsTheServiceWithItsServiceSpecificCode) {
  const GaveUpCase& loss = GetParam();
  ExecutableCopy& copy = Copy(kTestBuild);
  copy.WriteWatchdogIni(loss.Ini);
  InstallAsService(copy);
  StartService();
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
  const SERVICE_STATUS_PROCESS status = StatusReported();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR), status.dwWin32ExitCode);
  EXPECT_EQ(loss.Cause, status.dwServiceSpecificExitCode);
  ASSERT_TRUE(ProcessEnds());
  std::vector<std::string> expected = {"watchdog start Vesk_NurvoD 2"};
  expected.insert(expected.end(), loss.Records.begin(), loss.Records.end());
  EXPECT_EQ(expected, copy.Records());
}

TEST_P(WatchdogGaveUpTest, EndsTheForegroundRunWithTheSameCode) {
  const GaveUpCase& loss = GetParam();
  WriteAppIdKey("");
  ExecutableCopy& copy = Copy(kTestBuild);
  copy.WriteWatchdogIni(loss.Ini);
  RunResult run = RunToEnd(copy.Path(), "", 30000);
  EXPECT_EQ(loss.Cause, run.ExitCode);
  EXPECT_TRUE(run.MessageBoxes.empty());
  const bool started = loss.Cause != kWatchdogStartFailed;
  EXPECT_EQ(started ? "Service started\r\n" : "Failed To Start Service\r\n", run.Output);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WatchdogGaveUpTest,
    testing::Values(
        // The delay keeps the process there until the test has a handle on
        // it: a start that fails at once may otherwise end it before its id
        // is read.
        GaveUpCase{"StartFailed", "start=0\r\nstartDelay=1500\r\n", kWatchdogStartFailed,
                 {"event Vesk_NurvoD: Failed To Start Service", "watchdog stop Vesk_NurvoD 2",
                  "event Vesk_NurvoD: Service stopped"}},
        GaveUpCase{"ScheduleGaveUp", "giveUp=30002\r\ngiveUpDelay=1500\r\n", kWatchdogScheduleGaveUp,
                 {"event Vesk_NurvoD: Service started", "watchdog gives up Vesk_NurvoD 4", "watchdog stop Vesk_NurvoD 4",
                  "event Vesk_NurvoD: Service stopped"}},
        GaveUpCase{"LogWriterGaveUp", "giveUp=30003\r\ngiveUpDelay=1500\r\n", kWatchdogLogWriterGaveUp,
                 {"event Vesk_NurvoD: Service started", "watchdog gives up Vesk_NurvoD 4", "watchdog stop Vesk_NurvoD 4",
                  "event Vesk_NurvoD: Service stopped"}}),
    [](const testing::TestParamInfo<GaveUpCase>& info) { return info.param.Name; });

// A give-up that comes after the stop request is no failure: the stop was
// asked for, and the service ends with 0.
TEST_F(ServiceHostTest, AGiveUpDuringARequestedStopStillEndsWithZero) {
  ExecutableCopy& copy = Copy(kTestBuild);
  copy.WriteWatchdogIni("giveUpAtStop=30002\r\n");
  InstallAsService(copy);
  StartService();
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));
  ASSERT_EQ(0u, SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
  const SERVICE_STATUS_PROCESS status = StatusReported();
  EXPECT_EQ(0u, status.dwWin32ExitCode);
  EXPECT_EQ(0u, status.dwServiceSpecificExitCode);
  ASSERT_TRUE(ProcessEnds());
  const std::vector<std::string> expected = {"watchdog start Vesk_NurvoD 2", "event Vesk_NurvoD: Service started",
                                             "watchdog stop Vesk_NurvoD 3", "watchdog gives up Vesk_NurvoD 3",
                                             "event Vesk_NurvoD: Service stopped"};
  EXPECT_EQ(expected, copy.Records());
}

// A stop sent the moment the service is seen START_PENDING: early in the
// start, and while the watchdog is still starting.
TEST_F(ServiceHostTest, StopDuringStartUpStillEndsInStopped) {
  ExecutableCopy& copy = Copy(kTestBuild);
  InstallAsService(copy);
  for (const char* ini : {"startDelay=0\r\n", "startDelay=0\r\n", "startDelay=0\r\n", "startDelay=1500\r\n"}) {
    SCOPED_TRACE(ini);
    DeleteFileA((copy.Directory() + "records.txt").c_str());
    copy.WriteWatchdogIni(ini);
    ASSERT_TRUE(StartTestService()) << GetLastError();
    DWORD id = ServiceProcessId();
    base::KernelHandle process(id ? OpenProcess(SYNCHRONIZE, FALSE, id) : nullptr);
    // Until the handler is registered the SCM may refuse the request; it is
    // sent again until it is taken or the service has stopped.
    DWORD error = 0;
    bool sent = testsupport::WaitFor(
        [&] {
          DWORD state = ServiceState();
          if (state == SERVICE_STOPPED) return true;
          error = SendControl(SERVICE_CONTROL_STOP);
          return error == 0;
        },
        20000, 1);
    EXPECT_TRUE(sent) << "last error " << error;
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000)) << "state " << ServiceState();
    EXPECT_EQ(0u, ExitCodeReported());
    if (process) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 20000));
    }
    std::vector<std::string> records = copy.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("event Vesk_NurvoD: Service stopped", records.back());
  }
}

// The stop is bounded even when the log writer's first opening never
// returns: SERVICE_STOPPED comes within the wait hint that STOP_PENDING
// announced, with exit code 0, and the process ends.
TEST_F(ServiceHostTest, StopWhileTheFirstLogOpeningIsHeldReportsStoppedWithinTheHint) {
  ExecutableCopy& copy = Copy("stop_bound_service.exe");
  InstallAsService(copy);
  StartService();
  // The start waits for the first file only its own bound (5 s).
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
  SERVICE_STATUS status = {};
  const DWORD stopping = GetTickCount();
  ASSERT_EQ(0u, SendControl(SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(kWatchdogStopWaitHintMs, status.dwWaitHint);
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, kWatchdogStopWaitHintMs + 20000));
  const DWORD took = GetTickCount() - stopping;
  EXPECT_LT(took, kWatchdogStopWaitHintMs);
  EXPECT_GE(took, LogWriter::kStopTimeoutMs - 500) << "the opening was held, and the writer's stop waited its bound";
  EXPECT_EQ(0u, ExitCodeReported());
  EXPECT_TRUE(ProcessEnds()) << "the thread left inside the opening ends with the process";
}

TEST_F(ServiceHostTest, ProductRunsAsAServiceAndStops) {
  ExecutableCopy& copy = Copy(kProduct);
  InstallAsService(copy);
  StartService();
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 20000));
  ASSERT_EQ(0u, SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
  EXPECT_EQ(0u, ExitCodeReported());
  EXPECT_TRUE(ProcessEnds());
}

}  // namespace
