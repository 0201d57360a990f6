// Halmo_Status.exe against the real watchdog installed as a service, with
// the heartbeat that the watchdog itself keeps: a healthy watchdog is never
// reported as not sweeping, from its start on, across minute boundaries and
// while it restarts a sibling; a watchdog whose threads are frozen is, once
// its last sweep is older than the threshold.
//
// The thresholds are the test builds': 70 s for the healthy watchdog
// (status_short_stale.exe), above its longest gap (one minute and the second
// a sweep may start late), and 15 s for the frozen one
// (status_frozen_stale.exe), well above the time from its last sweep to the
// first status run, so that a frozen watchdog shows within seconds.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/status/StatusTestSupport.h"
#include "tests/support/Program.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace statustest;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;
using testsupport::WaitFor;

constexpr long long kThreshold = 70;
constexpr long long kFrozenThreshold = 15;

std::string Narrow(const std::wstring& text) { return Cp949(text); }

// What one status run said of the watchdog, read from its JSON.
struct Seen {
  DWORD ExitCode = 0;
  std::wstring State;          // watchdog.state
  std::wstring HeartbeatState; // watchdog.heartbeat.state
  long long AgeSeconds = -1;   // -1: null or absent
  long long SweepCount = -1;
  std::wstring Output;
};

// The value after "key": at or after from, as text (a string's quotes removed).
std::wstring ValueAfter(const std::wstring& json, const std::wstring& key, size_t from) {
  const size_t at = json.find(L"\"" + key + L"\":", from);
  if (at == std::wstring::npos) return std::wstring();
  size_t begin = json.find_first_not_of(L' ', at + key.size() + 3);
  if (begin == std::wstring::npos) return std::wstring();
  if (json[begin] == L'"') {
    const size_t end = json.find(L'"', begin + 1);
    return end == std::wstring::npos ? std::wstring() : json.substr(begin + 1, end - begin - 1);
  }
  const size_t end = json.find_first_of(L",\n}", begin);
  return json.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
}

long long Number(const std::wstring& text) {
  if (text.empty() || text == L"null") return -1;
  return std::stoll(text);
}

Seen RunStatusJson(const std::string& logDirectory, const char* program = kShortStaleStatus) {
  const StatusRun run = RunStatus(L"--json --log-dir \"" + std::wstring(logDirectory.begin(), logDirectory.end()) + L"\"",
                                  30000, program);
  Seen seen;
  seen.ExitCode = run.ExitCode;
  seen.Output = run.Output;
  const size_t watchdog = run.Output.find(L"\"watchdog\": {");
  if (watchdog == std::wstring::npos) return seen;
  seen.State = ValueAfter(run.Output, L"state", watchdog);
  const size_t heartbeat = run.Output.find(L"\"heartbeat\": {", watchdog);
  if (heartbeat == std::wstring::npos) return seen;
  seen.HeartbeatState = ValueAfter(run.Output, L"state", heartbeat);
  seen.AgeSeconds = Number(ValueAfter(run.Output, L"ageSeconds", heartbeat));
  seen.SweepCount = Number(ValueAfter(run.Output, L"sweepCount", heartbeat));
  return seen;
}

int SecondOfTheMinute() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return now.wSecond;
}

bool WriteProcessId(DWORD processId) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Vesk_NurvoD\\Heartbeat", 0,
                    KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  const bool written =
      RegSetValueExA(key, "ProcessId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&processId), sizeof processId) == 0;
  RegCloseKey(key);
  return written;
}

class LiveHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    ASSERT_TRUE(siblings_.InstallAll(SiblingMode::Normal));
    ASSERT_TRUE(siblings_.StartAll());
    watchdog_.reset(new RunningWatchdog);
    ASSERT_TRUE(watchdog_->ok());
  }
  void TearDown() override { watchdog_.reset(); }

  SiblingFixture siblings_;
  std::unique_ptr<RunningWatchdog> watchdog_;
};

TEST_F(LiveHeartbeatTest, AHealthyWatchdogIsSweepingFromItsStartAcrossMinutesAndThroughARestart) {
  // Right after the start: the first sweep begins at once.
  const Seen first = RunStatusJson(watchdog_->LogDirectory());
  EXPECT_EQ(L"sweeping", first.State) << Narrow(first.Output);
  EXPECT_EQ(L"current", first.HeartbeatState) << Narrow(first.Output);
  ASSERT_GE(first.SweepCount, 0) << Narrow(first.Output);

  // MarnD down: the sweep at the next boundary restarts it, and the status
  // runs around that boundary meet the restart in progress.
  ASSERT_TRUE(siblings_.Stop(55052));
  // A ProcessId that someone changed: the heartbeat reads as another
  // process's until the next sweep writes the right one again.
  WaitFor([] { return SecondOfTheMinute() >= 5 && SecondOfTheMinute() <= 45; }, 60000, 200);
  ASSERT_TRUE(WriteProcessId(watchdog_->ProcessId() + 4));
  const Seen changed = RunStatusJson(watchdog_->LogDirectory());
  ASSERT_EQ(L"otherProcess", changed.HeartbeatState) << Narrow(changed.Output);
  ASSERT_GE(changed.SweepCount, first.SweepCount);

  // Two minute boundaries from there, with status runs all the way: every
  // second from second 57 to second 6, where the sweep and the restart fall,
  // every three seconds otherwise. Until the first of them the id is the
  // changed one; from it on the watchdog is sweeping again.
  const ULONGLONG deadline = GetTickCount64() + 150000;
  long long lastCount = changed.SweepCount;
  int runs = 0, runsAroundABoundary = 0;
  while (lastCount < changed.SweepCount + 2 && GetTickCount64() < deadline) {
    const Seen seen = RunStatusJson(watchdog_->LogDirectory());
    ++runs;
    const int second = SecondOfTheMinute();
    if (second >= 57 || second <= 6) ++runsAroundABoundary;
    if (seen.HeartbeatState == L"otherProcess") {
      ASSERT_EQ(changed.SweepCount, seen.SweepCount) << "a sweep writes the right id again: " << Narrow(seen.Output);
    } else {
      ASSERT_EQ(L"sweeping", seen.State) << "at second " << second << ": " << Narrow(seen.Output);
      ASSERT_EQ(L"current", seen.HeartbeatState) << Narrow(seen.Output);
      ASSERT_GE(seen.AgeSeconds, 0);
      EXPECT_LE(seen.AgeSeconds, 62) << "a healthy watchdog begins a sweep every minute";
      EXPECT_GT(seen.SweepCount, changed.SweepCount);
      EXPECT_GE(seen.SweepCount, lastCount) << "the count never goes back";
      lastCount = seen.SweepCount;
    }
    Sleep(second >= 56 || second <= 6 ? 1000 : 3000);
  }
  EXPECT_GE(lastCount, changed.SweepCount + 2) << "two sweeps in " << runs << " status runs";
  EXPECT_GT(runsAroundABoundary, 4);
  // The restart at the first of those boundaries brought MarnD back.
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), siblings_.State(55052));
}

TEST_F(LiveHeartbeatTest, AFrozenWatchdogIsReportedNotSweepingOnceItsLastSweepPassesTheThreshold) {
  const Seen before = RunStatusJson(watchdog_->LogDirectory(), kFrozenStaleStatus);
  ASSERT_EQ(L"sweeping", before.State) << Narrow(before.Output);
  ASSERT_GE(before.AgeSeconds, 0) << Narrow(before.Output);

  const FrozenProcess frozen(watchdog_->ProcessId());
  ASSERT_GT(frozen.Count(), 0u);

  // The watchdog sweeps no more, whatever the clock does; runs every two
  // seconds until one says so, judged by the heartbeat's age alone.
  const Seen frozenAtFirst = RunStatusJson(watchdog_->LogDirectory(), kFrozenStaleStatus);
  const ULONGLONG deadline = GetTickCount64() + (kFrozenThreshold + 30) * 1000;
  Seen seen = frozenAtFirst;
  while (seen.State == L"sweeping" && GetTickCount64() < deadline) {
    ASSERT_LE(seen.AgeSeconds, kFrozenThreshold) << Narrow(seen.Output);
    Sleep(2000);
    seen = RunStatusJson(watchdog_->LogDirectory(), kFrozenStaleStatus);
  }

  EXPECT_EQ(L"notSweeping", seen.State) << Narrow(seen.Output);
  EXPECT_EQ(L"stale", seen.HeartbeatState) << Narrow(seen.Output);
  EXPECT_EQ(2u, seen.ExitCode) << "critical, as a watchdog that does not run";
  EXPECT_GT(seen.AgeSeconds, kFrozenThreshold);
  // Noticed within a few seconds of the threshold, a status run's own time
  // on a busy machine included.
  EXPECT_LE(seen.AgeSeconds, kFrozenThreshold + 15) << Narrow(seen.Output);
  EXPECT_EQ(frozenAtFirst.SweepCount, seen.SweepCount) << "no sweep while frozen";
}

}  // namespace
