// Sweeps that lead to real restarts of the test's own sibling services in the
// prefix's Service Control Manager.

#include "watchdog/ServiceChecker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/UniqueHandle.h"
#include "log/LogWriter.h"
#include "tests/support/LogWriterEnvironment.h"
#include "tests/sibling/RestartEntries.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/support/LogTail.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"
#include "watchdog/ProbeSocket.h"

using testsupport::LogTail;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;
using testsupport::WaitFor;

namespace {

constexpr int kMarnD = 55052;
const std::wstring kStopRefused = L"* ERROR : MarnD 서비스가 이미 중단되었거나 중단에 실패하였습니다.\r\n";
const std::wstring kRestarted = L"* SUCCESS : MarnD 서비스가 정상적으로 재시작되었습니다.\r\n";

class SiblingSweepTest : public testing::Test {
 protected:
  void SetUp() override {
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
    ASSERT_TRUE(siblings.StartAll());
  }
  void TearDown() override { checker.Stop(); }

  // Rounds of one sweep each over siblings that an administrator stopped
  // together (stoppedIn gives each round's ports); counts the rounds in which
  // not every one came back as it should, and says what went wrong in them.
  void RunRounds(int rounds, const std::function<std::vector<int>(int round)>& stoppedIn, int* failed,
                 std::string* report);

  SiblingFixture siblings;
  ServiceChecker checker;
};

void SiblingSweepTest::RunRounds(int rounds, const std::function<std::vector<int>(int round)>& stoppedIn,
                                 int* failed, std::string* report) {
  *failed = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<int> stopped = stoppedIn(round);
    std::map<int, DWORD> othersBefore;
    for (int port : testsupport::kSiblingPorts) othersBefore[port] = siblings.ProcessId(port);
    for (int port : stopped) {
      othersBefore.erase(port);
      ASSERT_TRUE(siblings.Stop(port)) << "round " << round << " port " << port;
    }
    LogTail log;
    checker.RunSweep();
    // Every restart writes its first entry once its probe has been refused
    // (or, without a stop entry, a second later); closing the probes then
    // waits for the restarts, so the entries are all there and no restart
    // talks to the Service Control Manager while the fixture below does.
    std::ignore = log.WaitForEntries(stopped.size(), 5000);
    checker.Stop();
    // Handed to the log writer's queue; its thread writes them a moment later.
    EXPECT_TRUE(TheLogWriter().WaitUntilWritten(10000));

    const std::vector<testsupport::LogEntry> entries = log.Entries();
    std::string problems = testsupport::RestartProblems(entries, stopped);
    for (const auto& entry : entries) {
      if (entry.ThreadId == GetCurrentThreadId()) problems += "an entry from the sweep's own thread\n";
    }
    for (int port : stopped) {
      if (siblings.WaitForState(port, SERVICE_RUNNING, 3000) && SiblingFixture::WaitListening(port, true, 3000))
        continue;
      problems += std::string(testsupport::SiblingServiceName(port)) + " not running afterwards (state " +
                  std::to_string(siblings.State(port)) + ")\n";
      // Up again for the next round, which stops it once more.
      if (siblings.State(port) != SERVICE_RUNNING) {
        ASSERT_TRUE(siblings.Start(port)) << "round " << round;
      }
    }
    for (const auto& [port, process] : othersBefore) {
      if (siblings.ProcessId(port) != process || siblings.State(port) != SERVICE_RUNNING)
        problems += std::to_string(port) + " was touched\n";
    }
    if (!problems.empty()) {
      ++*failed;
      *report += "round " + std::to_string(round) + " (" + testsupport::PortList(stopped) + " stopped):\n" + problems;
    }
  }
}

TEST_F(SiblingSweepTest, ARefusedProbeRestartsThatSiblingOnly) {
  DWORD before[WatchedServiceCount];
  for (int row = 0; row < WatchedServiceCount; ++row) before[row] = siblings.ProcessId(WatchedServices[row].Port);
  ASSERT_TRUE(siblings.Stop(kMarnD));
  LogTail log;
  checker.RunSweep();
  ASSERT_TRUE(log.WaitForEntries(2, 15000));
  EXPECT_EQ((std::vector<std::wstring>{kStopRefused, kRestarted}), log.Messages());
  // The restart ran on MarnD's probe's event thread, not on this one.
  for (const auto& entry : log.Entries()) EXPECT_NE(GetCurrentThreadId(), entry.ThreadId);
  EXPECT_TRUE(siblings.WaitForState(kMarnD, SERVICE_RUNNING));
  EXPECT_TRUE(SiblingFixture::WaitListening(kMarnD, true));
  for (int row = 0; row < WatchedServiceCount; ++row) {
    int port = WatchedServices[row].Port;
    if (port == kMarnD) continue;
    EXPECT_EQ(before[row], siblings.ProcessId(port)) << "port " << port << " was touched";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), siblings.State(port));
  }
  Sleep(500);
  EXPECT_EQ(2u, log.Entries().size());
}

TEST_F(SiblingSweepTest, ASweepThatMeetsARestartInProgressWaitsForIt) {
  ASSERT_TRUE(siblings.Stop(kMarnD));
  LogTail log;
  checker.RunSweep();
  // The stop entry is written before the restart's one-second pause.
  ASSERT_TRUE(log.WaitForEntries(1, 15000));
  ASSERT_EQ(1u, log.Entries().size());
  checker.RunSweep();
  // Closing MarnD's probe waited for the restart to end, so its start entry
  // is on the log writer's queue when the next sweep returns, and in the file
  // once the writer's thread has written what was queued.
  ASSERT_TRUE(TheLogWriter().WaitUntilWritten(10000));
  std::vector<std::wstring> messages = log.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(kStopRefused, messages[0]);
  EXPECT_EQ(kRestarted, messages[1]);
  EXPECT_TRUE(siblings.WaitForState(kMarnD, SERVICE_RUNNING));
}

// Siblings often go down together: a dependency they share goes, or the
// machine restarts them all. Their restarts then run at the same moment on
// their probes' event threads, each talking to the Service Control Manager.
// One round for all four and one for each pair; the rounds by the dozen that
// whatever goes wrong when they meet need not show every time are the
// installed siblings' soak's (tests/soak/SweepSoakTest.cpp).
TEST_F(SiblingSweepTest, SiblingsStoppedTogetherAreEachRestartedByOneSweep) {
  static const std::vector<int> kStopped[] = {{55051, 55052, 55053, 55054}, {55051, 55052}, {55053, 55054},
                                              {55051, 55053}, {55052, 55054}, {55051, 55054}, {55052, 55053}};
  constexpr int kRounds = static_cast<int>(sizeof kStopped / sizeof *kStopped);
  int failed = 0;
  std::string report;
  RunRounds(kRounds, [](int round) { return kStopped[round]; }, &failed, &report);
  if (HasFatalFailure()) return;
  RecordProperty("FailedRounds", failed);
  std::printf("stopped together: %d of %d rounds failed\n", failed, kRounds);
  EXPECT_EQ(0, failed) << report;
}

// The orderly end of a whole process whose probe is in the middle of a
// restart: the helper starts the watchdog, waits for the restart's first
// entry, stops the watchdog and returns from main.
TEST_F(SiblingSweepTest, OrderlyEndDuringARestartKeepsItsEntriesAndExitsCleanly) {
  testsupport::TempDirectory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string helper = dir.path() + "watchdog_end_helper.exe";
  ASSERT_TRUE(CopyFileA((testsupport::ProgramDirectory() + "watchdog_end_helper.exe").c_str(), helper.c_str(), FALSE));
  CreateDirectoryA((dir.path() + "Log_Vesk_NurvoDServer").c_str(), nullptr);
  LogTail log(dir.path() + "Log_Vesk_NurvoDServer\\");
  ASSERT_TRUE(siblings.Stop(kMarnD));

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string command = "\"" + helper + "\"";
  ASSERT_TRUE(CreateProcessA(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, dir.path().c_str(),
                             &startup, &process));
  const base::KernelHandle helperProcess(process.hProcess);
  const base::KernelHandle helperThread(process.hThread);
  DWORD waited = WaitForSingleObject(helperProcess.get(), 60000);
  DWORD exitCode = 1234;
  GetExitCodeProcess(helperProcess.get(), &exitCode);
  if (waited != WAIT_OBJECT_0) TerminateProcess(helperProcess.get(), 99);
  ASSERT_EQ(WAIT_OBJECT_0, waited) << "the process did not end";
  EXPECT_EQ(0u, exitCode);
  EXPECT_EQ((std::vector<std::wstring>{kStopRefused, kRestarted}), log.Messages());
  for (const auto& entry : log.Entries()) EXPECT_EQ('\n', entry.Raw.back());
  EXPECT_TRUE(siblings.WaitForState(kMarnD, SERVICE_RUNNING));
}

}  // namespace
