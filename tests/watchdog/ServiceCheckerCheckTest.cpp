// ServiceChecker's checked rules, each broken in a death test. The schedule
// never sweeps (its wait watches the stop request alone), so no port is
// probed and no service restarted.
#include "watchdog/ServiceChecker.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/CheckedRule.h"

namespace {

using testsupport::CheckedRule;
using testsupport::EndBreak;

ServiceChecker* gChecker = nullptr;
bool gStopFromSchedule = false;

DWORD WaitForStopOnly(DWORD /*count*/, const HANDLE* events, DWORD /*timeoutMs*/) {
  if (gStopFromSchedule) {
    gStopFromSchedule = false;
    gChecker->Stop();
    return WAIT_OBJECT_0;
  }
  return WaitForSingleObject(events[0], INFINITE);
}

ServiceChecker::Hooks NoSweepHooks() {
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.WaitForSchedule = &WaitForStopOnly;
  return hooks;
}

void StopOnScheduleThread() {
  // Never destroyed: unchecked, its schedule thread waits for itself.
  gChecker = new ServiceChecker(NoSweepHooks());
  gStopFromSchedule = true;
  if (!gChecker->Start()) EndBreak(2, "the schedule did not start");
  Sleep(10000);
  EndBreak(3, "the schedule thread hung");
}

void StopOnAnotherThread() {
  ServiceChecker checker(NoSweepHooks());
  if (!checker.Start()) EndBreak(2, "the schedule did not start");
  std::thread other([&] { checker.Stop(); });
  other.join();
}

class ServiceCheckerDeathTest : public testing::TestWithParam<CheckedRule> {};

TEST_P(ServiceCheckerDeathTest, StopsTheProcessWithAReportOnStandardError) {
  testsupport::ExpectCheckStops(GetParam(), "ServiceChecker.cpp");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ServiceCheckerDeathTest,
    testing::Values(
        CheckedRule{"stop_on_schedule_thread", &StopOnScheduleThread,
                    "Stop on a thread other than the one that started the schedule",
                    "the schedule thread would wait for its own end for ever"},
        CheckedRule{"stop_on_another_thread", &StopOnAnotherThread,
                    "Stop on a thread other than the one that started the schedule",
                    "two threads could end the schedule and close the probes at once"}),
    testsupport::CheckedRuleName);

}  // namespace
