// ServiceChecker's checked rules, each broken in a program of the tests' own
// (CheckHelper.cpp), since a check that fires ends the process it runs in.
#include <gtest/gtest.h>

#include "tests/support/BrokenRule.h"

namespace {

using testsupport::BrokenRule;

class ServiceCheckerCheckTest : public testing::TestWithParam<BrokenRule> {};

TEST_P(ServiceCheckerCheckTest, StopsTheProcessWithAReportOnStandardError) {
  testsupport::ExpectCheckStops("watchdog_check_helper.exe", GetParam(), "ServiceChecker.cpp");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ServiceCheckerCheckTest,
    testing::Values(
        BrokenRule{"stop-on-schedule-thread", "Stop on a thread other than the one that started the schedule",
                   "the schedule thread would wait for its own end for ever"},
        BrokenRule{"stop-on-another-thread", "Stop on a thread other than the one that started the schedule",
                   "two threads could end the schedule and close the probes at once"}),
    testsupport::BrokenRuleName);

}  // namespace
