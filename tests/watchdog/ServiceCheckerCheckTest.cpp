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

// The checker, and whether its schedule thread stops it from its first wait.
struct Schedule {
  ServiceChecker* Checker = nullptr;
  bool StopFromSchedule = false;
};

DWORD WaitForStopOnly(void* context, DWORD /*count*/, const HANDLE* events, DWORD /*timeoutMs*/) {
  Schedule& schedule = *static_cast<Schedule*>(context);
  if (schedule.StopFromSchedule) {
    schedule.StopFromSchedule = false;
    schedule.Checker->Stop();
    return WAIT_OBJECT_0;
  }
  return WaitForSingleObject(events[0], INFINITE);
}

ServiceChecker::Hooks NoSweepHooks(Schedule* schedule) {
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.WaitForEvents = &WaitForStopOnly;
  hooks.Context = schedule;
  return hooks;
}

void StopOnScheduleThread() {
  // Never destroyed, nor is the schedule: unchecked, its thread waits for itself.
  Schedule* schedule = new Schedule;
  schedule->Checker = new ServiceChecker(NoSweepHooks(schedule));
  schedule->StopFromSchedule = true;
  if (!schedule->Checker->Start()) EndBreak(2, "the schedule did not start");
  Sleep(10000);
  EndBreak(3, "the schedule thread hung");
}

void StopOnAnotherThread() {
  Schedule schedule;
  ServiceChecker checker(NoSweepHooks(&schedule));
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
